// The manager roles move between their candidates' masters: three machines in network
// namespaces, the central manager on [ma, mb], the resource manager on [mb, ma] with one spool,
// and region r1 = {ma, mb, mc} with the region manager list [ma, mb]; mc runs the scheduler and
// the execution daemon. Machines die whole and come back, are cut off from the others while
// their daemons run on, or hang.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "core/String.h"
#include "tests/support/NetnsCluster.h"
#include "wire/BvStream.h"
#include "wire/Transactions.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

NetnsCluster::Layout failoverLayout() {
    NetnsCluster::Layout l;
    l.centralManagers = {"ma", "mb"};
    l.resourceManagers = {"mb", "ma"};
    l.scheddOn = {"mc"};
    l.startdOn = {"mc"};
    l.regions = {{"r1", {"ma", "mb", "mc"}, {"ma", "mb"}}};
    return l;
}

void fastFailover(NetnsCluster& c) {
    TestCluster& tc = c.cluster();
    for (const char* kw : {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL",
                           "FAILOVER_HEARTBEAT_INTERVAL"})
        tc.set(kw, "1");
    for (const char* kw : {"CENTRAL_MANAGER_TIMEOUT", "RESOURCE_MANAGER_TIMEOUT", "FAILOVER_HEARTBEAT_RETRIES"})
        tc.set(kw, "2");
    tc.set("RESOURCE_MGR_SPOOL", c.dir() + "/rmspool");
    mkdir((c.dir() + "/rmspool").c_str(), 0755);
}

// Every process of a machine stopped, as a machine hangs, until resumed (at the latest when
// the object goes).
struct Hang {
    std::vector<pid_t> pids;
    Hang(NetnsCluster& c, const NetnsCluster::Machine& m) : pids(c.processesOf(m)) {
        for (pid_t p : pids) kill(p, SIGSTOP);
    }
    ~Hang() { resume(); }
    void resume() {
        for (pid_t p : pids) kill(p, SIGCONT);
    }
};

bool has(const std::string& file, const std::string& text, int seconds = 60) {
    return TestCluster::waitForText(file, text, seconds);
}

}  // namespace

TEST(ManagerFailover, TheNextLiveCandidateTakesEachRoleAndHandsItBackToAnEarlierOne) {
    NetnsCluster c({"ma", "mb", "mc"}, failoverLayout());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    fastFailover(c);
    ASSERT_TRUE(c.start()) << c.logs();
    const std::string mail = c.dir() + "/mail.txt";
    const std::string mbLog = c.log("mb", "MasterLog"), maLog = c.log("ma", "MasterLog"),
                      mcLog = c.log("mc", "MasterLog");
    // The roles as configured: the central and region manager on ma, the resource manager on mb.
    ASSERT_TRUE(has(c.log("ma", "NegotiatorLog"), "STARTING UP")) << c.logs();
    ASSERT_TRUE(has(c.log("ma", "RegionLog"), "STARTING UP")) << c.logs();
    ASSERT_TRUE(has(mbLog, "Received heartbeat from machine = ma")) << c.logs();
    // On a loaded machine ma can start late enough for mb to take the roles for a moment and
    // give them back: the start is settled once mc was last told ma and mb runs no central
    // manager. What follows is counted from there.
    auto lastSwitch = [&](const std::string& role) {
        std::string text = TestCluster::readFile(mcLog), mark = "Switching " + role + " to ";
        size_t at = text.rfind(mark);
        return at == std::string::npos ? std::string() : text.substr(at + mark.size(), 2);
    };
    ASSERT_TRUE(waitUntil([&] {
        return lastSwitch("central manager") == "ma" && lastSwitch("region manager") == "ma" &&
               c.daemonOf(c.machine("mb"), "Brev_negotiator") < 0;
    }, std::chrono::seconds(60))) << c.logs();
    auto after = [](const std::string& file, const std::string& text) {
        return std::make_pair(file, std::make_pair(text, TestCluster::countOf(file, text)));
    };
    auto seen = [](const std::pair<std::string, std::pair<std::string, int>>& base, int seconds = 60) {
        return TestCluster::waitForCount(base.first, base.second.first, base.second.second + 1, seconds);
    };

    auto mbActive = after(mbLog, "Alternate central manager mb will become an active central manager");
    auto recovery = after(mail, "Central manager recovery took place");
    auto problem = after(mail, "Brevane Problem");
    auto mcToMb = after(mcLog, "Switching central manager to mb");
    auto regionToMb = after(mbLog, "REGION: region=r1,active_region_manager=mb,region_manager_list=[ma,mb],"
                                   "machine_list=[ma,mb,mc]");
    auto startdToMb = after(c.log("mc", "StartLog"), "new region manager is mb");
    c.killMachine("ma");
    EXPECT_TRUE(seen(mbActive)) << c.logs();
    EXPECT_TRUE(waitUntil([&] { return c.daemonOf(c.machine("mb"), "Brev_negotiator") > 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(seen(recovery)) << TestCluster::readFile(mail);
    EXPECT_TRUE(seen(problem));
    EXPECT_TRUE(seen(mcToMb)) << c.logs();
    // The region manager role follows: mc's execution daemon is told mb.
    EXPECT_TRUE(seen(regionToMb)) << c.logs();
    EXPECT_TRUE(seen(startdToMb)) << c.logs();
    // A job submitted on mc runs through the new central manager.
    std::string out;
    ASSERT_EQ(c.submitOn("mc", "echo done\n", out), "mc.1") << out << c.logs();
    ASSERT_TRUE(has(c.log("mc", "SchedLog"), "->Completed", 120)) << c.logs();

    // ma comes back: mb hands both roles back, and mc is told ma again.
    auto mbStandby = after(mbLog, "Alternate central manager mb will return to stand-by state");
    auto retiring = after(maLog, "Received CMretiring from machine = mb");
    auto returned = after(mail, "Alternate central manager returned to stand-by state");
    auto information = after(mail, "Brevane Information");
    auto mcToMa = after(mcLog, "Switching central manager to ma");
    auto mcRegionToMa = after(mcLog, "Switching region manager to ma");
    ASSERT_TRUE(c.startMaster("ma"));
    EXPECT_TRUE(seen(mbStandby)) << c.logs();
    EXPECT_TRUE(seen(retiring)) << c.logs();
    EXPECT_TRUE(seen(returned)) << TestCluster::readFile(mail);
    EXPECT_TRUE(seen(information));
    EXPECT_TRUE(waitUntil([&] { return c.daemonOf(c.machine("mb"), "Brev_negotiator") < 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(seen(mcToMa)) << c.logs();
    EXPECT_TRUE(seen(mcRegionToMa)) << c.logs();

    // A job that waits holds a place in the queue while the resource manager moves.
    const std::string go = c.jobDir() + "/go";
    ASSERT_EQ(c.submitOn("mc", "while [ ! -f " + go + " ]; do sleep 0.1; done\n", out), "mc.2") << out << c.logs();
    ASSERT_TRUE(has(c.log("mc", "SchedLog"), "->Running", 60)) << c.logs();

    // mb dies: ma takes the resource manager role on the shared spool.
    ASSERT_TRUE(has(maLog, "Received heartbeat from machine = mb")) << c.logs();
    c.killMachine("mb");
    EXPECT_TRUE(has(maLog, "Alternate resource manager ma will become an active resource manager")) << c.logs();
    EXPECT_TRUE(has(mail, "Resource manager recovery took place")) << TestCluster::readFile(mail);
    EXPECT_TRUE(has(mcLog, "Switching resource manager to ma")) << c.logs();
    // The scheduler daemon keeps its job-key range, and the queries answer from the new manager.
    EXPECT_EQ(TestCluster::countOf(c.log("mc", "SchedLog"), "Setting job key range to"), 1) << c.logs();
    std::string q;
    EXPECT_TRUE(waitUntil(
        [&] {
            return c.runCommand(c.machine("mc"), {std::string(BREV_BIN_DIR) + "/bvrq"}, q) == 0 &&
                   q.find("mc.2") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << q << c.logs();
    std::string st;
    EXPECT_EQ(c.runCommand(c.machine("mc"), {std::string(BREV_BIN_DIR) + "/bvrstatus"}, st), 0) << st;
    EXPECT_NE(st.find("mc"), std::string::npos) << st;
    std::ofstream(go) << "go\n";
    EXPECT_TRUE(TestCluster::waitForCount(c.log("mc", "SchedLog"), "->Completed", 2, 120)) << c.logs();
}

// Heartbeats, notices and requests from a machine that is no candidate, or naming one, change no
// manager; each refusal is logged.
TEST(ManagerFailover, TrafficFromOrNamingANonCandidateChangesNoManager) {
    NetnsCluster::Layout l = failoverLayout();
    NetnsCluster c({"ma", "mb", "mc"}, l);
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    fastFailover(c);
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine& mc = c.machine("mc");
    NetnsCluster::Machine& mb = c.machine("mb");
    const std::string mbLog = c.log("mb", "MasterLog"), mcLog = c.log("mc", "MasterLog");
    auto naming = [](const char* n) {
        return [n](BvStream& s) {
            string name(n);
            return s.route(name) != 0;
        };
    };
    // mc is no candidate: its heartbeat and its notice at mb's master are refused.
    c.sendFrom(mc, mb.address, 9616, BV_MASTER, BV_MASTER, transNumber(Trans::CMheartbeat), nullptr, nullptr);
    c.sendFrom(mc, mb.address, 9616, BV_MASTER, BV_MASTER, transNumber(Trans::CM_Notify), naming("mc"), nullptr);
    EXPECT_TRUE(TestCluster::waitForCount(mbLog, "refused: only a central manager candidate may send it", 2, 30))
        << TestCluster::readFile(mbLog);
    // A candidate's notice naming a machine that is no candidate is ignored, also on mc.
    c.sendFrom(mb, mc.address, 9616, BV_MASTER, BV_MASTER, transNumber(Trans::CM_Notify), naming("mc"), nullptr);
    EXPECT_TRUE(has(mcLog, "CM_NOTIFY: notice naming mc, which is no central manager candidate, is ignored"))
        << TestCluster::readFile(mcLog);
    c.sendFrom(mb, mc.address, 9616, BV_MASTER, BV_MASTER, transNumber(Trans::RegMgrNotify), naming("mc"), nullptr);
    EXPECT_TRUE(has(mcLog, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine mc"))
        << TestCluster::readFile(mcLog);
    // A request from a machine that is no candidate goes unanswered by a stand-by master.
    c.sendFrom(mc, mb.address, 9616, BV_MASTER, BV_MASTER, transNumber(Trans::CMrequest), nullptr, nullptr);
    EXPECT_TRUE(has(mbLog, "Received CM_request from machine = mc")) << TestCluster::readFile(mbLog);
    for (const std::string& log : {mbLog, mcLog}) {
        EXPECT_EQ(TestCluster::countOf(log, "Switching central manager to mc"), 0) << TestCluster::readFile(log);
        EXPECT_EQ(TestCluster::countOf(log, "Switching region manager to mc"), 0) << TestCluster::readFile(log);
    }
}

// A candidate cut off from the network with its daemons running: each side takes the roles it
// no longer hears from the other; once joined again, every role has one manager, on the earlier
// candidate, and jobs run through them.
TEST(ManagerFailover, ACandidateCutOffAndJoinedAgainLeavesOneManagerForEachRole) {
    NetnsCluster c({"ma", "mb", "mc"}, failoverLayout());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    fastFailover(c);
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine &ma = c.machine("ma"), &mb = c.machine("mb");
    auto settled = [&] {
        return c.daemonOf(ma, "Brev_negotiator") > 0 && c.daemonOf(mb, "Brev_negotiator") < 0 &&
               c.daemonOf(ma, "Brev_region_mgr") > 0 && c.daemonOf(mb, "Brev_region_mgr") < 0 &&
               c.daemonOf(mb, "Brev_resource_mgr") > 0 && c.daemonOf(ma, "Brev_resource_mgr") < 0;
    };
    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60))) << c.logs();
    const std::string mbLog = c.log("mb", "MasterLog"), maLog = c.log("ma", "MasterLog");
    int mbActive = TestCluster::countOf(mbLog, "Alternate central manager mb will become an active central manager");
    int maActive = TestCluster::countOf(maLog, "Alternate resource manager ma will become an active resource manager");

    ASSERT_TRUE(c.setConnected("ma", false));
    // mb no longer hears ma and takes the central manager's role; ma, alone, takes the
    // resource manager's.
    EXPECT_TRUE(TestCluster::waitForCount(mbLog, "Alternate central manager mb will become an active central manager",
                                          mbActive + 1, 60))
        << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(maLog, "Alternate resource manager ma will become an active resource manager",
                                          maActive + 1, 60))
        << c.logs();
    std::string out;
    ASSERT_EQ(c.submitOn("mc", "echo done\n", out), "mc.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForCount(c.log("mc", "SchedLog"), "->Completed", 1, 120)) << c.logs();

    const std::string mbStandby = "Alternate central manager mb will return to stand-by state",
                      maStandby = "Alternate resource manager ma will return to stand-by state";
    int mbBack = TestCluster::countOf(mbLog, mbStandby), maBack = TestCluster::countOf(maLog, maStandby);
    ASSERT_TRUE(c.setConnected("ma", true));
    EXPECT_TRUE(TestCluster::waitForCount(mbLog, mbStandby, mbBack + 1, 60)) << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(maLog, maStandby, maBack + 1, 60)) << c.logs();
    EXPECT_TRUE(waitUntil(settled, std::chrono::seconds(60))) << c.logs();
    ASSERT_EQ(c.submitOn("mc", "echo done\n", out), "mc.2") << out << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(c.log("mc", "SchedLog"), "->Completed", 2, 120)) << c.logs();
}

// The primary resource manager's machine hangs (every process of it stopped, as a machine
// that swaps or waits on a dead file server): its port still takes connections, but nothing
// answers. The alternate takes the role, and a query command on the scheduler daemon's
// machine asks it, not the hung primary; once the primary runs again it takes the role back.
TEST(ManagerFailover, AQueryAsksTheAlternateThatTookTheRoleFromAPrimaryThatHangs) {
    NetnsCluster c({"ma", "mb", "mc"}, failoverLayout());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    fastFailover(c);
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine &ma = c.machine("ma"), &mb = c.machine("mb"), &mc = c.machine("mc");
    ASSERT_TRUE(waitUntil([&] { return c.daemonOf(mb, "Brev_resource_mgr") > 0 && c.daemonOf(ma, "Brev_resource_mgr") < 0; },
                          std::chrono::seconds(60)))
        << c.logs();
    // The scheduler daemon has its job-key range first: a resource manager that hangs while it
    // holds the lock of the shared spool's key file keeps the alternate from that file until it
    // runs again, which is what the lock is for.
    ASSERT_TRUE(TestCluster::waitForText(c.log("mc", "SchedLog"), "Setting job key range to", 60)) << c.logs();
    const std::string record = mc.base + "/spool/failover_resd";
    const std::string maLog = c.log("ma", "MasterLog");
    int maActive = TestCluster::countOf(maLog, "Alternate resource manager ma will become an active resource manager");
    Hang hang(c, mb);
    ASSERT_FALSE(hang.pids.empty());
    EXPECT_TRUE(TestCluster::waitForCount(maLog, "Alternate resource manager ma will become an active resource manager",
                                          maActive + 1, 60))
        << c.logs();
    ASSERT_TRUE(waitUntil([&] { return TestCluster::readFile(record) == "ma\n"; }, std::chrono::seconds(60)))
        << TestCluster::readFile(record) << c.logs();
    const std::string go = c.jobDir() + "/go";
    std::string out, q, st;
    ASSERT_EQ(c.submitOn("mc", "while [ ! -f " + go + " ]; do sleep 0.1; done\n", out), "mc.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("mc", "SchedLog"), "->Running", 60)) << c.logs();
    // Without the record, the command would wait out its read time-out on mb and fail.
    EXPECT_TRUE(waitUntil(
        [&] {
            return c.runCommand(mc, {std::string(BREV_BIN_DIR) + "/bvrq"}, q) == 0 && q.find("mc.1.0") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << q << c.logs();
    EXPECT_EQ(c.runCommand(mc, {std::string(BREV_BIN_DIR) + "/bvrstatus"}, st), 0) << st;
    EXPECT_NE(st.find("Alternate Resource Manager is serving from ma"), std::string::npos) << st;

    hang.resume();
    EXPECT_TRUE(TestCluster::waitForText(maLog, "Alternate resource manager ma will return to stand-by state", 60))
        << c.logs();
    ASSERT_TRUE(waitUntil([&] { return TestCluster::readFile(record) == "mb\n"; }, std::chrono::seconds(60)))
        << TestCluster::readFile(record) << c.logs();
    std::ofstream(go) << "go\n";
    EXPECT_TRUE(TestCluster::waitForCount(c.log("mc", "SchedLog"), "->Completed", 1, 120)) << c.logs();
    ASSERT_EQ(c.submitOn("mc", "echo done\n", out), "mc.2") << out << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(c.log("mc", "SchedLog"), "->Completed", 2, 120)) << c.logs();
    EXPECT_TRUE(waitUntil(
        [&] {
            c.runCommand(mc, {std::string(BREV_BIN_DIR) + "/bvrq"}, q);
            return q.find("There is currently no job status to report") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << q;
}

// The primary central and region manager's machine hangs, and mb takes both roles; then the
// scheduler and execution daemons of mc crash and are started again by their master. They
// address mb, which their master recorded as the current manager, not the primary of their
// lists: a job runs while ma still hangs.
TEST(ManagerFailover, DaemonsStartedAgainWhileAnAlternateHoldsTheRoleAddressItNotTheHungPrimary) {
    NetnsCluster c({"ma", "mb", "mc"}, failoverLayout());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    fastFailover(c);
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine &ma = c.machine("ma"), &mb = c.machine("mb"), &mc = c.machine("mc");
    ASSERT_TRUE(waitUntil([&] { return c.daemonOf(ma, "Brev_negotiator") > 0 && c.daemonOf(mb, "Brev_negotiator") < 0; },
                          std::chrono::seconds(60)))
        << c.logs();
    const std::string cmRecord = mc.base + "/spool/failover_cm", regionRecord = mc.base + "/spool/failover_regmgr";
    ASSERT_TRUE(waitUntil([&] { return TestCluster::readFile(cmRecord) == "ma\n"; }, std::chrono::seconds(60)))
        << c.logs();
    Hang hang(c, ma);
    ASSERT_FALSE(hang.pids.empty());
    ASSERT_TRUE(waitUntil(
        [&] { return TestCluster::readFile(cmRecord) == "mb\n" && TestCluster::readFile(regionRecord) == "mb\n"; },
        std::chrono::seconds(60)))
        << c.logs();

    // The master's notices of the switch reached both daemons before they crash.
    const std::string startLog = c.log("mc", "StartLog"), schedLog = c.log("mc", "SchedLog");
    EXPECT_TRUE(TestCluster::waitForText(schedLog, "CM_NOTIFY: Received new central manager mb.", 60)) << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(startLog, "CM_NOTIFY: Received new central manager mb.", 60)) << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(startLog, "new region manager is mb", 60)) << c.logs();
    // A second master started by mistake on mc finds the ports in use and ends, leaving the
    // running master's records as they are.
    std::string second;
    int st = c.runCommandAs(mc, {"Brev_master"}, second, false, {});
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << second;
    EXPECT_NE(second.find("Brevane not started."), std::string::npos) << second;
    EXPECT_EQ(TestCluster::readFile(cmRecord), "mb\n");
    EXPECT_EQ(TestCluster::readFile(regionRecord), "mb\n");
    int regionLines = TestCluster::countOf(startLog, "region manager will run on mb");
    pid_t schedd = c.daemonOf(mc, "Brev_schedd"), startd = c.daemonOf(mc, "Brev_startd");
    ASSERT_GT(schedd, 0);
    ASSERT_GT(startd, 0);
    kill(schedd, SIGKILL);
    kill(startd, SIGKILL);
    ASSERT_TRUE(waitUntil(
        [&] {
            pid_t s = c.daemonOf(mc, "Brev_schedd"), t = c.daemonOf(mc, "Brev_startd");
            return s > 0 && s != schedd && t > 0 && t != startd;
        },
        std::chrono::seconds(60)))
        << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(startLog, "region manager will run on mb", regionLines + 1, 60)) << c.logs();
    // The new scheduler daemon's process is there before its listener: a submission it does not
    // take yet submits nothing and is made again.
    std::string out, id;
    EXPECT_TRUE(waitUntil(
        [&] {
            id = c.submitOn("mc", "echo done\n", out);
            return !id.empty() || out.find("Cannot connect to the scheduler daemon") == std::string::npos;
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(id, "mc.1") << out << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(schedLog, "->Completed", 1, 120)) << c.logs();
    EXPECT_EQ(TestCluster::readFile(cmRecord), "mb\n");

    // ma runs again and takes its roles back; the daemons follow.
    hang.resume();
    EXPECT_TRUE(waitUntil(
        [&] { return TestCluster::readFile(cmRecord) == "ma\n" && c.daemonOf(mb, "Brev_negotiator") < 0; },
        std::chrono::seconds(60)))
        << c.logs();
    ASSERT_EQ(c.submitOn("mc", "echo done\n", out), "mc.2") << out << c.logs();
    EXPECT_TRUE(TestCluster::waitForCount(schedLog, "->Completed", 2, 120)) << c.logs();
}
