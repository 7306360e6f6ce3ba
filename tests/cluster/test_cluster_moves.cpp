// Moves of jobs to another cluster with the real daemons: cluster alpha is one machine (node1:
// its managers, its scheduler daemon, which is alpha's gateway, and its execution daemon);
// beta's inbound scheduler daemon is down (or a listener that says nothing stands in its place
// until it goes), so that every move to beta fails.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

using namespace brevtest;

namespace {

constexpr const char* kB1 = "127.0.7.1";  // beta's inbound host

struct MoveToADownCluster : ::testing::Test {
    OneMachine alpha;
    int betaSsl = 0;
    TestCluster beta;  // only beta's configuration, from which its keys are made
    ClusterKeys ka{alpha.dir(), "alpha"};
    ClusterKeys kb{beta.dir(), "beta"};

    void SetUp() override {
        if (testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
        const int alphaSsl = freePort("127.0.0.1");
        betaSsl = freePort(kB1);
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
        // The flag words the central manager sends are traced.
        a.set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION D_JOB");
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
        Daemon cmd;
        return startMove(cmd, job, answers) && endOfMove(cmd, out);
    }
    const std::string moveOut = alpha.dir() + "/move.out";
    bool startMove(Daemon& cmd, const std::string& job, int answers, const std::string& output = "") {
        return cmd.start("brev_move_job",
                         {"--negotiator", std::to_string(alpha.port("NEGOTIATOR_STREAM_PORT")), "--from", "127.0.0.1",
                          "--job", job, "--cluster", "beta", "--answers", std::to_string(answers), "--timeout", "150"},
                         {{"BREV_CFG", alpha.cluster().masterFile()}, {"BREV_HOSTNAME", "node1"}},
                         output.empty() ? moveOut : output);
    }
    bool endOfMove(Daemon& cmd, std::string& out, const std::string& output = "") {
        int st = cmd.waitExit(180);
        out = TestCluster::readFile(output.empty() ? moveOut : output);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    // A job on user hold whose move to beta has begun (`move`, its command) and waits on beta's
    // host; "" when it could not be made so.
    std::string heldJobBeingMoved(Daemon& move) {
        const std::string sched = alpha.log("SchedLog"), cm = alpha.log("NegotiatorLog");
        std::string out;
        const std::string job = alpha.submit("exit 0\n", out, {"hold = user", "notification = never"});
        if (job.empty()) {
            ADD_FAILURE() << out;
            return "";
        }
        // The central manager must know the job before it can move it: its arrival there can
        // come after the scheduler daemon's line (a central manager that came up late is sent it
        // again with all jobs).
        if (!TestCluster::waitForText(sched, "JOB_ARRIVED: Step " + job + ".0 arrives on user hold.", 60) ||
            !TestCluster::waitForText(cm, "JOB_ARRIVED: Job " + job + " from node1:", 60) || !startMove(move, job, 2) ||
            !TestCluster::waitForText(cm, "MOVE_JOB: The move of job " + job + " was acknowledged with -1.", 60)) {
            ADD_FAILURE() << TestCluster::readFile(sched) << TestCluster::readFile(cm);
            return "";
        }
        return job;
    }
    // Beta's host that took the move's connection (`silent`) goes: the move (`move`) fails and
    // the step runs once here; false (with what was seen) otherwise.
    ::testing::AssertionResult moveFailsAndRunsHereOnce(Daemon& move, int silent, const std::string& step) {
        const std::string sched = alpha.log("SchedLog"), cm = alpha.log("NegotiatorLog");
        close(silent);
        std::string out;
        if (!endOfMove(move, out) || out.find("rc=-2\n") == std::string::npos)
            return ::testing::AssertionFailure() << out << TestCluster::readFile(sched);
        if (!waitUntil([&] { return OneMachine::completions(TestCluster::readFile(sched))[step] == 1; },
                       std::chrono::seconds(120)))
            return ::testing::AssertionFailure() << TestCluster::readFile(sched) << TestCluster::readFile(cm);
        return ::testing::AssertionSuccess();
    }
    // The release of `job` by an administrator of another cluster, as alpha's inbound scheduler
    // daemon hands it to its central manager; the central manager's answer, or -100.
    int releaseThroughTheCentralManager(const std::string& job) {
        auto* q = new QueryParms;
        q->get_ref("test");
        q->commandKind = REMOTE_HOLD;
        q->word2 = 3;
        q->user = "root";
        q->jobIds().insert(string(job.c_str()));
        int ack = -100;
        bool sent = sendTransaction("127.0.0.1", alpha.port("NEGOTIATOR_STREAM_PORT"), BV_SCHEDD, BV_NEGOTIATOR,
                                    transNumber(Trans::ScheddHold),
                                    [&](BvStream& s) { return s.route(static_cast<Element&>(*q)) != 0; },
                                    [&](BvStream& s) { return s.route(ack) != 0; });
        q->rel_ref("test");
        return sent ? ack : -100;
    }
    // The flag word of a step in the first line of the central manager's log that starts with
    // `line` (waited for), or -1.
    int flagsIn(const std::string& line) {
        const std::string cm = alpha.log("NegotiatorLog");
        if (!TestCluster::waitForText(cm, line, 60)) return -1;
        const std::string log = TestCluster::readFile(cm);
        return atoi(log.c_str() + log.find(line) + line.size());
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
    const int flags = flagsIn("MOVE_JOB: The move hold of step " + step + " of node1 ends (flags ");
    ASSERT_GE(flags, 0) << TestCluster::readFile(cm);
    EXPECT_EQ(flags & 0x08, 0x08) << TestCluster::readFile(cm);
    EXPECT_EQ(flags & 0x8000000, 0) << TestCluster::readFile(cm);
}

// An administrator of another cluster releases a job on user hold while the job is being moved
// (beta's inbound host takes the connection and says nothing, until it goes): the step is not
// started before the move's end, and runs once after the move failed.
TEST_F(MoveToADownCluster, AStepReleasedWhileItIsMovedWaitsForTheMovesEnd) {
    const std::string cm = alpha.log("NegotiatorLog");
    int silent = listenOn(kB1, betaSsl);
    ASSERT_GE(silent, 0);
    Daemon move;
    const std::string job = heldJobBeingMoved(move);
    ASSERT_NE(job, "");
    const std::string step = job + ".0";

    EXPECT_EQ(releaseThroughTheCentralManager(job), 0);
    // It came while the step was held for its move.
    const int released = flagsIn("RELEASE: Step " + step + " of node1 is released (flags ");
    EXPECT_EQ(released & 0x8000000, 0x8000000) << TestCluster::readFile(cm);

    // Beta's host goes: the move fails, and the job runs once here.
    ASSERT_TRUE(moveFailsAndRunsHereOnce(move, silent, step));
    // The step was matched once, after the end of the move's hold.
    const std::string log = TestCluster::readFile(cm);
    const std::string matched = "MATCH: Step " + step + " goes to";
    const size_t end = log.find("MOVE_JOB: The move hold of step " + step + " of node1 ends");
    EXPECT_NE(end, std::string::npos) << log;
    EXPECT_GT(log.find(matched), end) << log;
    EXPECT_EQ(TestCluster::countOf(cm, matched), 1) << log;
}

// A job on user hold is being moved (beta's inbound host takes the connection and says
// nothing) and is released meanwhile: the flag word the central manager then sends keeps the
// scheduler daemon's move mark, so that a second move of the job is refused as one under way,
// and the job runs once after the first move failed.
TEST_F(MoveToADownCluster, ASecondMoveOfAJobReleasedWhileItIsMovedIsRefused) {
    const std::string sched = alpha.log("SchedLog"), cm = alpha.log("NegotiatorLog");
    int silent = listenOn(kB1, betaSsl);
    ASSERT_GE(silent, 0);
    Daemon move;
    const std::string job = heldJobBeingMoved(move);
    ASSERT_NE(job, "");
    const std::string step = job + ".0";

    // The release: the daemon is sent the step's new flag word.
    EXPECT_EQ(releaseThroughTheCentralManager(job), 0);
    // The daemon's handlers of the flags and of a move run one at a time: the next move finds
    // the flags taken.
    ASSERT_TRUE(TestCluster::waitForText(sched, "@@@ JobFlags stepid " + step, 60)) << TestCluster::readFile(sched);
    // The word carries no mark of the central manager's own hold for the move.
    const std::string sent = "JOB_FLAGS: Step " + step + " new flags ";
    ASSERT_TRUE(TestCluster::waitForText(sched, sent, 60)) << TestCluster::readFile(sched);
    {
        const std::string log = TestCluster::readFile(sched);
        EXPECT_EQ(atoi(log.c_str() + log.find(sent) + sent.size()) & 0x8000000, 0) << log;
    }

    std::string second;
    {
        Daemon cmd;
        ASSERT_TRUE(startMove(cmd, job, 1, alpha.dir() + "/move2.out"));
        ASSERT_TRUE(endOfMove(cmd, second, alpha.dir() + "/move2.out")) << second << TestCluster::readFile(sched);
    }
    EXPECT_NE(second.find("2512-388 Cannot move job " + job +
                          " because the job is already in the process of being moved."),
              std::string::npos)
        << second << TestCluster::readFile(sched);

    // Beta's host goes: the first move fails, and the job runs once here.
    ASSERT_TRUE(moveFailsAndRunsHereOnce(move, silent, step));
    EXPECT_EQ(TestCluster::countOf(cm, "MATCH: Step " + step + " goes to"), 1) << TestCluster::readFile(cm);
}
