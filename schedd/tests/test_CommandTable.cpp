// The real Brev_schedd and its command table: every row takes a request only from the senders
// its column names, from each kind of configured peer; a number the table does not hold is
// refused while the daemon goes on; transactions are logged under the names of the list.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "wire/BvStream.h"
#include "wire/Transactions.h"
#include "schedd/SqCommandTable.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/ListContract.h"

using namespace sqtest;

// The table serves exactly the numbers the transaction list says this daemon receives.
TEST(ScheddCommandTable, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = scheddCommandRows(n);
    EXPECT_EQ(brevtest::tableAgainstList(rows, n, BV_SCHEDD), "");
}

TEST(ScheddCommandTable, EveryRowTakesOnlyTheSendersItsColumnNames) {
    // The probes run as root, an administrator here, and again as a plain user.
    ScheddSetup t(probeLayout(), {{"BREV_ADMIN", "root"}});
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    std::size_t rowCount = 0;
    const CommandRow* rows = scheddCommandRows(rowCount);
    ASSERT_GT(rowCount, 0u);
    EXPECT_EQ(brevtest::probeTable(rows, rowCount, t.port, BV_SCHEDD, [&] { return t.logText(); }), "");
    // Every probe left the daemon serving.
    std::string host;
    int jobNumber = -1;
    EXPECT_TRUE(getJobid(t.port, host, jobNumber)) << t.logText();
}

TEST(ScheddCommandTable, NumberOutsideTheTableIsRefusedAndTheDaemonGoesOn) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    // One of the list that this daemon only sends, and one that is in no list.
    struct Case {
        int number;
        const char* line;
    } cases[] = {
        {transNumber(Trans::CMJobArrived), "Unknown transaction number 7 (route word 0x82000007) from localhost refused."},
        {4000, "Unknown transaction number 4000 (route word 0x82000fa0) from localhost refused."},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(brevtest::probeFrom("127.0.0.1", t.port, BV_API_PROCESS, BV_SCHEDD, c.number));
        EXPECT_TRUE(t.logHas(c.line)) << c.number;
        std::string host;
        int jobNumber = -1;
        EXPECT_TRUE(getJobid(t.port, host, jobNumber)) << c.number;
        EXPECT_EQ(host, kOwn);
        EXPECT_GT(jobNumber, 0);
    }
}

TEST(ScheddCommandTable, ServedAndSentTransactionsAreLoggedUnderTheNamesOfTheList) {
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{
        {"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_SECURITY D_TRANSACTION"}});
    // The central manager hangs up on a new job: the daemon's queue says which transaction
    // failed.
    t.cm->on(transNumber(Trans::CMJobArrived), [](int, BvStream& s) { ::shutdown(s.get_fd(), SHUT_RDWR); });
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    ASSERT_GT(submitJob(t), 0) << t.logText();
    // Served: GetJobid (asked by the submission); sent only: JobArrived to the central manager,
    // whose name in the list is not the one the code gives it.
    EXPECT_TRUE(t.logHas("transaction 30 (GetJobid) from localhost on connection")) << t.logText();
    EXPECT_TRUE(t.logHas("Transaction 7 (CMJobArrived) to ")) << t.logText();
}
