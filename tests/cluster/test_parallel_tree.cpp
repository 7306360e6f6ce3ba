// A parallel step on three execution machines, each in a network namespace of its own. The
// start order makes their daemons a tree: the step's first machine (which runs the master
// task) at the top, the other two below it. The master's end ends the first machine's part
// first; the complete order then goes to the two others only, as a tree of its own (the
// second machine at its top, the third below it), and their parts end in the order the test
// picks. Each way the step completes once, with the usage of every machine, and no starter
// is left anywhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/NetnsCluster.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

struct EndOrder {
    const char* name;
    // After the first machine, the machines whose tasks are let go together, group by group.
    std::vector<std::vector<std::string>> groups;
};

std::string digits(const std::string& s) {
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

// The process id of the step's starter, as the execution daemon logged it; -1 when absent.
pid_t starterOf(const std::string& log, const std::string& step) {
    const std::string mark = "JOB_START: Step " + step + ": Starting. Starter process id = ";
    size_t at = log.find(mark);
    return at == std::string::npos ? -1 : (pid_t)std::stoi(log.substr(at + mark.size()));
}

class ParallelTree : public ::testing::TestWithParam<EndOrder> {};

}  // namespace

TEST_P(ParallelTree, AStepOnThreeMachinesCompletesOnceWithEveryMachinesUsage) {
    NetnsCluster c({"node1", "node2", "node3", "node4"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.cluster().set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION D_JOB");
    ASSERT_TRUE(c.start()) << c.logs();
    const std::string j = c.jobDir();
    std::map<std::string, std::string> nsOf;  // machine -> digits of its network namespace
    for (auto& m : c.machines()) nsOf[m.name] = digits(NetnsCluster::nsOf(m.master, "net"));
    // The first machine's task ends as soon as the master does; the others' wait to be let go,
    // deaf to the complete order's SIGTERM.
    std::ofstream(j + "/go." + nsOf["node2"]) << "go\n";
    std::string task = "ns=$(readlink /proc/self/ns/net | tr -dc 0-9); touch " + j + "/up.$ns; trap \"\" TERM; " +
                       "while [ ! -f " + j + "/go.$ns ]; do sleep 0.1; done";
    std::string script = std::string(BREV_BIN_DIR) + "/bvparlaunch -m 76 '" + task + "' > " + j +
                         "/launch.out 2>&1 &\n" + "while [ $(ls " + j + "/up.* 2>/dev/null | wc -l) -lt 3 ]; do sleep 0.1; done\n" +
                         "echo master ends\n";
    std::string out;
    std::string id = c.submit(script, out,
                              {"job_type = parallel", "node = 3", "tasks_per_node = 1",
                               "environment = BREV_CFG=" + c.cluster().masterFile()});
    ASSERT_EQ(id, "node1.1") << out << c.logs();
    for (const char* m : {"node2", "node3", "node4"})
        ASSERT_TRUE(waitUntil([&] { return access((j + "/up." + nsOf[m]).c_str(), F_OK) == 0; },
                              std::chrono::seconds(90)))
            << m << "\n" << c.logs();
    // The two machines below the top learn of the end only from the complete order.
    for (const char* m : {"node3", "node4"})
        ASSERT_TRUE(TestCluster::waitForText(c.log(m, "StartLog"), "COMPLETE_JOB: complete order sent to the starter of step " + id + ".0.", 120))
            << m << "\n" << c.logs();
    const std::string step = id + ".0";
    for (const auto& group : GetParam().groups) {
        for (const std::string& m : group) std::ofstream(j + "/go." + nsOf[m]) << "go\n";
        for (const std::string& m : group)
            ASSERT_TRUE(TestCluster::waitForText(c.log(m, "StartLog"),
                                                 "JOB_STATUS: Status COMPLETED, received from Step id " + step + ".", 60))
                << m << "\n" << c.logs();
    }
    std::string sched = c.log("node1", "SchedLog");
    ASSERT_TRUE(TestCluster::waitForText(sched, "->Completed", 120)) << c.logs();
    for (const char* m : {"node2", "node3", "node4"}) {
        // Each machine's usage came in: with the list of a tree (160), or alone (60).
        EXPECT_TRUE(waitUntil([&] {
            std::string log = TestCluster::readFile(sched);
            return log.find("H_ACCT_UPDATE: Step " + step + " received usage from Startd for " + m + ".") != std::string::npos ||
                   log.find(std::string("transaction 60 (AcctUpdate) from ") + m + " ") != std::string::npos;
        })) << m << "\n" << TestCluster::readFile(sched);
        // The step's starter has ended there (the execution daemon may have started a new one
        // for the next step).
        pid_t starter = starterOf(TestCluster::readFile(c.log(m, "StartLog")), step);
        ASSERT_GT(starter, 0) << m;
        EXPECT_TRUE(waitUntil([&] { return kill(starter, 0) != 0; }, std::chrono::seconds(30))) << m;
    }
    EXPECT_EQ(TestCluster::countOf(sched, "->Completed"), 1);
    EXPECT_EQ(TestCluster::countOf(sched, "which does not run it, refused"), 0) << TestCluster::readFile(sched);
    for (const char* m : {"node2", "node3", "node4"})
        EXPECT_EQ(TestCluster::countOf(c.log(m, "StartLog"), "Order for step " + step + " from"), 0)
            << m << "\n" << TestCluster::readFile(c.log(m, "StartLog"));
}

// The first machine always ends first: its master task ends the step. The two others then end
// together, the complete order's top first, or the machine below it first.
INSTANTIATE_TEST_SUITE_P(EndOrders, ParallelTree,
                         ::testing::Values(EndOrder{"TopFirst", {{"node3", "node4"}}},
                                           EndOrder{"MiddleFirst", {{"node3"}, {"node4"}}},
                                           EndOrder{"LeafFirst", {{"node4"}, {"node3"}}}),
                         [](const ::testing::TestParamInfo<EndOrder>& i) { return std::string(i.param.name); });
