// The road of several jobs across three machines, each in a network namespace of its own with
// its own master, directories and IPC namespace: node1 holds the central manager, the
// scheduler daemon and the resource manager, node2 and node3 run the steps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/support/NetnsCluster.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(ThreeMachines, JobsSpreadOverBothExecutionMachinesAndComplete) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();

    // Four jobs that each hold a starter until the test lets them go: with two starters per
    // execution machine, all four run at once only when both machines take two.
    const int jobs = 4;
    for (int i = 1; i <= jobs; ++i) {
        std::string name = "job" + std::to_string(i);
        std::string out;
        std::string script = "echo \"" + name + " started in $(readlink /proc/self/ns/net)\"\n"
                             "echo run >> " + c.jobDir() + "/" + name + ".runs\n"
                             "while [ ! -f " + c.jobDir() + "/go ]; do sleep 0.1; done\n"
                             "echo \"" + name + " finished\"\n";
        ASSERT_EQ(c.submit(script, out), "node1." + std::to_string(i)) << out << c.logs();
    }
    for (int i = 1; i <= jobs; ++i)
        ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job" + std::to_string(i) + ".out", "started", 60))
            << "job" << i << "\n" << c.logs();
    // The job user's commands work from every machine, each with its own credential service:
    // the queue shows the four jobs, the machine list both execution machines. The resource
    // manager that answers both hears of jobs and machines from queues of their own, so a
    // started job can reach it a moment later.
    for (auto& m : c.machines()) {
        std::string q, st;
        EXPECT_TRUE(waitUntil(
            [&] {
                if (!ranOk(c.runCommand(m, {"bvrq"}, q))) return false;
                for (int i = 1; i <= jobs; ++i)
                    if (q.find("node1." + std::to_string(i)) == std::string::npos) return false;
                return true;
            },
            std::chrono::seconds(60)))
            << m.name << ": " << q;
        // The resource manager lists a machine once its first report is in.
        EXPECT_TRUE(waitUntil(
            [&] {
                return ranOk(c.runCommand(m, {"bvrstatus"}, st)) && st.find("node2") != std::string::npos &&
                       st.find("node3") != std::string::npos;
            },
            std::chrono::seconds(60)))
            << m.name << ": " << st;
    }
    std::ofstream(c.jobDir() + "/go") << "go\n";
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "->Completed", jobs, 60)) << c.logs();

    // Each job ran once, in the network namespace of an execution machine; both took two.
    std::map<std::string, std::string> machineOfNs;
    for (auto& m : c.machines()) machineOfNs[NetnsCluster::nsOf(m.master, "net")] = m.name;
    std::map<std::string, int> ranOn;
    for (int i = 1; i <= jobs; ++i) {
        std::string name = "job" + std::to_string(i);
        std::string out = TestCluster::readFile(c.jobDir() + "/" + name + ".out");
        EXPECT_NE(out.find(name + " finished"), std::string::npos) << out;
        EXPECT_EQ(TestCluster::countOf(c.jobDir() + "/" + name + ".runs", "run"), 1) << name;
        size_t at = out.find(" started in ");
        ASSERT_NE(at, std::string::npos) << out;
        std::string ns = out.substr(at + 12, out.find('\n', at) - at - 12);
        ASSERT_TRUE(machineOfNs.count(ns)) << name << " ran outside the machines: " << ns;
        ++ranOn[machineOfNs[ns]];
    }
    EXPECT_EQ(ranOn["node1"], 0);
    EXPECT_EQ(ranOn["node2"], 2);
    EXPECT_EQ(ranOn["node3"], 2);
    EXPECT_EQ(TestCluster::countOf(c.log("node1", "SchedLog"), "->Completed"), jobs);
}

TEST(ThreeMachines, EachMachineHasItsOwnIpcNamespace) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    // Every process of a machine (master, daemons) shares the machine's IPC namespace, and no
    // two machines, nor the test, share one: System V segments of one are out of reach of the others.
    std::set<std::string> seen{NetnsCluster::nsOf(getpid(), "ipc")};
    for (auto& m : c.machines()) {
        std::string ipc = NetnsCluster::nsOf(m.master, "ipc");
        ASSERT_FALSE(ipc.empty());
        EXPECT_TRUE(seen.insert(ipc).second) << m.name << " shares " << ipc;
        std::vector<pid_t> procs = c.processesOf(m);
        EXPECT_GE(procs.size(), 2u) << m.name << ": the master and its daemons";
        for (pid_t p : procs) {
            std::string pi = NetnsCluster::nsOf(p, "ipc");
            if (!pi.empty()) {
                EXPECT_EQ(pi, ipc) << m.name << " process " << p;
            }
        }
    }
}
