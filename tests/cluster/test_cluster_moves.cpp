// Moves of jobs to another cluster with the real daemons: cluster alpha is one machine (node1:
// its managers, its scheduler daemon, which is alpha's gateway, and its execution daemon);
// beta's inbound scheduler daemon is down, so that every move to beta fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/RequestCredential.h"

using namespace brevtest;

namespace {

constexpr const char* kB1 = "127.0.7.1";  // beta's inbound host, where nothing listens

struct MoveToADownCluster : ::testing::Test {
    OneMachine alpha;
    TestCluster beta;  // only beta's configuration, from which its keys are made
    ClusterKeys ka{alpha.dir(), "alpha"};
    ClusterKeys kb{beta.dir(), "beta"};

    void SetUp() override {
        if (testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
        const int alphaSsl = freePort("127.0.0.1"), betaSsl = freePort(kB1);
        auto gateway = [](TestCluster& c, const ClusterKeys& k, int ownSsl) {
            c.set("MUNGE_SOCKET", testMungeSocket());
            c.set("MULTICLUSTER", "true");
            c.set("BREV_ADMIN", "root");
            c.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
            for (const auto& [key, v] : k.settings()) c.set(key, v);
        };
        TestCluster& a = alpha.cluster();
        gateway(a, ka, alphaSsl);
        // A step rejected once is put on system hold.
        a.set("MAX_STEP_REJECTS", "1");
        a.set("REJECT_LIMIT_ACTION", "HOLD");
        a.set("REJECT_LIMIT_HOLD", "SYSTEM");
        a.appendText("[cluster alpha]\nINBOUND_HOSTS = node1\nOUTBOUND_HOSTS = node1\n[cluster beta]\n"
                     "INBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\nSCHEDD_SSL_PORT = " +
                     std::to_string(betaSsl) + "\nADDRESSES = b1=" + kB1 + "\n");
        a.write();
        gateway(beta, kb, betaSsl);
        beta.appendText("[cluster beta]\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n[cluster alpha]\n"
                        "INBOUND_HOSTS = node1\nOUTBOUND_HOSTS = node1\nSCHEDD_SSL_PORT = " +
                        std::to_string(alphaSsl) + "\nADDRESSES = node1=127.0.0.1\n");
        beta.write();
        ASSERT_EQ(kb.make(beta.masterFile(), "b1"), "");
        ASSERT_EQ(ka.make(a.masterFile(), "node1"), "");
        brev::setCredentialSocket(testMungeSocket());
        ka.authorize(kb);
        kb.authorize(ka);
        ASSERT_TRUE(alpha.start());
    }

    // The move command of alpha's administrator, run on node1 through alpha's central manager
    // to its end: `answers` answers awaited; false when it did not end well (output in `out`).
    bool moveToBeta(const std::string& job, int answers, std::string& out) {
        const std::string file = alpha.dir() + "/move.out";
        Daemon cmd;
        if (!cmd.start("brev_move_job",
                       {"--negotiator", std::to_string(alpha.port("NEGOTIATOR_STREAM_PORT")), "--from", "127.0.0.1",
                        "--job", job, "--cluster", "beta", "--answers", std::to_string(answers), "--timeout", "150"},
                       {{"BREV_CFG", alpha.cluster().masterFile()}, {"BREV_HOSTNAME", "node1"}}, file))
            return false;
        int st = cmd.waitExit(180);
        out = TestCluster::readFile(file);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
};

}  // namespace

// A step on system hold is moved and the move fails: the end of the move's hold at the central
// manager leaves the step's own system hold in place.
TEST_F(MoveToADownCluster, AFailedMoveOfAStepOnSystemHoldLeavesItsHold) {
    const std::string sched = alpha.log("SchedLog"), cm = alpha.log("NegotiatorLog");
    std::string out;
    // Its output file lies in a directory that does not exist: the step is rejected and held.
    const std::string job = alpha.submit("echo never\n", out, {"output = " + alpha.dir() + "/no/such/dir/job.out"});
    ASSERT_NE(job, "") << out;
    const std::string step = job + ".0";
    ASSERT_TRUE(TestCluster::waitForText(cm, "SCHEDD_HOLD: Step " + step + " of node1 is held (flags 8).", 90))
        << TestCluster::readFile(cm) << TestCluster::readFile(sched);

    ASSERT_TRUE(moveToBeta(job, 2, out)) << out << TestCluster::readFile(sched);
    EXPECT_NE(out.find("rc=-2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2539-837 The job " + job + " failed to connect to the remote Schedd."), std::string::npos) << out;
    const std::string ends = "MOVE_JOB: The move hold of step " + step + " of node1 ends (flags ";
    ASSERT_TRUE(TestCluster::waitForText(cm, ends, 60)) << TestCluster::readFile(cm);
    const std::string log = TestCluster::readFile(cm);
    const int flags = atoi(log.c_str() + log.find(ends) + ends.size());
    EXPECT_EQ(flags & 0x08, 0x08) << log;
    EXPECT_EQ(flags & 0x8000000, 0) << log;
}
