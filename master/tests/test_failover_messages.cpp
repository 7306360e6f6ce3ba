// The retry rules of the masters' failover messages: a heartbeat lost as a datagram goes once
// more over a stream connection, a notice is sent at most twice, a request once, a retiring
// notice until it goes through.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "config/BvConfig.h"
#include "daemon/MachineQueue.h"
#include "model/Machine.h"
#include "master/Failover.h"
#include "master/MasterCommands.h"
#include "tests/support/FakePeer.h"
#include "wire/Transactions.h"

using namespace brevtest;

TEST(FailoverMessages, EachKindIsTriedAgainAsItsRuleSays) {
    TestCluster c;
    FakePeer master("127.0.0.2");  // the master of machine "peer"
    c.set("MASTER_STREAM_PORT", std::to_string(master.port()));
    c.machine("here", "127.0.0.1");
    c.machine("peer", "127.0.0.2");
    c.write();
    setenv("BREV_CFG", c.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "here", 1);
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();

    auto rc = [](OutboundTransAction* tx) {
        tx->get_ref("test");
        int r = tx->reInit(1);
        tx->rel_ref("test");
        return r;
    };
    // The lost datagram: given up, and one stream heartbeat reaches the peer's master.
    EXPECT_EQ(rc(new FailoverSignalOut(Trans::CMheartbeat, BV_SOCK_DGRAM, string("peer"))),
              OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_TRUE(master.waitFor(transNumber(Trans::CMheartbeat), 1, 20));
    // A failed stream heartbeat is not replaced; requests are tried once.
    EXPECT_EQ(rc(new FailoverSignalOut(Trans::RegMgrHeartbeat, BV_SOCK_STREAM, string("peer"))),
              OutboundTransAction::REINIT_GIVE_UP);
    for (Trans t : {Trans::CMrequest, Trans::RESDrequest, Trans::RegMgrRequest})
        EXPECT_EQ(rc(new FailoverSignalOut(t, BV_SOCK_STREAM, string("peer"))), OutboundTransAction::REINIT_GIVE_UP);
    for (Trans t : {Trans::CMretiring, Trans::RESDretiring, Trans::RegMgrRetiring})
        EXPECT_EQ(rc(new FailoverSignalOut(t, BV_SOCK_STREAM, string("peer"))), OutboundTransAction::REINIT_RETRY);
    // A notice: one more attempt, then given up.
    for (Trans t : {Trans::CM_Notify, Trans::RESD_Notify, Trans::RegMgrNotify}) {
        auto* n = new ManagerNotifyOut(t, BV_MASTER, string("m1"));
        n->get_ref("test");
        EXPECT_EQ(n->reInit(1), OutboundTransAction::REINIT_RETRY);
        EXPECT_EQ(n->reInit(2), OutboundTransAction::REINIT_GIVE_UP);
        n->rel_ref("test");
    }
    // Nothing else reached the peer's master: a request queued last on the same queue
    // arrives after everything queued before it.
    queueStreamMaster(dynamic_cast<BvMachine*>(Machine::get_machine("peer")),
                      new FailoverSignalOut(Trans::CMrequest, BV_SOCK_STREAM, string("peer")));
    ASSERT_TRUE(master.waitFor(transNumber(Trans::CMrequest), 1, 20));
    EXPECT_EQ(master.count(transNumber(Trans::CMheartbeat)), 1);
    EXPECT_EQ(master.count(transNumber(Trans::RegMgrHeartbeat)), 0);
}
