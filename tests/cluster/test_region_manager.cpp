// A region on two machines, each in a network namespace of its own with its own master:
// node1 holds the managers and the region manager, node2 runs an execution daemon of the
// region. The execution daemon's adapter report reaches the region manager and the resource
// manager, which keeps the interfaces' netmasks, and the machine status command names the
// region's active region manager.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/NetnsCluster.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(RegionManager, AdapterReportsReachTheRegionManagerAndTheResourceManager) {
    NetnsCluster c({"node1", "node2"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    TestCluster& tc = c.cluster();
    tc.set("REGION_MGR", std::string(BREV_BIN_DIR) + "/Brev_region_mgr");
    tc.set("RESD_DEBUG", "D_ALWAYS D_FULLDEBUG");
    tc.set("REGM_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB D_TRANSACTION");
    tc.set("ADAPTER_HEARTBEAT_INTERVAL", "5");
    for (auto& m : c.machines())
        tc.addLines(m.name, {"REGION = r1", "REGION_MGR_LOG = " + m.base + "/log/RegionLog"});
    tc.appendText("\n[region r1]\nREGION_MGR_LIST = node1\n");
    ASSERT_TRUE(c.start()) << c.logs();

    std::string regionLog = c.log("node1", "RegionLog");
    ASSERT_TRUE(TestCluster::waitForText(regionLog, "BREV_REGION_MANAGER_DAEMON STARTING UP", 60)) << c.logs();
    const std::string node2 = c.machine("node2").address;
    // node2's interface on the bridge, with its netmask, is paired with node1's.
    EXPECT_TRUE(TestCluster::waitForText(regionLog, "HB: Received adapter from node2", 60)) << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(regionLog, "BvAdapterHeartbeat: pair[0] " + node2 + " -> " +
                                                        c.machine("node1").address, 60))
        << TestCluster::readFile(regionLog);
    std::string resLog = c.log("node1", "ResourceMgrLog");
    EXPECT_TRUE(TestCluster::waitForText(resLog, "SendAllAdapters: node2 interface eth0 address " + node2 + " netmask 255.", 60))
        << TestCluster::readFile(resLog);
    EXPECT_TRUE(TestCluster::waitForText(resLog, "REGION_MGR_NOTIFY: Received new region manager node1 for region r1", 60))
        << TestCluster::readFile(resLog);

    std::string out;
    EXPECT_TRUE(waitUntil(
        [&] { return ranOk(c.runCommand(c.machine("node2"), {"bvrstatus", "-d"}, out)) && out.find("node1") != std::string::npos; },
        std::chrono::seconds(60)))
        << out;
    EXPECT_NE(out.find("r1"), std::string::npos) << out;

    // Killed, the region manager is started again by its master and announces itself anew.
    pid_t rg = c.daemonOf(c.machine("node1"), "Brev_region_mgr");
    ASSERT_GT(rg, 0);
    kill(rg, SIGKILL);
    EXPECT_TRUE(TestCluster::waitForCount(regionLog, "BREV_REGION_MANAGER_DAEMON STARTING UP", 2, 120)) << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(resLog, "REGION_MGR_NOTIFY: Received new region manager node1 for region r1",
                                          2, 60))
        << TestCluster::readFile(resLog);

    // A second region manager started by hand on node1 ends at once, leaving the running one
    // its process and its local socket.
    const pid_t running = c.daemonOf(c.machine("node1"), "Brev_region_mgr");
    const std::string sock = c.machine("node1").base + "/comm/regmgr_stream_sun";
    // The restarted daemon's local socket is bound by a thread of its own: it is its own once
    // it takes a connection (the killed one's file is left behind until then).
    auto accepts = [&sock] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        bool ok = fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
    };
    ASSERT_TRUE(waitUntil(accepts, std::chrono::seconds(60))) << sock;
    struct stat before {}, after {};
    ASSERT_EQ(lstat(sock.c_str(), &before), 0) << sock;
    std::string second;
    int st = c.runCommandAs(c.machine("node1"),
                            {"/usr/bin/timeout", "-s", "KILL", "20", std::string(BREV_BIN_DIR) + "/Brev_region_mgr", "-f"},
                            second, false, {});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << second;
    EXPECT_NE(second.find("The region manager does not start."), std::string::npos) << second;
    EXPECT_EQ(c.daemonOf(c.machine("node1"), "Brev_region_mgr"), running);
    ASSERT_EQ(lstat(sock.c_str(), &after), 0) << sock;
    EXPECT_EQ(after.st_ino, before.st_ino);
    c.stop();
}

TEST(RegionManager, AMachineThatStopsHeartbeatingShowsItsAdapterDownInTheAdapterListing) {
    NetnsCluster c({"node1", "node2"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    TestCluster& tc = c.cluster();
    tc.set("REGION_MGR", std::string(BREV_BIN_DIR) + "/Brev_region_mgr");
    tc.set("RESD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION");
    tc.set("REGM_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB");
    tc.set("ADAPTER_HEARTBEAT_INTERVAL", "2");
    for (auto& m : c.machines())
        tc.addLines(m.name, {"REGION = r1", "REGION_MGR_LOG = " + m.base + "/log/RegionLog"});
    tc.appendText("\n[region r1]\nREGION_MGR_LIST = node1\n");
    ASSERT_TRUE(c.start()) << c.logs();

    const std::string node2 = c.machine("node2").address;
    std::string resLog = c.log("node1", "ResourceMgrLog");
    // node2's interface as the adapter listing shows it: "name(interface,address,netmask,state)".
    const std::string eth0 = "(eth0," + node2 + ",255.";
    std::string out;
    auto listing = [&](const std::string& state) {
        return waitUntil(
            [&] {
                if (!ranOk(c.runCommand(c.machine("node1"), {"bvrstatus", "-a", "node2"}, out))) return false;
                std::size_t at = out.find(eth0);
                if (at == std::string::npos) return false;
                std::size_t end = out.find(')', at);
                return end != std::string::npos && out.compare(end - state.size(), state.size(), state) == 0;
            },
            std::chrono::seconds(90));
    };
    // Heard by the region manager: the resource manager has the region manager's word on it.
    EXPECT_TRUE(TestCluster::waitForText(resLog, "@@@ Heartbeat status for machine node2", 90))
        << TestCluster::readFile(resLog);
    EXPECT_TRUE(listing("READY")) << out;

    // node2 dies whole: its heartbeats stop, and the region manager's report of it takes its
    // interface down in the listing the resource manager gives.
    c.killMachine("node2");
    EXPECT_TRUE(listing("ErrDown")) << out << TestCluster::readFile(resLog);
    c.stop();
}
