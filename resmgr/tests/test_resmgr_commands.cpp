// The resource manager's command table against the real daemon: every row is probed from
// each kind of peer and as a plain user, and the listener refuses exactly the senders the
// row's rule does not name; a number outside the table is refused and the daemon goes on; the log names
// the transactions it serves and sends as the system's list does.
#include <gtest/gtest.h>

#include <string>

#include "ResMgrRig.h"
#include "wire/Transactions.h"
#include "resmgr/ResMgrCommandTable.h"
#include "tests/support/FakePeer.h"
#include "tests/support/OneMachine.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Wait.h"
#include "tests/support/ListContract.h"

using namespace rmtest;
using namespace brevtest;

namespace {

// A port nothing listens on (reserved for this test), for the scheduler daemons that the
// resource manager answers after a reset: their registration list goes nowhere.
std::string noScheddThere() { return "SCHEDD_STREAM_PORT = " + std::to_string(freePort()); }

}  // namespace

// The table serves exactly the numbers the transaction list says this daemon receives.
TEST(ResMgrCommands, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = resMgrCommandRows(n);
    EXPECT_EQ(brevtest::tableAgainstList(rows, n, BV_RESOURCE_MGR), "");
}

TEST(ResMgrCommands, EveryRowIsRefusedExactlyToThePeersItsRuleDoesNotName) {
    // The probes run as root, an administrator here.
    ResMgrRig r(300, {noScheddThere(), "BREV_ADMIN = root"});
    r.useProbePeers();
    ASSERT_TRUE(r.start());
    std::size_t count = 0;
    const CommandRow* rows = resMgrCommandRows(count);
    ASSERT_GT(count, 0u);
    int peers = 0;
    const ProbePeer* peer = probePeers(peers);
    auto refusals = [&](int number) { return refusalsOf(TestCluster::readFile(r.log()), number); };
    for (std::size_t i = 0; i < count; ++i) {
        int number = transNumber(rows[i].trans);
        int expected = 0;
        for (int p = 0; p < peers; ++p) {
            SCOPED_TRACE(std::to_string(number) + " " + transaction_name(number) + " from " +
                         peerKindText(peer[p].kind) + " (" + senderRuleText(rows[i].who) + ")");
            ASSERT_TRUE(probeFrom(peer[p].address, r.port, BV_SCHEDD, BV_RESOURCE_MGR, number));
            if (!ruleAdmits(rows[i].who, peer[p].kind)) ++expected;
            // The daemon closed the connection: the request's line (the peer taken for the
            // machine it is) and any refusal are in the log by now.
            EXPECT_EQ(r.logCount("transaction " + std::to_string(number) + " (" + transaction_name(number) +
                                 ") from " + peer[p].machine + " on connection"),
                      1);
            EXPECT_EQ(refusals(number), expected);
        }
    }
    // A plain user of this machine is refused every row but the users' queries.
    std::string user = OneMachine::jobUser();
    ASSERT_FALSE(user.empty());
    for (std::size_t i = 0; i < count; ++i) {
        int number = transNumber(rows[i].trans);
        int before = refusals(number);
        bool sent = false;
        ASSERT_TRUE(runAsUser(user, [&] { sent = probeFrom(peer[0].address, r.port, BV_SCHEDD, BV_RESOURCE_MGR, number); }));
        EXPECT_TRUE(sent);
        EXPECT_EQ(refusals(number) - before, rows[i].who == Sender::AnyUser ? 0 : 1)
            << transaction_name(number) << " from " << user;
    }
    for (std::size_t i = 0; i < count; ++i) {
        int expected = rows[i].who == Sender::AnyUser ? 0 : 1;
        for (int p = 0; p < peers; ++p) expected += ruleAdmits(rows[i].who, peer[p].kind) ? 0 : 1;
        EXPECT_EQ(refusals(transNumber(rows[i].trans)), expected) << transaction_name(rows[i].trans);
    }

    // A number of the list that the resource manager does not serve.
    ASSERT_TRUE(probeFrom(peer[1].address, r.port, BV_SCHEDD, BV_RESOURCE_MGR, 53));
    EXPECT_TRUE(r.waitLog("Unknown transaction number 53 (route word 0x2c000035) from node2 refused."));
    EXPECT_GE(askRange(peer[1].address, r.port), 0x10000);
    EXPECT_TRUE(r.running());
}

TEST(ResMgrCommands, TheLogNamesServedAndSentTransactionsAsTheListDoes) {
    ResMgrRig r(300, {noScheddThere()});
    ASSERT_TRUE(r.start());
    ASSERT_EQ(askRange(kAddress[1], r.port), 0x10000);
    EXPECT_TRUE(r.waitLog("transaction 22 (ResetCM) from s1 on connection"));
    // The reset is answered with the registration list (210, only ever sent by the resource
    // manager), which s1's scheduler daemon never takes.
    EXPECT_TRUE(r.waitLog("Transaction 210 (SchedulerRegistrationCmd) to ", 1, 60));
}
