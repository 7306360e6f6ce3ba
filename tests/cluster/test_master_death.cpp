// The master killed as in a crash while the machine works through many jobs: every daemon it
// started ends on its own (the execution daemon vacating its steps), a new master then starts
// on the same ports and brings the machine back, and every job completes once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/OneMachine.h"
#include "tests/support/ProcScan.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// Whatever is left of a process group when the test ends, however it ends.
struct GroupGuard {
    pid_t group = 0;
    ~GroupGuard() {
        if (group > 1) kill(-group, SIGKILL);
    }
};

}  // namespace

TEST(MasterDeath, ANewMasterBringsTheMachineBackAfterAKillAndEveryJobCompletesOnce) {
    if (geteuid() != 0 || OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("the master runs as root");
    // The daemons the killed master leaves become this process's children: their ends are seen
    // here, and what does not end is stopped with the test.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    OneMachine m;
    TestCluster& c = m.cluster();
    const std::string bin = BREV_BIN_DIR, d = m.dir();
    c.usePrograms({"MASTER", "NEGOTIATOR", "SCHEDD", "STARTD", "RESOURCE_MGR"});
    c.set("MASTER_LOG", d + "/log/MasterLog");
    c.set("MAX_STARTERS", "8");
    c.write();
    { std::ofstream(c.masterFile(), std::ios::app) << "BrevUserid = root\n"; }
    chmod((d + "/comm").c_str(), 0777);
    const std::string sched = m.log("SchedLog");

    GroupGuard firstGroup, secondGroup;
    Daemon first;
    ASSERT_TRUE(first.start("Brev_master", {"-f"}, c.env("node1"), d + "/master1.out"));
    firstGroup.group = first.pid();
    for (const char* kw : {"SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "RESOURCE_MGR_STREAM_PORT"})
        ASSERT_TRUE(OneMachine::listens(m.port(kw), 1200)) << kw << TestCluster::readFile(d + "/log/MasterLog");
    ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "Idle", 60)) << TestCluster::readFile(m.log("StartLog"));

    const int total = 300;
    std::vector<std::string> base(total + 1);
    std::map<pid_t, int> submitting;
    for (int k = 1; k <= total; ++k) {
        base[k] = OneMachine::writeJob(m.jobDir(), k, "echo run >> " + m.jobDir() + "/" + std::to_string(k) + ".runs\n");
        submitting[m.startSubmit(base[k] + ".cmd", base[k] + ".submit")] = k;
    }
    std::set<std::string> accepted;
    for (auto& [p, k] : submitting) {
        int st = 0;
        waitpid(p, &st, 0);
        std::string id = OneMachine::submitted(st, TestCluster::readFile(base[k] + ".submit"));
        EXPECT_FALSE(id.empty()) << TestCluster::readFile(base[k] + ".submit");
        if (!id.empty()) accepted.insert(id);
    }
    ASSERT_EQ((int)accepted.size(), total);

    // The crash comes while jobs run and others wait.
    ASSERT_TRUE(waitUntil([&] { return OneMachine::completions(TestCluster::readFile(sched)).size() >= 40; },
                          std::chrono::seconds(300)));
    std::map<pid_t, std::string> daemons = childrenOf(first.pid());
    ASSERT_EQ(daemons.size(), 4u);
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    first.waitExit(20);

    // Each daemon of the dead master ends by itself.
    for (auto& [p, name] : daemons) {
        EXPECT_TRUE(waitUntil([&, p = p] { return waitpid(p, nullptr, WNOHANG) == p; }, std::chrono::seconds(90)))
            << name << " is still running";
    }
    for (const char* log : {"SchedLog", "NegotiatorLog", "ResourceMgrLog", "StartLog"})
        EXPECT_GT(TestCluster::countOf(m.log(log), "has been orphaned"), 0) << log;

    // A new master starts cleanly and the machine works again.
    Daemon second;
    ASSERT_TRUE(second.start("Brev_master", {"-f"}, c.env("node1"), d + "/master2.out"));
    secondGroup.group = second.pid();
    std::map<std::string, int> completed;
    ASSERT_TRUE(waitUntil(
        [&] {
            completed = OneMachine::completions(TestCluster::readFile(sched));
            for (const std::string& id : accepted)
                if (!completed.count(id + ".0")) return false;
            return true;
        },
        std::chrono::seconds(300)))
        << completed.size() << " of " << total << " completed\n"
        << TestCluster::readFile(d + "/master2.out") << TestCluster::readFile(d + "/log/MasterLog");
    EXPECT_FALSE(TestCluster::readFile(d + "/master2.out").find("Brevane not started.") != std::string::npos);
    for (auto& [step, times] : completed) {
        EXPECT_TRUE(accepted.count(step.substr(0, step.rfind('.')))) << step;
        EXPECT_EQ(times, 1) << step;
    }
    std::string listing;
    EXPECT_TRUE(waitUntil(
        [&] {
            listing = m.command("bvrq");
            return listing == "bvrq: There is currently no job status to report.\n";
        },
        std::chrono::seconds(120)))
        << listing;
    int st = second.stop(SIGTERM, 90);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}
