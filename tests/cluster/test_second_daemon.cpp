// A daemon started by hand on a machine whose daemons already run (as an administrator might,
// beside the master's): it ends at once, saying why, and leaves the running one's ports,
// sockets and steps alone. The step that runs meanwhile completes once, and later jobs run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/FakePeer.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(SecondDaemon, ADaemonStartedAgainBesideTheRunningOneEndsAndTheRunningStepCompletesOnce) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    // A user's file left under the name of the execution daemon's lock in the execute
    // directory, which users may write, decides nothing.
    {
        struct passwd* pw = getpwnam(OneMachine::jobUser().c_str());
        ASSERT_TRUE(pw);
        const std::string planted = m.dir() + "/execute/startd_lock";
        int fd = ::open(planted.c_str(), O_CREAT | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, pw->pw_uid, pw->pw_gid), 0);
        close(fd);
    }
    ASSERT_TRUE(m.start());
    const std::string runs = m.jobDir() + "/runs";
    std::string out;
    const std::string id = m.submit("echo start >> " + runs + "\nsleep 12\necho end >> " + runs + "\n", out);
    ASSERT_EQ(id, "node1.1") << out;
    ASSERT_TRUE(TestCluster::waitForText(runs, "start", 60)) << TestCluster::readFile(m.log("StartLog"));

    struct Case {
        const char* program;
        const char* log;
        const char* says;
    };
    const Case cases[] = {
        {"Brev_startd", "StartLog", "The execution daemon does not start."},
        {"Brev_negotiator", "NegotiatorLog", "The central manager does not start."},
        {"Brev_resource_mgr", "ResourceMgrLog", "The resource manager does not start."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string said = m.dir() + "/second." + c.program + ".out";
        Daemon second;
        ASSERT_TRUE(second.start(c.program, {"-f"}, m.cluster().env("node1"), said));
        int st = second.waitExit(20);
        if (st == -1) second.stop(SIGKILL, 20);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << "\n" << TestCluster::readFile(said);
        EXPECT_NE(TestCluster::readFile(said).find(c.says), std::string::npos) << TestCluster::readFile(said);
        EXPECT_GT(TestCluster::countOf(m.log(c.log), c.says), 0);
    }

    // The step that ran throughout completes, once.
    ASSERT_TRUE(waitUntil([&] { return OneMachine::completions(TestCluster::readFile(m.log("SchedLog"))).count(id + ".0"); },
                          std::chrono::seconds(90)))
        << TestCluster::readFile(m.log("SchedLog"));
    EXPECT_EQ(TestCluster::readFile(runs), "start\nend\n");
    // The machine goes on taking jobs.
    const std::string next = m.submit("echo next\n", out);
    ASSERT_EQ(next, "node1.2") << out;
    EXPECT_TRUE(waitUntil([&] { return OneMachine::completions(TestCluster::readFile(m.log("SchedLog"))).count(next + ".0"); },
                          std::chrono::seconds(90)))
        << TestCluster::readFile(m.log("SchedLog"));
    auto done = OneMachine::completions(TestCluster::readFile(m.log("SchedLog")));
    EXPECT_EQ(done[id + ".0"], 1);
    EXPECT_EQ(TestCluster::readFile(runs), "start\nend\n");
}
