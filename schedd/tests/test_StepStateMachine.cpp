// The step state machine without a daemon: every cell of the state table, run on a step record
// outside the trees, does to the reporting machine's status and asks of the daemon what the
// cell's description says, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/fsm/StepStateMachine.h"
#include "schedd/tests/SqStepFixture.h"

namespace {

// The actions asked for, in order, as words.
struct Recorder : sqfsm::StepActions {
    // One entry per call, with the number the call carried where there is one, so a missing, extra
    // or misordered action shows up as a different list.
    std::vector<std::string> calls;
    void requeueStep(ScheddStep*, int st) override { calls.push_back("requeue " + std::to_string(st)); }
    void handleCompletion(ScheddStep*) override { calls.push_back("handleCompletion"); }
    void rejectStep(ScheddStep*, int i) override { calls.push_back("rejectStep " + std::to_string(i)); }
    void removeStep(ScheddStep*) override { calls.push_back("removeStep"); }
    void vacateStep(ScheddStep*) override { calls.push_back("vacateStep"); }
    void setStepMessages(ScheddStep*, int i) override { calls.push_back("setStepMessages " + std::to_string(i)); }
    void markStepRunning(ScheddStep*) override { calls.push_back("markStepRunning"); }
    void tryToEnqueue(ScheddStep*) override { calls.push_back("tryToEnqueue"); }
    void resumeStep(ScheddStep*) override { calls.push_back("resumeStep"); }
    void switchToPreempted(ScheddStep*) override { calls.push_back("switchToPreempted"); }
};

// The separator goes before every entry but the first, so no calls at all give an empty string and
// two give "requeue 5, rejectStep 0" in the form the rows are written in.
std::string joined(const std::vector<std::string>& v) {
    std::string r;
    for (const auto& s : v) r += (r.empty() ? "" : ", ") + s;
    return r;
}

// A step state and a reported status that select the cell for the job kind; false when the
// table has none.
bool findCell(sqfsm::Cell cell, int kind, int& state, int& status) {
    // The counters are the caller's own variables, so returning from the inner loop leaves the
    // matching pair in them. The lowest state wins, then the lowest status. Without a match they
    // end at 30 and 25, which must not be used.
    for (state = 0; state < 30; state++)
        for (status = 0; status < 25; status++)
            if (sqfsm::cellFor(state, status, kind) == cell) return true;
    return false;
}

}  // namespace

// Each row finds a state and status that lead to its cell, applies the report for machine 0 of a
// two-machine step, and then checks the returned cell, both machines' statuses, the list of
// actions and the step's messages.
TEST(StepStateMachine, EachCellSetsTheReportingMachineAndAsksForItsActionsOnly) {
    const int kept = Status::STATE_PENDING;  // what both machines hold before the report
    // The requeue action is recorded with the number of the state it was given, so the expected
    // text is built from the enum values and follows them if they are renumbered.
    const std::string rp = std::to_string(Step::REJECT_PENDING), rs = std::to_string(Step::RESUME_PENDING);
    const struct {
        sqfsm::Cell cell;
        // The kind is part of the lookup: PENDING_READY is listed for 0 and for 1, with the same
        // stored status but tryToEnqueue for one and markStepRunning for the other.
        int kind;
        int stored;  // the reporting machine's status afterwards
        std::string calls;
    } rows[] = {
        {sqfsm::COMPLETE, 0, Status::STATE_COMPLETED, "handleCompletion"},
        {sqfsm::REJECT, 0, Status::STATE_IDLE, "requeue " + rp + ", rejectStep 0"},
        {sqfsm::REMOVE, 0, Status::STATE_REMOVED, "removeStep"},
        {sqfsm::API_REMOVE, 1, Status::STATE_REMOVED, "setStepMessages 0, removeStep"},
        {sqfsm::API_REMOVE_KEEP, 1, kept, "setStepMessages 0, removeStep"},
        {sqfsm::VACATE, 0, kept, "vacateStep"},
        {sqfsm::VACATE_RESET, 0, Status::STATE_IDLE, "vacateStep"},
        {sqfsm::REMOVE_STEP, 0, kept, "removeStep"},
        {sqfsm::PENDING_READY, 0, Status::STATE_READY, "tryToEnqueue"},
        {sqfsm::PENDING_READY, 1, Status::STATE_READY, "markStepRunning"},
        {sqfsm::STARTING_RUNNING, 0, Status::STATE_RUNNING, "markStepRunning"},
        {sqfsm::MESSAGES_REMOVE, 0, Status::STATE_REMOVED, "removeStep"},
        {sqfsm::HANDLE_COMPLETION, 0, kept, "handleCompletion"},
        {sqfsm::REJECT_STEP, 0, kept, "rejectStep 0"},
        {sqfsm::RESET_REJECT_STEP, 0, Status::STATE_IDLE, "rejectStep 0"},
        {sqfsm::PREEMPTED_TO_RESUME_1, 0, Status::STATE_PENDING, "requeue " + rs},
        {sqfsm::PREEMPTED_TO_RESUME_2, 0, Status::STATE_READY, "requeue " + rs},
        {sqfsm::PREEMPTED_TO_RESUME_4, 0, Status::STATE_RUNNING, "requeue " + rs + ", resumeStep"},
        {sqfsm::PREEMPT_PENDING_READY, 0, Status::STATE_READY, "tryToEnqueue"},
        {sqfsm::SWITCH_TO_PREEMPTED, 0, Status::STATE_PREEMPTED, "switchToPreempted"},
        {sqfsm::RESUME_1, 0, Status::STATE_PENDING, "resumeStep"},
        {sqfsm::RESUME_2, 0, Status::STATE_READY, "resumeStep"},
        {sqfsm::RESUME_4, 0, Status::STATE_RUNNING, "resumeStep"},
    };
    // Every row takes a number of its own, from 900 for the first to 922 for the last of the 23,
    // which stays below the 950 and 960 used by the other tests.
    int number = 900;
    for (const auto& r : rows) {
        int state = 0, status = 0;
        const char* name = sqfsm::cellName(r.cell);
        // A cell that no pair reaches ends the test here, since the counters then hold values
        // outside the searched range and the next lines would run on them.
        ASSERT_TRUE(findCell(r.cell, r.kind, state, status)) << name;
        sqtest::StepOnMachines f({kept, kept}, number++, "127.0.5.");
        // Both machines start from the same status, so a change on either one stands out. The step
        // itself is put into the state that is passed to apply, to keep record and argument in
        // agreement.
        f.st->state((Step::state_code)state);
        Recorder a;
        sqfsm::StepStateMachine m(a);
        // The fourth argument, 0, is the index of the reporting machine; it is the one read back
        // through statusAt(0), while statusAt(1) has to keep its first value.
        EXPECT_EQ(r.cell, m.apply(f.rec, state, status, 0, r.kind)) << name;
        EXPECT_EQ(r.stored, f.st->statusAt(0)->state()) << name;
        EXPECT_EQ(kept, f.st->statusAt(1)->state()) << name << ": another machine's status changed";
        EXPECT_EQ(r.calls, joined(a.calls)) << name << " (step state " << state << ", status " << status << ")";
        string messages;
        // Two truth values are compared: the text must be found for MESSAGES_REMOVE and must be
        // absent for every other cell, so a message written by the wrong cell fails too.
        EXPECT_EQ(r.cell == sqfsm::MESSAGES_REMOVE, std::string(f.st->getMessages(messages).c_str()).find("Brevane") != std::string::npos)
            << name;
    }
}

// With both machines pending, one report does two things: the reporting machine goes to running,
// and the other is moved from pending to ready. STATE_SOME_RUNNING is stored as plain
// STATE_RUNNING.
TEST(StepStateMachine, StartingSetsUpThePendingMachinesAndARunningReportRunsTheStep) {
    const struct {
        int reported;
        int reporting, other;  // the machines' statuses afterwards
        std::string calls;
    } rows[] = {
        {Status::STATE_RUNNING, Status::STATE_RUNNING, Status::STATE_READY, "markStepRunning"},
        {Status::STATE_SOME_RUNNING, Status::STATE_RUNNING, Status::STATE_READY, "markStepRunning"},
    };
    for (const auto& r : rows) {
        sqtest::StepOnMachines f({Status::STATE_PENDING, Status::STATE_PENDING}, 950, "127.0.5.");
        f.st->state(Step::PENDING);
        Recorder a;
        sqfsm::StepStateMachine m(a);
        EXPECT_EQ(sqfsm::SWITCH_TO_STARTING, m.apply(f.rec, Step::PENDING, r.reported, 0, 0));
        EXPECT_EQ(r.reporting, f.st->statusAt(0)->state()) << r.reported;
        EXPECT_EQ(r.other, f.st->statusAt(1)->state()) << r.reported;
        // Only markStepRunning is expected; the move of the other machine to ready asks nothing of
        // the daemon.
        EXPECT_EQ(r.calls, joined(a.calls)) << r.reported;
    }
}

TEST(StepStateMachine, AStatusWithoutACellChangesNothing) {
    // An Idle step takes no running report; no state takes a suspended one.
    const struct {
        // The last row's status, 40, lies beyond the statuses findCell searches (0 to 24), so it
        // also covers a number outside the table.
        int state, status;
    } rows[] = {{Step::IDLE, Status::STATE_RUNNING}, {Step::RUNNING, Status::STATE_SUSPENDED}, {Step::RUNNING, 40}};
    for (const auto& r : rows) {
        sqtest::StepOnMachines f({Status::STATE_RUNNING}, 960, "127.0.5.");
        f.st->state((Step::state_code)r.state);
        Recorder a;
        sqfsm::StepStateMachine m(a);
        // NONE is the answer for a pair without a cell; the machine keeps STATE_RUNNING and no
        // action is recorded.
        EXPECT_EQ(sqfsm::NONE, m.apply(f.rec, r.state, r.status, 0, 0));
        EXPECT_EQ(Status::STATE_RUNNING, f.st->statusAt(0)->state());
        EXPECT_TRUE(a.calls.empty()) << joined(a.calls);
    }
}
