// The local daemons tell their master when a manager stays unreachable: the real scheduler and
// execution daemons of a one-machine cluster, a fake peer in the master's place, and no central
// manager or region manager listening.
#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/String.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"
#include "wire/Transactions.h"

using namespace brevtest;

TEST(ManagerTimeouts, TheLocalDaemonsReportAnUnreachableManagerToTheirMaster) {
    // What the fake master's handler records: made before it and the daemons, and gone after.
    std::mutex mu;
    std::set<std::string> reports;  // "<number> <sender kind> <manager>"
    auto record = [&](int n, BvStream& s) {
        brev::wire::ManagerTimeoutReport r;
        r.decode(s);
        std::lock_guard<std::mutex> g(mu);
        reports.insert(std::to_string(n) + " " + std::to_string(routeSender(s.routeWord())) + " " + r.manager.c_str());
    };
    OneMachine m;
    FakePeer master;
    master.on(transNumber(Trans::CMtimeout), record);
    master.on(transNumber(Trans::RegMgrTimeout), record);
    TestCluster& c = m.cluster();
    c.set("MASTER_STREAM_PORT", std::to_string(master.port()));
    for (const char* kw : {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_INTERVAL", "SCHEDD_INTERVAL",
                           "POLLING_FREQUENCY", "POLLS_PER_UPDATE"})
        c.set(kw, "1");
    c.set("CENTRAL_MANAGER_TIMEOUT", "2");
    c.set("FAILOVER_HEARTBEAT_RETRIES", "2");
    // The region's manager is this machine, where nothing listens on the region manager's port.
    c.set("REGION_MGR_STREAM_PORT", std::to_string(freePort()));
    c.addLines("node1", {"REGION = r1"});
    c.appendText("\n[region r1]\nREGION_MGR_LIST = node1\n");
    ASSERT_TRUE(m.start());
    // The central manager has let the scheduler daemon's queue to it send again (it holds the
    // queue while it takes the daemon's jobs): only then do the reports go out and fail.
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "(EnableNegotiatorQueue) from node1", 60));
    ASSERT_EQ(kill(m.pid("Brev_negotiator"), SIGKILL), 0);

    const std::string cmFromSchedd = std::to_string(transNumber(Trans::CMtimeout)) + " " + std::to_string(BV_SCHEDD) + " node1";
    const std::string cmFromStartd = std::to_string(transNumber(Trans::CMtimeout)) + " " + std::to_string(BV_STARTD) + " node1";
    const std::string rgFromStartd =
        std::to_string(transNumber(Trans::RegMgrTimeout)) + " " + std::to_string(BV_STARTD) + " node1";
    auto seen = [&](const std::string& r) {
        std::lock_guard<std::mutex> g(mu);
        return reports.count(r) > 0;
    };
    EXPECT_TRUE(waitUntil([&] { return seen(cmFromSchedd); }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitUntil([&] { return seen(cmFromStartd); }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitUntil([&] { return seen(rgFromStartd); }, std::chrono::seconds(60)));
    EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "cmRecovery: CM \"node1\" timed out after"));
    EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "regmgrRecovery: Region Manager \"node1\" timed out after"));
    std::lock_guard<std::mutex> g(mu);
    for (const std::string& r : reports) EXPECT_NE(r.find(" node1"), std::string::npos) << r;
}
