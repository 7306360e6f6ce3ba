// What a step gets when it starts on a one-machine cluster: the owner's environment prolog the
// configuration names, and the number of networks the scheduler daemon learns from the
// execution daemon's first status report.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/Skip.h"
#include "tests/support/OneMachine.h"

using namespace brevtest;

TEST(StepStart, TheConfiguredUserEnvironmentPrologRunsBeforeTheTask) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    std::string prolog = m.jobDir() + "/uprolog.sh";
    {
        std::ofstream p(prolog);
        p << "#!/bin/sh\necho \"prolog ran as $(id -un)\" > " << m.jobDir() << "/uprolog.ran\n"
          << "echo 'env FROM_PROLOG=yes'\n";
    }
    chmod(prolog.c_str(), 0755);
    m.cluster().set("JOB_USER_PROLOG", prolog);
    ASSERT_TRUE(m.start());
    std::string out;
    std::string id = m.submit("echo \"from prolog: $FROM_PROLOG\"\n", out);
    ASSERT_FALSE(id.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
        << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_NE(TestCluster::readFile(m.jobDir() + "/uprolog.ran").find("prolog ran as brevjob"), std::string::npos)
        << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_NE(TestCluster::readFile(m.jobDir() + "/job1.out").find("from prolog: yes"), std::string::npos)
        << TestCluster::readFile(m.jobDir() + "/job1.out");
}

// The scheduler daemon asks for the number of networks in its answer to a status report (99)
// while it knows none; the execution daemon sends its count each time, and a machine without
// networks counts 0, which tells the scheduler daemon nothing, so it asks again next time.
// Every such exchange completes and every step still runs to its end.
TEST(StepStart, EveryAskForTheNumberOfNetworksIsAnsweredByTheExecutionDaemon) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION D_SNAPWELL");
    ASSERT_TRUE(m.start());
    std::string out;
    for (int i = 1; i <= 2; ++i) {
        std::string id = m.submit("echo hello\n", out);
        ASSERT_EQ(id, "node1." + std::to_string(i)) << out;
        ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", i, 60))
            << TestCluster::readFile(m.log("SchedLog"));
    }
    std::string log = TestCluster::readFile(m.log("SchedLog"));
    int asked = TestCluster::countOf(m.log("SchedLog"), "asking for number_of_networks.");
    EXPECT_GE(asked, 4) << log;  // at least Running and Completed of each step
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "received number_of_networks=0 from Startd node1"), asked) << log;
    EXPECT_EQ(log.find("Error receiving num_network"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error sending acknowledgement"), std::string::npos) << log;
}
