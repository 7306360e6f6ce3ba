// The one list of transactions: docs/protocol.md carries the same table, names and route
// words come from it, and the command table names its entries from it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "daemon/CommandDriver.h"
#include "wire/Transactions.h"

namespace {
// Strips spaces only, not tabs. For "  a b " b is 2 and e is 4, which gives "a b"; a cell of
// nothing but spaces has no first character to find and becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Kinds are kept as the text of the table cell, to be compared with what kindSetText writes.
struct DocRow {
    std::string name, senders, receivers;
};

// The rows of the "## Transactions" table of docs/protocol.md, by number.
std::map<int, DocRow> documentedTransactions() {
    // If the file cannot be opened, the loop never runs and the map stays empty, which the test
    // reports as a missing table.
    std::ifstream in(std::string(BREV_SOURCE_DIR) + "/docs/protocol.md");
    std::map<int, DocRow> rows;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        // Each second-level heading turns the section on or off. A "### " heading does not match
        // the prefix, so it leaves the section as it was.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Transactions";
        if (!inSection || line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar makes the number cell 0: "| 7 | A | B | C |" splits into 7, A,
        // B and C.
        std::stringstream ss(line.substr(1));
        std::string cell;
        while (std::getline(ss, cell, '|')) cells.push_back(trim(cell));
        // The heading row and the dashes under it do not start with a digit, so they are passed
        // over here.
        if (cells.size() < 4 || cells[0].empty() || !isdigit((unsigned char)cells[0][0])) continue;
        // If a number appears twice in the table, the later row replaces the earlier one.
        rows[std::stoi(cells[0])] = {cells[1], cells[2], cells[3]};
    }
    return rows;
}
}  // namespace

// The check goes both ways: each listed transaction is looked up in the document, then each
// documented number in the set of those seen.
TEST(TransactionList, DocsProtocolTableMatchesTheListRowForRow) {
    std::map<int, DocRow> doc = documentedTransactions();
    ASSERT_FALSE(doc.empty()) << "no \"## Transactions\" table in docs/protocol.md";
    size_t n = 0;
    const brev::TransInfo* list = brev::transactionList(n);
    std::set<int> seen;
    for (size_t i = 0; i < n; i++) {
        const brev::TransInfo& t = list[i];
        seen.insert(t.number);
        auto it = doc.find(t.number);
        // The rest of the loop body reads through the iterator, so a missing row is reported and
        // skipped.
        if (it == doc.end()) {
            ADD_FAILURE() << "transaction " << t.number << " (" << t.name << ") is not in docs/protocol.md";
            continue;
        }
        char s[128], r[128];
        EXPECT_EQ(it->second.name, t.name) << "number " << t.number;
        EXPECT_EQ(it->second.senders, brev::kindSetText(t.senders, s, sizeof s)) << "number " << t.number;
        EXPECT_EQ(it->second.receivers, brev::kindSetText(t.receivers, r, sizeof r)) << "number " << t.number;
    }
    for (auto& [number, row] : doc)
        EXPECT_TRUE(seen.count(number)) << "docs/protocol.md lists " << number << " (" << row.name
                                        << "), which the list does not have";
}

// Gaps such as 1, numbers past the list and negative ones all give the text "Unknown", so the
// result can be printed without a null check.
TEST(TransactionList, NamesComeFromTheListAndUnlistedNumbersAreUnknown) {
    struct {
        int number;
        const char* name;
    } cases[] = {{0, "EndOfTransmission"}, {34, "JobArrived"},  {63, "JobStatus"},
                 {67, "CM_Notify"},        {193, "RESD_Notify"}, {189, "RegMgrNotify"},
                 {1, "Unknown"},           {999, "Unknown"},     {-3, "Unknown"}};
    for (auto& c : cases) EXPECT_STREQ(transaction_name(c.number), c.name) << c.number;
    EXPECT_STREQ(transaction_name(Trans::SendAllAdapters), "SendAllAdapters");
    EXPECT_EQ(transNumber(Trans::JobArrived), 34);
    EXPECT_EQ(transNumber(Trans::CMJobArrived), 7);
}

TEST(TransactionList, EveryNumberHasSendersAndReceiversWithinTheRouteWordKinds) {
    size_t n = 0;
    const brev::TransInfo* list = brev::transactionList(n);
    std::set<std::string> ids, names;
    for (size_t i = 0; i < n; i++) {
        // Each number logs under a name of its own.
        EXPECT_TRUE(names.insert(list[i].name).second) << "name used twice: " << list[i].name;
        EXPECT_NE(list[i].senders, 0u) << list[i].number;
        EXPECT_NE(list[i].receivers, 0u) << list[i].number;
        // Clearing the bits of ANY leaves only bits outside the known kinds, so the result must be
        // 0.
        EXPECT_EQ(list[i].senders & ~brev::tk::ANY, 0u) << list[i].number;
        EXPECT_EQ(list[i].receivers & ~brev::tk::ANY, 0u) << list[i].number;
        EXPECT_TRUE(ids.insert(list[i].id).second) << "identifier used twice: " << list[i].id;
        // Addresses are compared, so the lookup must return the list's own entry. If two entries
        // shared a number, one of them would fail here.
        EXPECT_EQ(brev::transactionInfo(list[i].number), &list[i]);
    }
}

TEST(TransactionList, RouteWordOfANameEqualsTheWordOfItsNumber) {
    // Checked at compile time, so routeWord has to stay constexpr and accept a transaction name.
    // In the second word, 0x3F is the 63 of JobStatus.
    static_assert(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::CMJobArrived) == 0x23000007u);
    static_assert(routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus) == 0x5400003Fu);
    static_assert(routeWord(BV_RESOURCE_MGR, BV_QUERY_CLIENT, Trans::Query) == 0xC100001Fu);
    EXPECT_EQ(routeTrans(0x45000058u), Trans::SendJobStep);
}

TEST(TransactionList, CommandTableEntryOfANameCarriesTheListName) {
    CommandTable t;
    // It captures nothing, so it converts to the plain function pointer the table stores; the test
    // never calls it.
    auto drv = [](BvStream&, Machine*, void*) { return 1; };
    t.add(Trans::CM_Notify, drv);
    t.add(Trans::RESD_Notify, drv);
    // This form takes the name from the caller, for a number the list does not name.
    t.add(5000, "LocalOnly", drv);
    ASSERT_NE(t.lookup(67), nullptr);
    EXPECT_EQ(std::string(t.lookup(67)->name.c_str()), "CM_Notify");
    EXPECT_EQ(std::string(t.lookup(193)->name.c_str()), "RESD_Notify");
    EXPECT_EQ(std::string(t.lookup(5000)->name.c_str()), "LocalOnly");
}
