// The central manager's command table against the real Brev_negotiator: who may send each
// transaction, what happens to a number it does not serve, and the names its log gives
// transactions.
#include <gtest/gtest.h>

#include "config/HoldParms.h"
#include "negotiator/NegotiatorCommandTable.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"
#include "tests/support/FakePeer.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Wait.h"
#include "tests/support/ListContract.h"

using namespace brevtest;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A central manager on this machine (node1 at 127.0.0.1) of a configuration that gives each
// kind of peer a machine of its own. Nothing listens on its master's and its scheduler
// daemons' ports.
struct ProbeRig {
    TestCluster cluster;
    Daemon negotiator;
    int port = freePort();
    const ProbePeer* peers = nullptr;
    int peerCount = 0;

    ProbeRig() {
        peers = probePeers(peerCount);
        cluster.set("CENTRAL_MANAGER_LIST", probeCentralManagers());
        cluster.set("RESOURCE_MGR_LIST", probeResourceManagers());
        for (const char* k : {"LOG", "SPOOL", "EXECUTE", "COMM"}) cluster.set(k, cluster.dir());
        cluster.set("NEGOTIATOR_LOG", cluster.dir() + "/NegotiatorLog");
        cluster.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION");
        cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        cluster.set("SCHEDD_STREAM_PORT", std::to_string(freePort()));
        cluster.set("MASTER_STREAM_PORT", std::to_string(freePort()));
        for (int i = 0; i < peerCount; ++i) cluster.machine(peers[i].machine, peers[i].address);
        cluster.write();
        negotiator.start("Brev_negotiator", {"-f"}, cluster.env("node1"), cluster.dir() + "/negotiator.out");
        EXPECT_TRUE(waitUntil([&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        })) << log();
    }
    std::string log() const { return TestCluster::readFile(cluster.dir() + "/NegotiatorLog"); }
};

}  // namespace

// The table serves exactly the numbers the transaction list says this daemon receives.
TEST(NegotiatorCommandTable, RowsAreTheTransactionsTheListSaysItReceives) {
    std::size_t n = 0;
    const CommandRow* rows = negotiatorCommandRows(n);
    EXPECT_EQ(brevtest::tableAgainstList(rows, n, BV_NEGOTIATOR), "");
}

// Every row is sent from each kind of peer with an empty body: the listener refuses exactly
// the peers the row's rule leaves out. A number the table does not hold is refused, and the
// central manager goes on serving.

TEST(NegotiatorCommandTable, EachRowAdmitsExactlyTheSendersOfItsRule) {
    ProbeRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    std::size_t rows = 0;
    const CommandRow* table = negotiatorCommandRows(rows);
    ASSERT_GT(rows, 0u);
    EXPECT_EQ(probeTable(table, rows, rig.port, BV_NEGOTIATOR, [&] { return rig.log(); }), "") << rig.log();

    // A number of the list the central manager does not serve, and one outside the list.
    for (int number : {transNumber(Trans::CM_Notify), 4242}) {
        ASSERT_TRUE(probeFrom("127.0.0.2", rig.port, BV_MASTER, BV_NEGOTIATOR, number));
        EXPECT_TRUE(waitUntil([&] {
            return contains(rig.log(), "Unknown transaction number " + std::to_string(number) + " ");
        })) << rig.log();
    }
    ASSERT_TRUE(rig.negotiator.running());
    // A hold is answered 1 at once; a step the sender does not own here is not held.
    int answer = -99;
    BvHoldParms* hold = new BvHoldParms;
    hold->get_ref("test");
    hold->command = 58;
    hold->stepIds().insert(string("node2.7.0"));
    EXPECT_TRUE(sendTransactionFrom("127.0.0.2", rig.port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::ScheddHold),
                                    [&](BvStream& s) {
                                        Element* e = hold;
                                        return s.route(e) != 0;
                                    },
                                    skippingRest([&](BvStream& s) { return s.route(answer) != 0; })))
        << rig.log();
    hold->rel_ref("test");
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(waitUntil([&] { return contains(rig.log(), "to hold step node2.7.0, which it does not own here"); }))
        << rig.log();
    // Without its parameters the request is refused and the central manager goes on.
    EXPECT_FALSE(sendTransactionFrom("127.0.0.2", rig.port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::ScheddHold),
                                     nullptr, skippingRest([&](BvStream& s) { return s.route(answer) != 0; }), 5));
    EXPECT_TRUE(rig.negotiator.running());
}

// The log names a transaction the central manager serves and one it only sends as the
// system's list names them (the list's name of a step's status report is JobStatus).
TEST(NegotiatorLog, NamesServedAndSentTransactionsAsTheListDoes) {
    ProbeRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(sendTransaction("127.0.0.1", rig.port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::CMJobStatus),
                                [](BvStream& s) {
                                    string id("node1.1.0");
                                    int dispatch = 0;
                                    return s.route(id) && s.route(dispatch);
                                },
                                skippingRest([](BvStream& s) {
                                    int v = 0;
                                    return s.route(v) != 0;
                                })));
    EXPECT_TRUE(contains(rig.log(), "transaction 8 (CMJobStatus) from node1")) << rig.log();
    // Its notice to the master at start is tried once; no master listens.
    EXPECT_TRUE(TestCluster::waitForText(rig.cluster.dir() + "/NegotiatorLog",
                                         "Transaction 67 (CM_Notify) to "))
        << rig.log();
}
