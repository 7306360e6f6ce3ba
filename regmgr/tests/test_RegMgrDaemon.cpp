// The real Brev_region_mgr among fake peers on loopback: its announcements at start, on
// SIGHUP and on a new resource manager; the heartbeat maps it answers adapter lists with;
// heartbeats that bring adapters up and the reports of it; missed heartbeats that take
// adapters, machines and the subnet down, with the administrators' mail.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>

#include "RegMgrRig.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"
#include "wire/Transactions.h"
#include "model/Machine.h"

using namespace rgtest;

namespace {
std::function<bool(BvStream&)> naming(const std::string& name) {
    return [name](BvStream& s) { return brev::wire::ManagerNotice{string(name.c_str())}.encode(s) != 0; };
}
using Pairs = std::vector<std::pair<std::string, std::string>>;

// How many of the announcements 189 and 208 a fake resource manager has had. The region
// manager queues 189 before 208, but when its sender has taken 189 into a batch of its own
// the two come on two connections, and the manager serves each connection on a thread of its
// own: they can be handled in either order. Both orders leave the manager in the same state
// (a 208 before the first 189 only logs a bad-state line).
std::pair<long, long> announcements(const std::vector<int>& arrivals) {
    return {std::count(arrivals.begin(), arrivals.end(), 189), std::count(arrivals.begin(), arrivals.end(), 208)};
}
}  // namespace

TEST(RegMgrDaemon, AnnouncesItselfAgainOnHangupAndFollowsOnlyItsMastersNotice) {
    RegMgrRig r;
    ASSERT_TRUE(r.start());
    EXPECT_TRUE(r.waitLog("***       BREV_REGION_MANAGER_DAEMON STARTING UP        ***"));
    // The master hears one empty 189; the resource manager 189 with the region, and 208.
    ASSERT_TRUE(r.master.waitFor(189));
    ASSERT_TRUE(r.rm1.peer.waitFor(189));
    ASSERT_TRUE(r.rm1.peer.waitFor(208));
    EXPECT_EQ(announcements(r.rm1.arrivals()), std::make_pair(1L, 1L));
    EXPECT_EQ(r.rm1.regions, std::vector<std::string>{"r1"});
    EXPECT_EQ(r.master.count(189), 1);

    ASSERT_TRUE(r.sendAdapters("127.0.0.2", "node2", {{"eth0", "127.0.0.2", "255.0.0.0", {}}}));
    ASSERT_TRUE(r.node2.peer.waitFor(190));
    ASSERT_TRUE(r.heartbeat("127.0.0.2"));
    ASSERT_TRUE(r.rm1.peer.waitFor(206));

    // SIGHUP: the three announcements again; the tree keeps the adapter and its state.
    kill(r.pid(), SIGHUP);
    ASSERT_TRUE(r.rm1.peer.waitFor(189, 2));
    ASSERT_TRUE(r.rm1.peer.waitFor(208, 2));
    EXPECT_TRUE(r.master.waitFor(189, 2));
    EXPECT_EQ(announcements(r.rm1.arrivals()), std::make_pair(2L, 2L));
    std::string d = r.dump();
    EXPECT_NE(d.find("IP Address        : 127.0.0.2"), std::string::npos) << d;
    EXPECT_NE(d.find("Heartbeat Status  : HB_UP"), std::string::npos) << d;

    // 193 from a machine that is neither the local master nor a resource manager: refused.
    ASSERT_TRUE(brevtest::sendTransactionFrom("127.0.0.7", r.port, BV_MASTER, BV_REGION_MGR, 193, naming("rm2")));
    EXPECT_TRUE(r.waitLog("Transaction 193 (RESD_Notify) from other refused"));
    // From the local master: the new resource manager gets 189 and 208, and every adapter
    // reads HB_UNKNOWN until its next heartbeat.
    ASSERT_TRUE(brevtest::sendTransaction("127.0.0.1", r.port, BV_MASTER, BV_REGION_MGR, 193, naming("rm2")));
    ASSERT_TRUE(r.rm2.peer.waitFor(189));
    ASSERT_TRUE(r.rm2.peer.waitFor(208));
    EXPECT_EQ(announcements(r.rm2.arrivals()), std::make_pair(1L, 1L));
    EXPECT_EQ(r.logCount("RESDnotifyStartd resmgr rm2"), 1);
    EXPECT_TRUE(brevtest::waitUntil([&] {
        d = r.dump();
        return d.find("Heartbeat Status  : HB_UNKNOWN") != std::string::npos &&
               d.find("Heartbeat Status  : HB_UP") == std::string::npos;
    })) << d;

    int st = r.stop();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(r.logCount("Killed by SIGTERM"), 1);
}

TEST(RegMgrDaemon, AnswersAdapterListsWithHeartbeatMapsAndReportsHeartbeats) {
    RegMgrRig r(30, 2);
    ASSERT_TRUE(r.start());
    // node2: a plain interface, an aggregate whose member is paired, and an interface
    // without an address, which is skipped. The region manager's two interfaces on the
    // subnet give two pairs each, the reporting machine's address first.
    ASSERT_TRUE(r.sendAdapters("127.0.0.2", "node2",
                               {{"eth0", "127.0.0.2", "255.0.0.0", {}},
                                {"agg0", "", "", {{"ib0", "127.0.0.12", "255.0.0.0", {}}}},
                                {"eth9", "0.0.0.0", "255.0.0.0", {}}}));
    ASSERT_TRUE(r.sendAdapters("127.0.0.3", "node3", {{"eth0", "127.0.0.3", "255.0.0.0", {}}}));
    ASSERT_TRUE(r.node2.peer.waitFor(190));
    ASSERT_TRUE(r.node3.peer.waitFor(190));
    EXPECT_EQ(r.node2.lastMap(), (Pairs{{"127.0.0.2", "127.0.0.1"},
                                        {"127.0.0.2", "127.0.0.50"},
                                        {"127.0.0.12", "127.0.0.1"},
                                        {"127.0.0.12", "127.0.0.50"}}));
    EXPECT_EQ(r.node3.lastMap(), (Pairs{{"127.0.0.3", "127.0.0.1"}, {"127.0.0.3", "127.0.0.50"}}));
    EXPECT_EQ(r.node2.settings.back(), std::make_pair(r.hbPort, 30));

    // Refused: a machine of no region; a list that names another machine than its sender;
    // a buffer shorter than it says. The daemon goes on.
    ASSERT_TRUE(r.sendAdapters("127.0.0.7", "other", {{"eth0", "127.0.0.7", "255.0.0.0", {}}}));
    EXPECT_TRUE(r.waitLog("SendAllAdapters from other refused"));
    ASSERT_TRUE(r.sendAdapters("127.0.0.3", "node2", {{"eth0", "127.0.0.99", "255.0.0.0", {}}}));
    EXPECT_TRUE(r.waitLog("SendAllAdapters from node3 names machine node2; discarded."));
    brevtest::sendTransactionFrom("127.0.0.3", r.port, BV_STARTD, BV_REGION_MGR, 120, [](BvStream& s) {
        int n = 1000;
        return s.route(n) != 0;
    });
    EXPECT_TRUE(r.waitLog("Cannot receive machine's adapter list buffer from Startd at node3"));
    // 191 changes nothing of the tree.
    ASSERT_TRUE(brevtest::sendTransactionFrom("127.0.0.3", r.port, BV_STARTD, BV_REGION_MGR, 191, [](BvStream& s) {
        BvMachine* m = new BvMachine(string("node3"));
        m->get_ref("test");
        Element* e = m;
        int ok = s.route(e);
        m->rel_ref("test");
        return ok != 0;
    }));
    EXPECT_TRUE(r.waitLog("@@@ AdapterStatusInboundTransaction"));

    // A heartbeat brings node3's adapter and machine up; each manager hears of it once.
    ASSERT_TRUE(r.heartbeat("127.0.0.3"));
    ASSERT_TRUE(r.cm.peer.waitFor(206));
    ASSERT_TRUE(r.rm1.peer.waitFor(206));
    EXPECT_EQ(r.cm.counts, std::vector<int>{1});
    EXPECT_EQ(r.rm1.counts, std::vector<int>{1});
    EXPECT_EQ(r.cm.words, std::vector<unsigned>{0xB30000CEu});
    EXPECT_EQ(r.rm1.words, std::vector<unsigned>{0xBC0000CEu});
    std::string up = r.dump();
    EXPECT_NE(up.find("Machine Status    : UP"), std::string::npos) << up;
    // Without its newline it is no heartbeat; a long datagram with the prefix is one; a
    // heartbeat from an address nobody reported changes nothing.
    ASSERT_TRUE(r.datagram("127.0.0.2", "BV_HB"));
    EXPECT_TRUE(r.waitLog("Unknown string \"BV_HB\" from 127.0.0.2"));
    ASSERT_TRUE(r.datagram("127.0.0.12", "BV_HB\n" + std::string(194, 'x')));
    ASSERT_TRUE(r.rm1.peer.waitFor(206, 2));
    ASSERT_TRUE(r.heartbeat("127.0.0.9"));
    EXPECT_TRUE(r.waitLog("unknown interface 127.0.0.9"));
    std::string d = r.dump();
    EXPECT_NE(d.find("IP Address        : 127.0.0.12"), std::string::npos) << d;
    EXPECT_EQ(d.find("127.0.0.9"), std::string::npos) << d;  // 127.0.0.99 and the unknown source
    EXPECT_EQ(r.node3.maps.size(), 1u);
    EXPECT_EQ(d.find("0.0.0.0"), std::string::npos) << d;
    EXPECT_NE(d.find("HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL "), std::string::npos);
    EXPECT_NE(d.find("HB:dump:       127.0.0.0         1         2         0         3"), std::string::npos) << d;
    EXPECT_EQ(r.rm1.counts.size(), 2u);

    // A second list replaces node2's entries; 201 removes them.
    ASSERT_TRUE(r.sendAdapters("127.0.0.2", "node2", {{"eth1", "127.0.0.22", "255.0.0.0", {}}}));
    ASSERT_TRUE(r.node2.peer.waitFor(190, 2));
    EXPECT_EQ(r.node2.lastMap(), (Pairs{{"127.0.0.22", "127.0.0.1"}, {"127.0.0.22", "127.0.0.50"}}));
    d = r.dump();
    EXPECT_EQ(d.find("IP Address        : 127.0.0.12"), std::string::npos) << d;
    EXPECT_NE(d.find("IP Address        : 127.0.0.22"), std::string::npos) << d;
    EXPECT_NE(d.find("]=node2"), std::string::npos) << d;
    ASSERT_TRUE(r.send201("127.0.0.2"));
    EXPECT_TRUE(r.waitLog("@@@ RemoveStartdMonitoringInboundTransaction"));
    EXPECT_TRUE(brevtest::waitUntil([&] { return r.dump().find("127.0.0.22") == std::string::npos; }));
    d = r.dump();
    EXPECT_EQ(d.find("]=node2"), std::string::npos) << d;
    EXPECT_NE(d.find("IP Address        : 127.0.0.3"), std::string::npos) << d;
}

TEST(RegMgrDaemon, MissedHeartbeatsTakeTheSubnetDownAndTheAdministratorsAreMailed) {
    RegMgrRig r(1, 2);
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.sendAdapters("127.0.0.2", "node2", {{"eth0", "127.0.0.2", "255.0.0.0", {}}}));
    ASSERT_TRUE(r.sendAdapters("127.0.0.3", "node3", {{"eth0", "127.0.0.3", "255.0.0.0", {}}}));
    ASSERT_TRUE(r.node2.peer.waitFor(190));
    ASSERT_TRUE(r.node3.peer.waitFor(190));
    // Both beat once and then stop: both adapters go down, the reports say so, and the
    // subnet's mail goes out.
    ASSERT_TRUE(r.heartbeat("127.0.0.2"));
    ASSERT_TRUE(r.heartbeat("127.0.0.3"));
    ASSERT_TRUE(brevtest::waitUntil([&] { return !r.mails().empty(); }, std::chrono::seconds(30)));
    std::vector<std::string> mails = r.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Subject: Brev Region Notification"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Brev_region_mgr: The subnet 127.0.0.0 is down."), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Failure report from region manager daemon on machine: rg1"), std::string::npos);
    ASSERT_TRUE(r.rm1.peer.waitFor(206));
    std::string d = r.dump();
    EXPECT_NE(d.find("HB:dump: Following subnets of this region are DOWN:"), std::string::npos) << d;
    EXPECT_EQ(d.find("HB_UNKNOWN"), std::string::npos) << d;
    // A heartbeat brings the subnet back.
    ASSERT_TRUE(r.heartbeat("127.0.0.2"));
    EXPECT_TRUE(brevtest::waitUntil(
        [&] { return r.dump().find("HB:dump: All subnets of this region are UP") != std::string::npos; }));
}
