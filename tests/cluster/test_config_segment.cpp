// The configuration through the configurator on a real machine: the master builds the
// machine's segment at its start, the daemons it starts read their configuration from it, and
// a job runs from submission to completion.
#include <gtest/gtest.h>

#include "tests/support/NetnsCluster.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(ConfigSegment, TheDaemonsOfAMasterReadTheSegmentItsConfiguratorBuilt) {
    NetnsCluster c({"node1", "node2"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    const char* kRead = "The configuration was read from the shared-memory segment";
    for (const char* log : {"SchedLog", "NegotiatorLog"})
        EXPECT_TRUE(TestCluster::waitForText(c.log("node1", log), kRead)) << log << "\n" << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(c.log("node2", "StartLog"), kRead)) << c.logs();
    std::string out;
    ASSERT_EQ(c.submit("echo done\n", out), "node1.1") << out << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Completed", 60)) << c.logs();
}
