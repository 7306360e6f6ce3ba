// The network tables of a step and their lists: identity, merging, the counts that decide
// completeness, and the wire form the execution daemons exchange.
#include <gtest/gtest.h>

#include "model/BvSwitchTable.h"
#include "wire/BvStream.h"

namespace {

BvSwitchTable* table(int usage, int ordinal, std::vector<int> tasks = {}, const char* step = "s1.1.0") {
    auto* t = new BvSwitchTable();
    t->get_ref("test");
    t->stepId = string(step);
    t->usageIndex = usage;
    t->ordinal = ordinal;
    t->networkId = 0x100000002ULL;
    t->family = BvSwitchTable::ETHERNET;
    for (int id : tasks) {
        BvSwitchTable::Row r;
        r.taskId = id;
        r.c6 = 1;
        r.c7 = id + 10;
        r.c9 = string("sw0");
        t->appendRow(r);
    }
    return t;
}

}  // namespace

TEST(SwitchTableList, LookupsInsertionAndLoadedState) {
    BvSwitchTableList list;
    EXPECT_TRUE(list.areAllTablesLoaded());  // a step without tables counts as loaded
    BvSwitchTable* a = table(0, 0);
    BvSwitchTable* same = table(0, 0);
    BvSwitchTable* other = table(0, 1);
    EXPECT_TRUE(list.insertNetworkTable(a));
    int refs = same->display_ref();
    EXPECT_FALSE(list.insertNetworkTable(same));  // the same table of the same step
    EXPECT_EQ(same->display_ref(), refs);
    EXPECT_TRUE(list.insertNetworkTable(other));
    EXPECT_FALSE(list.insertNetworkTable(nullptr));
    EXPECT_EQ(list.size(), 2);
    for (int i : {-1, 2}) EXPECT_EQ(list.getSwitchTable(i), nullptr) << i;
    EXPECT_EQ(list.getSwitchTable(1), other);
    EXPECT_EQ(list.getMatchedTable(same), a);
    EXPECT_FALSE(list.areAllTablesLoaded());
    list.markLoaded(same);
    EXPECT_TRUE(a->isLoaded());
    EXPECT_FALSE(list.areAllTablesLoaded());
    other->isLoaded(true);
    EXPECT_TRUE(list.areAllTablesLoaded());
    // A copy holds its own references: the tables outlive it.
    {
        BvSwitchTableList copy(list);
        EXPECT_EQ(copy.size(), 2);
    }
    EXPECT_EQ(a->display_ref(), 2);
    for (BvSwitchTable* t : {a, same, other}) t->rel_ref("test");
}

TEST(SwitchTableList, MergingCountsEachSenderAndEachRowOnce) {
    BvSwitchTableList merged;
    BvSwitchTable* local = table(0, 0, {0, 1});
    BvSwitchTable* child = table(0, 0, {2, 3});
    BvSwitchTable* kept = merged.addNetworkTable(local, string("A"));
    // The kept table is a new one: identity copied, family and rows not taken over as such.
    EXPECT_NE(kept, local);
    EXPECT_EQ(kept->family, BvSwitchTable::SWITCH);
    EXPECT_EQ(kept->networkId, 0x100000002ULL);
    EXPECT_EQ(kept->reportedChildren(), 1);
    kept->rel_ref("test");
    kept = merged.addNetworkTable(child, string("B"));
    EXPECT_EQ(kept->reportedChildren(), 2);
    EXPECT_EQ(kept->tasksUpdated(), 4);
    kept->rel_ref("test");
    // The same contribution again (a retried 212 whose answer was lost): nothing changes.
    kept = merged.addNetworkTable(child, string("B"));
    EXPECT_EQ(kept->reportedChildren(), 2);
    EXPECT_EQ(kept->tasksUpdated(), 4);
    EXPECT_EQ(merged.size(), 1);
    kept->rel_ref("test");
    // Final tables with a total: one kept table, the rows of both merges.
    BvSwitchTableList finals;
    BvSwitchTable* f1 = finals.addNetworkTable(local, 4);
    BvSwitchTable* f2 = finals.addNetworkTable(child, 4);
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(f2->tasksUpdated(), 4);
    EXPECT_EQ(f2->reportedChildren(), 0);
    f1->rel_ref("test");
    f2->rel_ref("test");
    // A saved copy counts no contribution.
    BvSwitchTableList saved;
    saved.writeLock();
    BvSwitchTable* s = saved.saveNetworkTable(local);
    saved.unlock();
    EXPECT_EQ(s->reportedChildren(), 0);
    EXPECT_EQ(s->tasksUpdated(), 2);
    s->rel_ref("test");
    local->rel_ref("test");
    child->rel_ref("test");
}

TEST(SwitchTableList, KeptTablesGoOnceThenDirectAndUnacknowledgedOnesGoAgain) {
    BvSwitchTableList list;
    BvSwitchTable* t = table(0, 0, {0});
    list.writeLock();
    list.saveNetworkTable(t)->rel_ref("test");
    list.unlock();
    std::vector<std::string> sent;
    auto send = [&](const string& host, BvSwitchTable*) {
        sent.push_back(host.c_str());
        return true;
    };
    auto known = [](const string& host) { return host == "B"; };
    list.writeLock();
    list.sendAllTables(string("X"), send, known);  // unknown host: nothing, still kept
    EXPECT_EQ(list.directSend, 0);
    list.sendAllTables(string("B"), send, known);
    list.unlock();
    EXPECT_EQ(list.directSend, 1);
    EXPECT_EQ(sent, std::vector<std::string>{"B"});
    // Sent up (loaded) but not acknowledged: once more, and then marked sent.
    BvSwitchTable* kept = list.getSwitchTable(0);
    kept->isLoaded(true);
    list.verifyTablesSent(string("B"), send, known);
    list.verifyTablesSent(string("B"), send, known);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(kept->isSent());
    t->rel_ref("test");
}

TEST(SwitchTable, WireFormCarriesIdentityAndRowsAndRefusesBadCounts) {
    BvSwitchTable* t = table(3, 1, {4, 5});
    t->jobKey = 7;
    t->protocol = string("MPI");
    t->instance = 1;
    t->userSpace = 1;
    t->ip = 0;
    t->fixed = 1;
    datum d{nullptr, 0};
    BvStream enc(&d, XDR_ENCODE);
    Element* e = t;
    ASSERT_TRUE(enc.route(e));
    ASSERT_TRUE(enc.endofrecord(TRUE));
    std::vector<char> bytes = enc.memoryBytes();

    datum in{bytes.data(), (int)bytes.size()};
    BvStream dec(&in, XDR_DECODE);
    auto* back = new BvSwitchTable();
    back->get_ref("test");
    Element* b = back;
    ASSERT_TRUE(Element::route_decode(dec, b));
    EXPECT_TRUE(back->match(*t));
    EXPECT_EQ(back->networkId, 0x100000002ULL);
    EXPECT_EQ(back->jobKey, 7);
    EXPECT_EQ(back->protocol, string("MPI"));
    EXPECT_EQ(back->family, BvSwitchTable::ETHERNET);
    EXPECT_EQ(back->rows(), t->rows());
    EXPECT_EQ(back->label(), string("(3,1)"));

    // The row count (the last word 2 of the record: the rows hold none) made huge.
    std::vector<char> bad = bytes;
    size_t at = bad.size();
    for (size_t i = 4; i + 4 <= bad.size(); i += 4)
        if (bad[i] == 0 && bad[i + 1] == 0 && bad[i + 2] == 0 && bad[i + 3] == 2) at = i;
    ASSERT_LT(at, bad.size());
    bad[at] = 0x7f;
    datum in2{bad.data(), (int)bad.size()};
    BvStream dec2(&in2, XDR_DECODE);
    auto* refused = new BvSwitchTable();
    refused->get_ref("test");
    Element* r = refused;
    EXPECT_FALSE(Element::route_decode(dec2, r));
    for (BvSwitchTable* x : {t, back, refused}) x->rel_ref("test");
}
