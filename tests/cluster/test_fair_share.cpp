// Fair share on a one-machine cluster: the central manager's FAIR_SHARE_INTERVAL turns fair
// share on in the scheduler daemon, and a completed job's usage reaches the central manager.
#include <gtest/gtest.h>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using brevtest::OneMachine;
using brevtest::TestCluster;

TEST(FairShare, ACompletedJobsUsageReachesTheCentralManager) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("FAIR_SHARE_INTERVAL", "300");
    m.cluster().set("SCHEDD_INTERVAL", "1");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "Turn on Fair Share Scheduling on this Schedd.", 60))
        << TestCluster::readFile(m.log("SchedLog"));
    std::string out;
    std::string id = m.submit("echo done\n", out);
    ASSERT_FALSE(id.empty()) << out;
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60));
    EXPECT_TRUE(TestCluster::waitForText(m.log("NegotiatorLog"), "fair-share records in " + id + ".0 from", 60))
        << TestCluster::readFile(m.log("NegotiatorLog"));
}
