// The adapter status tree, the missed-heartbeat count on a scripted clock, the subnet down
// rule and the machines' states, driven in-process.
#include <gtest/gtest.h>

#include "regmgr/AdapterStatusPath.h"

namespace {

struct Tree {
    AdapterStatusPath path;
    std::vector<RegMgrMachine*> machines;
    ~Tree() {
        for (RegMgrMachine* m : machines) m->rel_ref("test");
    }
    RegMgrMachine* machine(const char* name, std::vector<const char*> addresses, time_t now = 1000) {
        auto* m = new RegMgrMachine();
        m->get_ref("test");
        m->init(string(name));
        std::vector<BvAdapter*> list;
        for (const char* a : addresses) {
            auto* ad = new BvAdapter();
            ad->get_ref("test");
            ad->setInterfaceAddress(string(a));
            ad->setInterfaceNetmask(string("255.255.255.0"));
            list.push_back(ad);
        }
        m->setAdapters(list);
        WriteLock t(path.treeLock, "test");
        for (BvAdapter* a : m->interfaceAdapters()) {
            auto* ra = new RegMgrAdapter(*a, m, now);
            ra->get_ref("AdapterStatusPath");
            path.addAdapterLocked(ra);
        }
        machines.push_back(m);
        return m;
    }
    int status(const char* a) { return path.heartbeatStatusOf(string(a)); }
    void beat(const char* a, time_t when) { path.applyHeartbeats({{string(a), when}}); }
};

}  // namespace

TEST(AdapterStatusPath, MissedHeartbeatsAreCountedOnTheIntervalAndRetries) {
    // interval 30, retries 2, last heartbeat at 1000.
    Tree t;
    t.machine("m1", {"10.0.0.1"});
    t.beat("10.0.0.1", 1000);
    ASSERT_EQ(t.status("10.0.0.1"), HB_UP);
    t.path.drainStatusChanges();
    struct Run {
        time_t now;
        int status;
    };
    for (Run r : {Run{1030, HB_UP}, Run{1031, HB_UP}, Run{1060, HB_UP}, Run{1061, HB_DOWN}}) {
        t.path.statusManagement(r.now, 30, 2);
        EXPECT_EQ(t.status("10.0.0.1"), r.status) << r.now;
    }
    // The machine's entry is queued once; the machine goes down with its last adapter.
    queueStrStrPairs_t q = t.path.drainStatusChanges();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0], std::make_pair(string("m1"), string("10.0.0.1")));
    EXPECT_EQ(t.machines[0]->machineHeartbeatStatusValue(), HB_DOWN);
    // With retries 0 an adapter goes down at its first late run.
    t.machine("m2", {"10.0.1.1"}, 2000);
    t.path.statusManagement(2010, 10, 0);
    EXPECT_EQ(t.status("10.0.1.1"), HB_UNKNOWN);
    t.path.statusManagement(2011, 10, 0);
    EXPECT_EQ(t.status("10.0.1.1"), HB_DOWN);
}

TEST(AdapterStatusPath, ASubnetIsDownWhenAllItsInterfacesAreAndIsMailedOnce) {
    Tree t;
    t.machine("m1", {"10.0.0.1"});
    t.machine("m2", {"10.0.0.2"}, 1100);
    t.path.statusManagement(1031, 30, 1);
    SubnetTracker s = t.path.subnet(string("10.0.0.0"));
    EXPECT_EQ((std::vector<int>{s.unknown, s.up, s.down, s.total, s.upFlag}), (std::vector<int>{1, 0, 1, 2, 1}));
    EXPECT_EQ(t.path.statusManagement(1131, 30, 1), std::vector<string>{string("10.0.0.0")});
    s = t.path.subnet(string("10.0.0.0"));
    EXPECT_EQ((std::vector<int>{s.unknown, s.up, s.down, s.total, s.upFlag}), (std::vector<int>{0, 0, 2, 2, 0}));
    // Still down at the next run: listed, not mailed again.
    EXPECT_TRUE(t.path.statusManagement(1200, 30, 1).empty());
    EXPECT_EQ(t.path.downSubnets(), std::vector<string>{string("10.0.0.0")});
    // Removing a down interface does not bring it up; a heartbeat does.
    {
        WriteLock w(t.path.treeLock, "test");
        t.path.removeAdapterLocked(string("10.0.0.2"));
    }
    t.path.statusManagement(1201, 30, 1);
    EXPECT_EQ(t.path.downSubnets().size(), 1u);
    t.beat("10.0.0.1", 1202);
    t.path.statusManagement(1203, 30, 1);
    EXPECT_TRUE(t.path.downSubnets().empty());
    s = t.path.subnet(string("10.0.0.0"));
    EXPECT_EQ((std::vector<int>{s.unknown, s.up, s.down, s.total, s.upFlag}), (std::vector<int>{0, 1, 0, 1, 1}));
}

TEST(AdapterStatusPath, DuplicatesAreRefusedUncountedAndAResetMovesCountsToUnknown) {
    Tree t;
    t.machine("m1", {"10.0.0.1", "10.0.0.1"});
    EXPECT_EQ(t.path.adapterCount(), 1);
    EXPECT_EQ(t.path.subnet(string("10.0.0.0")).total, 1);
    t.beat("10.0.0.1", 1001);
    t.path.resetAllAdaptersHeartbeatStatus();
    SubnetTracker s = t.path.subnet(string("10.0.0.0"));
    EXPECT_EQ((std::vector<int>{s.unknown, s.up, s.total}), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(t.status("10.0.0.1"), HB_UNKNOWN);
    // A heartbeat from an address nobody reported creates nothing.
    t.path.drainStatusChanges();
    t.beat("10.9.9.9", 1002);
    EXPECT_EQ(t.path.adapterCount(), 1);
    EXPECT_TRUE(t.path.drainStatusChanges().empty());
}

TEST(AdapterStatusPath, AMachineStaysUpWhileOneOfItsAdaptersIs) {
    Tree t;
    RegMgrMachine* m = t.machine("m1", {"10.0.0.1", "10.0.1.1"});
    t.beat("10.0.0.1", 1000);
    t.beat("10.0.1.1", 1050);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
    t.path.statusManagement(1040, 10, 1);  // the first goes down
    EXPECT_EQ(t.status("10.0.0.1"), HB_DOWN);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
    t.path.statusManagement(1080, 10, 1);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_DOWN);
    // The machine record's own adapters follow the tree.
    for (BvAdapter* a : m->interfaceAdapters()) EXPECT_EQ(a->adapterHeartbeatStatusValue(), HB_DOWN);
}
