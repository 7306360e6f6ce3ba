// A cluster of three machines, each a network namespace with its own master, as its
// administrator changes it: machines leave and join the configuration, and the control
// command reaches every machine it can and says which it cannot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/NetnsCluster.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// A job that notes its runs and waits for the test.
std::string waitingScript(NetnsCluster& c, const std::string& name) {
    const std::string d = c.jobDir() + "/" + name;
    return "echo \"" + name + " started in $(readlink /proc/self/ns/net)\"\n"
           "echo run >> " + d + ".runs\n"
           "while [ ! -f " + c.jobDir() + "/go ]; do sleep 0.1; done\necho \"" + name + " finished\"\n";
}

void letJobsGo(NetnsCluster& c) { std::ofstream(c.jobDir() + "/go") << "go\n"; }

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The configuration text without the stanza of `machine`.
std::string withoutMachine(const std::string& cfg, const std::string& machine) {
    size_t a = cfg.find("[machine " + machine + "]");
    if (a == std::string::npos) return cfg;
    size_t b = cfg.find("\n[", a + 1);
    return cfg.substr(0, a) + (b == std::string::npos ? "" : cfg.substr(b + 1));
}

void writeConfig(NetnsCluster& c, const std::string& text) {
    std::ofstream(c.cluster().configFile(), std::ios::trunc) << text;
}

// The execution machine whose network namespace the job's output names, or "".
std::string ranOn(NetnsCluster& c, const std::string& name) {
    std::string out = TestCluster::readFile(c.jobDir() + "/" + name + ".out");
    for (auto& m : c.machines())
        if (m.master > 0 && out.find(NetnsCluster::nsOf(m.master, "net")) != std::string::npos) return m.name;
    return "";
}

bool started(NetnsCluster& c, const std::string& name) {
    return TestCluster::readFile(c.jobDir() + "/" + name + ".out").find(name + " started") != std::string::npos;
}

}  // namespace

// An idle machine taken out of the configuration: once the central manager has reread the
// configuration it gives the machine no new step (steps wait for the machines that are left),
// and put back the machine takes work again.
TEST(ClusterChanges, AMachineTakenOutOfTheConfigurationGetsNoNewStepsUntilItIsPutBack) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.cluster().set("NEGOTIATOR_DEBUG", "D_ALWAYS D_JOB");
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine& cm = c.machine("node1");
    const std::string cmLog = c.log("node1", "NegotiatorLog"), sched = c.log("node1", "SchedLog");
    ASSERT_TRUE(waitUntil(
        [&] { return c.startdState("node1", "node2") == "Idle" && c.startdState("node1", "node3") == "Idle"; },
        std::chrono::seconds(60)))
        << c.logs();

    const std::string full = TestCluster::readFile(c.cluster().configFile());
    writeConfig(c, withoutMachine(full, "node3"));
    // The machine left has no address in the configuration any more: it is not reached.
    std::string out;
    int st = c.runCommandAs(cm, {"bvrctl", "-g", "reconfig"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(out.find("Sent reconfig command to host node1"), std::string::npos) << out;
    EXPECT_NE(out.find("Sent reconfig command to host node2"), std::string::npos) << out;
    EXPECT_TRUE(TestCluster::waitForText(cmLog, "STARTD_INFO: Machine node3 is no longer in the configuration"))
        << c.logs();

    // Two starters on the machine that is left: the third job waits, though the machine taken
    // out has both of its starters free.
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(c.submit(waitingScript(c, "job" + std::to_string(i)), out), "node1." + std::to_string(i))
            << out << c.logs();
    ASSERT_TRUE(waitUntil([&] { return started(c, "job1") && started(c, "job2"); }, std::chrono::seconds(60)))
        << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(cmLog, "JOB_ARRIVED: Job node1.3 from")) << c.logs();
    const int reports = TestCluster::countOf(cmLog, "STARTD_INFO: node2 state");
    ASSERT_TRUE(TestCluster::waitForCount(cmLog, "STARTD_INFO: node2 state", reports + 2)) << c.logs();
    EXPECT_EQ(TestCluster::countOf(cmLog, "MATCH: Step node1.3.0"), 0) << TestCluster::readFile(cmLog);
    EXPECT_FALSE(started(c, "job3"));
    EXPECT_EQ(ranOn(c, "job1"), "node2");
    EXPECT_EQ(ranOn(c, "job2"), "node2");

    // Put back, the machine takes the waiting step.
    writeConfig(c, full);
    st = c.runCommandAs(cm, {"bvrctl", "-g", "reconfig"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    ASSERT_TRUE(waitUntil([&] { return started(c, "job3"); }, std::chrono::seconds(90))) << c.logs();
    EXPECT_EQ(ranOn(c, "job3"), "node3");
    letJobsGo(c);
    EXPECT_TRUE(TestCluster::waitForCount(sched, "->Completed", 3, 120)) << c.logs();
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(TestCluster::countOf(c.jobDir() + "/job" + std::to_string(i) + ".runs", "run"), 1) << i;
}

namespace {

// The stand-in remote shell: "<shell> <host> [-n] <words>" runs "sh -c '<words>'" in the
// host's network namespace, with a fresh IPC namespace (a machine of its own) and the host's
// environment; a host with a file "cut.<host>" in `dir` cannot be reached, as a machine cut
// off from the network cannot.
void writeRemoteShell(NetnsCluster& c, const std::string& path) {
    std::ofstream f(path);
    f << "#!/bin/sh\nhost=$1; shift\n[ \"$1\" = \"-n\" ] && shift\n"
      << "[ -f '" << c.dir() << "/cut.'\"$host\" ] && { echo \"rsh: $host: No route to host\" >&2; exit 1; }\n"
      << "case \"$host\" in\n";
    for (auto& m : c.machines()) {
        f << m.name << ") ns=" << m.netns;
        for (auto& [k, v] : c.envOf(m)) f << "; export " << k << "='" << v << "'";
        f << " ;;\n";
    }
    f << "*) echo \"rsh: $host: unknown host\" >&2; exit 1 ;;\nesac\ncd / || exit 1\n"
      << "exec /usr/bin/nsenter --net=/run/netns/$ns -- /usr/bin/unshare --ipc -- /bin/sh -c \"$*\"\n";
    f.close();
    chmod(path.c_str(), 0755);
}

}  // namespace

// The whole cluster stopped while one machine is cut off, then started again: the stop says
// which machine it did not reach, and the start, which finds no resource manager to list the
// machines, starts every configured machine it can reach and says which it could not.
TEST(ClusterChanges, AStoppedClusterStartsAgainFromTheConfigurationWithOneMachineCutOff) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    const std::string rsh = c.dir() + "/rsh";
    c.cluster().set("BV_RSH_COMMAND", rsh);
    ASSERT_TRUE(c.start()) << c.logs();
    writeRemoteShell(c, rsh);
    NetnsCluster::Machine& cm = c.machine("node1");
    ASSERT_TRUE(c.setConnected("node3", false));
    std::ofstream(c.dir() + "/cut.node3") << "\n";

    std::string out;
    int st = c.runCommandAs(cm, {"bvrctl", "-g", "stop"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    for (const char* m : {"node1", "node2"})
        EXPECT_NE(out.find(std::string("Sent stop command to host ") + m), std::string::npos) << out;
    EXPECT_NE(out.find("2512-183 Error occurred sending stop command to node3"), std::string::npos) << out;
    for (const char* m : {"node1", "node2"}) {
        NetnsCluster::Machine& mm = c.machine(m);
        ASSERT_TRUE(
            waitUntil([&] { return waitpid(mm.master, nullptr, WNOHANG) == mm.master; }, std::chrono::seconds(60)))
            << m << c.logs();
        mm.master = -1;
        ASSERT_TRUE(waitUntil([&] { return c.processesOf(mm).empty(); }, std::chrono::seconds(60))) << m;
    }

    st = c.runCommandAs(cm, {"bvrctl", "-g", "start"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_EQ(out.find("2512-024"), std::string::npos) << out;
    EXPECT_NE(out.find("Attempting to start Brevane on host node1"), std::string::npos) << out;
    EXPECT_NE(out.find("Not starting Brevane on node3"), std::string::npos) << out;
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "STARTING UP", 2, 60)) << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node2", "StartLog"), "STARTING UP", 2, 60)) << out << c.logs();
    // The cluster works: a job runs on the machine that came back.
    ASSERT_TRUE(waitUntil([&] { return c.startdState("node1", "node2") == "Idle"; }, std::chrono::seconds(60)))
        << c.logs();
    ASSERT_FALSE(c.submit("echo back\n", out).empty()) << out << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Completed", 90)) << c.logs();
}
