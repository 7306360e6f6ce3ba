// Holds on a one-machine cluster with the real central manager: a step rejected as often as
// the configuration allows is held by the central manager, which tells the scheduler daemon
// its flags and never starts it again; a job whose command file asks for a hold is never
// started either, while a job behind both runs; a step checkpointed and held by its owner
// stays held once it has left its machine.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "config/CmdParms.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

TEST(Holds, AStepHeldAtItsRejectLimitOrAtSubmissionIsNotStartedAgain) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("MAX_STEP_REJECTS", "1");
    m.cluster().set("REJECT_LIMIT_ACTION", "HOLD");
    ASSERT_TRUE(m.start());
    std::string sched = m.log("SchedLog"), cm = m.log("NegotiatorLog");
    std::string out;
    // Its output file lies in a directory that does not exist: the step is rejected.
    std::string rejected = m.submit("echo never\n", out, {"output = " + m.dir() + "/no/such/dir/job.out"});
    ASSERT_FALSE(rejected.empty()) << out;
    std::string step = rejected + ".0";
    ASSERT_TRUE(TestCluster::waitForText(sched, "REJECT_STEP: Step " + step + " put on hold", 60))
        << TestCluster::readFile(sched);
    ASSERT_TRUE(TestCluster::waitForText(cm, "SCHEDD_HOLD: Step " + step + " of", 30)) << TestCluster::readFile(cm);
    ASSERT_TRUE(TestCluster::waitForText(sched, "JOB_FLAGS: Step " + step + " new state HOLD.", 30))
        << TestCluster::readFile(sched);

    std::string held = m.submit("echo held\n", out, {"hold = user"});
    ASSERT_FALSE(held.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(sched, "JOB_ARRIVED: Step " + held + ".0 arrives on user hold.", 30));
    // A job behind both runs to its end: the central manager has looked at every idle step
    // meanwhile.
    std::string runs = m.submit("echo runs\n", out);
    ASSERT_FALSE(runs.empty()) << out;
    // (The only step that completes.)
    ASSERT_TRUE(TestCluster::waitForText(sched, "->Running(cur)->Completed(new)", 60))
        << TestCluster::readFile(sched);
    EXPECT_EQ(1, TestCluster::countOf(cm, "MATCH: Step " + step + " goes to")) << TestCluster::readFile(cm);
    EXPECT_EQ(1, TestCluster::countOf(cm, "STEP_REPORT: Step " + step + " was rejected on node1; it is not offered to node1 again for 30 seconds."));
    EXPECT_EQ(0, TestCluster::countOf(cm, "MATCH: Step " + held + ".0 goes to")) << TestCluster::readFile(cm);
}

// Without a reject limit (the default) a step that its one machine rejects is not sent back
// there at once, over and over: the central manager rests that machine for the step, a job
// behind it runs meanwhile, and the step's listing says why it waits.
TEST(Holds, AStepRejectedWithoutALimitIsNotOfferedToTheSameMachineAtOnceAndSaysWhy) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    // Longer than the default, so that a slow run of the second job still falls in the rest.
    m.cluster().set("NEGOTIATOR_REJECT_DEFER", "600");
    ASSERT_TRUE(m.start());
    std::string sched = m.log("SchedLog"), cm = m.log("NegotiatorLog");
    std::string out;
    std::string rejected = m.submit("echo never\n", out, {"output = " + m.dir() + "/no/such/dir/job.out"});
    ASSERT_FALSE(rejected.empty()) << out;
    std::string step = rejected + ".0";
    ASSERT_TRUE(TestCluster::waitForText(sched, "REJECT_STEP: Step " + step + " reject_count=1 ", 60))
        << TestCluster::readFile(sched);
    std::string runs = m.submit("echo runs\n", out);
    ASSERT_FALSE(runs.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(sched, "->Running(cur)->Completed(new)", 60)) << TestCluster::readFile(sched);
    EXPECT_EQ(1, TestCluster::countOf(cm, "MATCH: Step " + step + " goes to")) << TestCluster::readFile(cm);
    EXPECT_EQ(1, TestCluster::countOf(cm, "STEP_REPORT: Step " + step + " was rejected on node1; it is not offered to node1 again for 600 seconds."));
    EXPECT_EQ(1, TestCluster::countOf(sched, "REJECT_STEP: Step " + step + " reject_count=")) << TestCluster::readFile(sched);
    // The resource manager, which answers the listing, has the scheduler daemon's jobs once the
    // daemon has reached it; when it came up after the daemon, that follows the daemon's next try.
    std::string listing;
    EXPECT_TRUE(waitUntil(
        [&] {
            listing = m.command("bvrq", {"-l", step});
            return listing.find("      Reject Reason: ") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << listing;
    EXPECT_NE(listing.find("             Status: Idle\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("      Reject Reason: Rejected 1 time(s), last on node1: "), std::string::npos) << listing;
    EXPECT_NE(listing.find("no/such/dir"), std::string::npos) << listing;
}

// A checkpoint-and-hold order of the step's owner (as the owner's application sends it to the
// scheduler daemon): once the checkpoint is taken and the step has left its machine, the
// step is back in Idle under a user hold, at the scheduler daemon and at the central manager,
// which does not start it again while a job behind it runs.
TEST(Holds, AStepCheckpointedAndHeldIsNotStartedAgainAfterItLeavesItsMachine) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string sched = m.log("SchedLog"), cm = m.log("NegotiatorLog");
    std::string ckptDir = m.jobDir() + "/ckpt";
    ASSERT_EQ(mkdir(ckptDir.c_str(), 0755), 0);
    struct passwd* pw = getpwnam(OneMachine::jobUser().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(chown(ckptDir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::string out;
    std::string held = m.submit("sleep 3\n", out, {"checkpoint = yes", "ckpt_dir = " + ckptDir});
    ASSERT_FALSE(held.empty()) << out;
    std::string step = held + ".0";
    ASSERT_TRUE(TestCluster::waitForText(sched, "Step " + step + ": state change Pending(old)->Starting(cur)->Running(new)", 60))
        << TestCluster::readFile(sched);
    ASSERT_TRUE(m.ckptOrder(step, CkptParms::CKPT_AND_HOLD));
    ASSERT_TRUE(TestCluster::waitForText(sched, "Step " + step + ": state change Running(old)->Vacate Pending(cur)->Idle(new)", 60))
        << TestCluster::readFile(sched);
    ASSERT_TRUE(TestCluster::waitForText(cm, "STEP_REPORT: JobVacated for step " + step, 30)) << TestCluster::readFile(cm);
    // A job behind it runs to its end: the central manager has matched meanwhile.
    std::string runs = m.submit("echo runs\n", out);
    ASSERT_FALSE(runs.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(sched, "Step " + runs + ".0: state change Starting(old)->Running(cur)->Completed(new)", 60))
        << TestCluster::readFile(sched);
    EXPECT_EQ(1, TestCluster::countOf(cm, "MATCH: Step " + step + " goes to")) << TestCluster::readFile(cm);
    std::string listing;
    EXPECT_TRUE(waitUntil(
        [&] {
            listing = m.command("bvrq", {"-l", step});
            return listing.find("             Status: User Hold\n") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << listing;
}
