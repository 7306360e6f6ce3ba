// The whole machine started through Brev_master: the real central manager, scheduler and
// execution daemons (the resource manager played by a stand-in), a daemon killed and
// restarted, the budget spent, the master's own shutdown.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "MasterHarness.h"
#include "tests/support/ProcScan.h"
#include "tests/support/Skip.h"

using mastertest::MasterHarness;
using mastertest::contains;

namespace {


// The children of a process: pid -> command line with blanks between the arguments.
std::map<pid_t, std::string> childrenOf(pid_t parent) {
    std::map<pid_t, std::string> out;
    for (auto& [p, name] : brevtest::childrenOf(parent)) out[p] = brevtest::commandLine(p);
    return out;
}

// The child whose command is `name`, with or without arguments.
pid_t childNamed(pid_t parent, const std::string& name) {
    for (auto& [p, cmd] : childrenOf(parent))
        if (cmd == name || cmd.rfind(name + " ", 0) == 0) return p;
    return 0;
}

}  // namespace

TEST(MasterCluster, StartsTheMachineRestartsWithinBudgetAndStopsItself) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("the master runs as root");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    MasterHarness h;
    const std::string d = h.dir();
    const std::string bin = BREV_BIN_DIR;
    brevtest::TestCluster& c = h.cluster();
    c.set("RELEASEDIR", bin + "/..");
    c.usePrograms({"NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"});
    // The resource manager is played by a stand-in script whose port is served here: the
    // execution daemon does not end while it cannot deliver its shutdown notice to the
    // resource manager, and the real one may end first when the master stops them all.
    brevtest::FakePeer rmPort;
    c.set("RESOURCE_MGR_STREAM_PORT", std::to_string(rmPort.port()));
    h.write();
    c.set("NEGOTIATOR_LOG", d + "/log/NegotiatorLog");
    c.set("SCHEDD_LOG", d + "/log/SchedLog");
    c.set("STARTD_LOG", d + "/log/StartLog");
    c.set("STARTER_LOG", d + "/log/StarterLog");
    c.set("RESOURCE_MGR_LOG", d + "/log/ResourceMgrLog");
    c.set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG");
    c.set("STARTD_DEBUG", "D_ALWAYS D_FULLDEBUG");
    c.set("NEGOTIATOR_INTERVAL", "1");
    c.set("POLLING_FREQUENCY", "1");
    c.set("POLLS_PER_UPDATE", "1");
    c.set("RESTARTS_PER_HOUR", "2");
    c.set("OBITUARY_LOG_LENGTH", "5");
    c.write();
    {
        std::ofstream m(c.masterFile(), std::ios::app);
        m << "BrevUserid = root\n";
    }

    ASSERT_TRUE(h.start({}));
    int pst = h.master().waitExit(60);
    // The detached master is this process's child now (the subreaper above): it and its
    // daemons are stopped at the end of the test, however the test ends.
    struct Reaper {
        pid_t pid = 0;
        ~Reaper() {
            if (pid <= 0) return;
            for (auto& [p, cmd] : childrenOf(pid)) kill(p, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper;
    MasterHarness::waitUntil([&] { return (reaper.pid = childNamed(getpid(), bin + "/Brev_master")) != 0; }, 30);
    ASSERT_TRUE(WIFEXITED(pst)) << pst << h.masterLog();
    ASSERT_EQ(WEXITSTATUS(pst), 0) << brevtest::TestCluster::readFile(d + "/master.out");
    ASSERT_GT(reaper.pid, 0) << h.masterLog();
    // Its pid line may follow the parent's exit.
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return contains(h.masterLog(), "Brev_master: pid "); }, 30))
        << h.masterLog();
    std::string log = h.masterLog();
    pid_t master = atoi(log.c_str() + log.find("Brev_master: pid ") + 17);
    ASSERT_EQ(master, reaper.pid) << log;

    const std::string comm = d + "/comm";
    // A child read while it still execs its program has no command line yet.
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        std::map<pid_t, std::string> now = childrenOf(master);
        if (now.size() < 4) return false;
        for (auto& [p, cmd] : now)
            if (cmd.empty()) return false;
        return true;
    }, 30)) << h.masterLog();
    std::map<pid_t, std::string> kids = childrenOf(master);
    std::vector<std::string> cmds;
    for (auto& [p, cmd] : kids) cmds.push_back(cmd);
    std::sort(cmds.begin(), cmds.end());
    std::vector<std::string> want{"Brev_negotiator -f -c " + comm + " -C /tmp",
                                  "Brev_resource_mgr -f -c " + comm + " -C /tmp",
                                  "Brev_schedd -f -c " + comm + " -C /tmp", "Brev_startd -f -C /tmp -c " + comm};
    want[1] = "/bin/sh " + d + "/fake_resmgr.sh -f -c " + comm + " -C /tmp";
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cmds, want);
    ASSERT_TRUE(brevtest::TestCluster::waitForText(d + "/log/SchedLog", "STARTING UP", 30));
    ASSERT_TRUE(brevtest::TestCluster::waitForText(d + "/log/StartLog", "Idle", 30));

    // A scheduler daemon killed with SIGTERM is started again, and the obituary carries
    // the end of its log.
    pid_t schedd = childNamed(master, "Brev_schedd");
    ASSERT_GT(schedd, 0);
    kill(schedd, SIGTERM);
    ASSERT_TRUE(MasterHarness::waitUntil([&] {
        pid_t now = childNamed(master, "Brev_schedd");
        return now != 0 && now != schedd && h.mails().size() == 1;
    }, 40)) << h.masterLog();
    std::string obit = h.mails()[0];
    EXPECT_TRUE(contains(obit, "\"Brev_schedd (configured as " + bin + "/Brev_schedd)\" on \"node1\" exited with status"))
        << obit;
    std::string schedLog = brevtest::TestCluster::readFile(d + "/log/SchedLog");
    EXPECT_TRUE(contains(obit, "***** The last 5 lines of the \"Brev_schedd\" logfile follow: *****")) << obit;
    EXPECT_TRUE(contains(obit, "Shutdown completed")) << obit;

    // Two more deaths within the hour spend the budget: the administrators are told and
    // the master stops itself and every daemon.
    for (int i = 0; i < 2; ++i) {
        pid_t s = 0;
        ASSERT_TRUE(MasterHarness::waitUntil([&] { return (s = childNamed(master, "Brev_schedd")) != 0; }, 30));
        // Killed only once it has started up (and set up its signals), not as it comes.
        ASSERT_TRUE(brevtest::TestCluster::waitForCount(d + "/log/SchedLog", "STARTING UP", 2 + i, 30))
            << brevtest::TestCluster::readFile(d + "/log/SchedLog");
        kill(s, SIGTERM);
        if (i == 0) {
            ASSERT_TRUE(MasterHarness::waitUntil([&] {
                pid_t now = childNamed(master, "Brev_schedd");
                return now != 0 && now != s;
            }, 40)) << h.masterLog();
        }
    }
    int mst = 0;
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return waitpid(master, &mst, WNOHANG) == master; }, 60))
        << h.masterLog();
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(mst) && WEXITSTATUS(mst) == 1) << mst;
    std::vector<std::string> mails = h.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_TRUE(contains(mails[1], "has exceeded 2 restarts/hour for [Brev_schedd]")) << mails[1];
    for (auto& [p, cmd] : kids) EXPECT_FALSE(MasterHarness::alive(p)) << cmd;
}

// A configured machine whose address leads back to this host (127.0.0.2 on loopback) beside a
// region manager: the master's notices to that machine's master reach this master itself. They
// are not taken for the local managers' announcements, so nothing is announced round again:
// over a window after start-up the notices the daemons receive and their threads stay flat.
TEST(MasterCluster, ANoticeThatComesBackToItsOwnMasterIsNotAnnouncedAgain) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("the master runs as root");
    MasterHarness h;
    const std::string d = h.dir();
    const std::string bin = BREV_BIN_DIR;
    brevtest::TestCluster& c = h.cluster();
    c.set("RELEASEDIR", bin + "/..");
    c.usePrograms({"NEGOTIATOR", "SCHEDD", "STARTD", "STARTER", "RESOURCE_MGR", "REGION_MGR"});
    c.set("REGION_MGR_RUNS_HERE", "true");
    c.set("REGION_MGR_STREAM_PORT", std::to_string(brevtest::freePort()));
    h.write();
    const std::string start = d + "/log/StartLog", sched = d + "/log/SchedLog", res = d + "/log/ResourceMgrLog",
                      region = d + "/log/RegionLog", master = d + "/log/MASTER_Log";
    c.set("NEGOTIATOR_LOG", d + "/log/NegotiatorLog");
    c.set("SCHEDD_LOG", sched);
    c.set("STARTD_LOG", start);
    c.set("STARTER_LOG", d + "/log/StarterLog");
    c.set("RESOURCE_MGR_LOG", res);
    c.set("REGION_MGR_LOG", region);
    c.set("RESD_DEBUG", "D_ALWAYS D_FULLDEBUG");
    c.set("REGM_DEBUG", "D_ALWAYS");
    c.addLines("node1", {"REGION = r1"});
    c.machine("node2", "127.0.0.2", {"REGION = r1"});
    c.appendText("\n[region r1]\nREGION_MGR_LIST = node1\n");
    c.write();
    {
        std::ofstream m(c.masterFile(), std::ios::app);
        m << "BrevUserid = root\n";
    }
    ASSERT_TRUE(h.start({"-f"}));
    const pid_t mp = h.master().pid();
    // The master's daemons are stopped with it; any left after a failure are killed here.
    struct Reaper {
        MasterHarness& h;
        pid_t master;
        std::map<pid_t, std::string> kids;
        ~Reaper() {
            h.master().stop(SIGTERM, 30);
            for (auto& [p, cmd] : kids) kill(p, SIGKILL);
        }
    } reaper{h, mp, {}};
    ASSERT_TRUE(brevtest::TestCluster::waitForText(master, "Notification received from local RegMgr", 60))
        << h.masterLog();
    ASSERT_TRUE(brevtest::TestCluster::waitForText(start, "REGION_MGR_NOTIFY: Received new region manager", 60))
        << brevtest::TestCluster::readFile(start);
    ASSERT_TRUE(MasterHarness::waitUntil([&] { return (reaper.kids = childrenOf(mp)).size() >= 5; }, 30))
        << h.masterLog();

    // What each daemon logs for a notice it takes.
    auto notices = [&] {
        return brevtest::TestCluster::countOf(start, "Received new") + brevtest::TestCluster::countOf(sched, "Received new") +
               brevtest::TestCluster::countOf(res, "REGION_MGR_NOTIFY: Received new region manager") +
               brevtest::TestCluster::countOf(region, "RESDnotifyStartd resmgr") +
               brevtest::TestCluster::countOf(master, "Forwarding notifications to the cluster");
    };
    auto mostThreads = [&] {
        int most = brevtest::threadsOf(mp);
        for (auto& [p, cmd] : reaper.kids) most = std::max(most, brevtest::threadsOf(p));
        return most;
    };
    const int before = notices();
    // A storm shows within seconds (hundreds of notices a second); the window passes without one.
    int most = 0;
    bool storm = MasterHarness::waitUntil([&] {
        most = std::max(most, mostThreads());
        return notices() - before > 20 || most > 200;
    }, 40);
    EXPECT_FALSE(storm) << "notices " << before << " -> " << notices() << ", most threads " << most << "\n"
                        << h.masterLog();
    EXPECT_TRUE(brevtest::TestCluster::waitForText(master, "it is this master's own announcement", 5)) << h.masterLog();
    for (auto& [p, cmd] : reaper.kids) EXPECT_TRUE(MasterHarness::alive(p)) << cmd;
}
