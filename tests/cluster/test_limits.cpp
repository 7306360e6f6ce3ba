// A job's wall-clock limit on a one-machine cluster: the execution daemon's watch runs out,
// the central manager orders the limit enforced, the starter ends the step, and the
// scheduler daemon records why.
#include <gtest/gtest.h>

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
