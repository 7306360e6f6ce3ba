// Limits on a one-machine cluster. A job's wall-clock limit: the execution daemon's watch
// runs out, the central manager orders the limit enforced, the starter ends the step, and the
// scheduler daemon records why. A machine's class counts: no more steps of a class run there
// than its CLASS keyword gives, also after the administrator changes it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(Limits, AJobPastItsWallClockLimitEndsOnItsOwn) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    std::string id = m.submit("echo started\nsleep 60\necho not reached\n", out, {"wall_clock_limit = 3"});
    ASSERT_FALSE(id.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "started", 60))
        << TestCluster::readFile(m.log("SchedLog"));
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "wall clock limit exceeded. Soft limit 3, Hard limit 3", 30))
        << TestCluster::readFile(m.log("SchedLog")) << TestCluster::readFile(m.log("StartLog"))
        << TestCluster::readFile(m.log("NegotiatorLog"));
    EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "StepLimit: received StepLimit transaction", 5));
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Removed", 30)) << TestCluster::readFile(m.log("SchedLog"));
    EXPECT_EQ(TestCluster::readFile(m.jobDir() + "/job1.out").find("not reached"), std::string::npos);
}

namespace {

// A job that notes its start and waits for the file "go" of the job directory.
std::string waitingJob(OneMachine& m) {
    return "echo started\nwhile [ ! -f " + m.jobDir() + "/go ]; do sleep 0.2; done\n";
}

int started(OneMachine& m, int first, int last) {
    int n = 0;
    for (int i = first; i <= last; ++i)
        n += TestCluster::countOf(m.jobDir() + "/job" + std::to_string(i) + ".out", "started");
    return n;
}

// Waits until the central manager has taken `n` more reports of the machine than it had
// (each report is followed by a matching pass).
bool reportsTaken(OneMachine& m, int n) {
    const std::string log = m.log("NegotiatorLog");
    const char* report = "STARTD_INFO: node1 state";
    return TestCluster::waitForCount(log, report, TestCluster::countOf(log, report) + n, 60);
}

}  // namespace

TEST(Limits, AMachinesClassCountsBoundTheStepsOfEachClassThereAlsoAfterTheyAreChanged) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().addLines("node1", {"CLASS = long(1) small(2)"});
    ASSERT_TRUE(m.start());
    std::string out;
    // Jobs 1-2 of class long, 3-5 of class small: one long and two small start.
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(m.submit(waitingJob(m), out, {"class = long"}).empty()) << out;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(m.submit(waitingJob(m), out, {"class = small"}).empty()) << out;
    ASSERT_TRUE(waitUntil([&] { return started(m, 1, 2) == 1 && started(m, 3, 5) == 2; }, std::chrono::seconds(60)))
        << TestCluster::readFile(m.log("NegotiatorLog"));
    ASSERT_TRUE(reportsTaken(m, 2));
    EXPECT_EQ(started(m, 1, 2), 1) << TestCluster::readFile(m.log("NegotiatorLog"));
    EXPECT_EQ(started(m, 3, 5), 2) << TestCluster::readFile(m.log("NegotiatorLog"));

    // The administrator takes long out and gives small one starter: what runs goes on, and no
    // further step of either class starts while the two small ones run.
    m.cluster().addLines("node1", {"CLASS = small(1)"});
    m.cluster().write();
    const int rereads = TestCluster::countOf(m.log("NegotiatorLog"), "Rereading the configuration");
    for (const char* p : {"Brev_negotiator", "Brev_startd", "Brev_schedd"})
        if (m.pid(p) > 1) kill(m.pid(p), SIGHUP);
    ASSERT_TRUE(TestCluster::waitForCount(m.log("NegotiatorLog"), "Rereading the configuration", rereads + 1));
    ASSERT_FALSE(m.submit(waitingJob(m), out, {"class = small"}).empty()) << out;  // job 6
    ASSERT_TRUE(reportsTaken(m, 2));
    EXPECT_EQ(started(m, 1, 2), 1);
    EXPECT_EQ(started(m, 3, 6), 2) << TestCluster::readFile(m.log("NegotiatorLog"));

    // Once they may end, the small ones all run in turn and the long one, of a class the
    // machine no longer runs, waits.
    std::ofstream(m.jobDir() + "/go") << "go\n";
    EXPECT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", 5, 90))
        << TestCluster::readFile(m.log("NegotiatorLog"));
    EXPECT_EQ(started(m, 1, 2), 1);
    EXPECT_EQ(started(m, 3, 6), 4);
}
