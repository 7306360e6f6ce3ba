// The step state machine in-process: a daemon object without its main sequence, jobs made
// here, machine statuses fed through jobStatusCommand as the status handlers do.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/SqDaemon.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

namespace {

SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}

// A job of one step dispatched to `machines` machines, Pending; the returned record holds a
// reference of the test's.
struct Dispatched {
    SqJob* job = nullptr;
    ScheddStep* rec = nullptr;
    std::vector<BvMachine*> machines;

    Dispatched(int number, int machineCount, int kind = 0, int stepType = 0, int steps = 1) {
        SqDaemon* d = daemonObject();
        job = static_cast<SqJob*>(sqtest::makeJob(number, "nobody", steps));
        job->kind = kind;
        SqStep* st = static_cast<SqStep*>(job->firstStep());
        st->stepType = stepType;
        EXPECT_EQ(d->insertJob(job, 0), 0);
        rec = d->findStep(st->id(), "test");
        rec->Lock("test");
        EXPECT_EQ(startOrder(machineCount), 1);
        rec->UnLock("test");
    }
    // What the central manager's start order brings, and the daemon's answer to it
    // (markStepPending); the caller holds the step's lock.
    int startOrder(int machineCount) {
        SqStep* st = rec->step;
        st->dispatchTime = 1000;
        machines.clear();
        for (int i = 0; i < machineCount; i++) {
            std::string name = "127.0.1." + std::to_string(i + 1);
            auto* m = dynamic_cast<BvMachine*>(Machine::get_machine(name.c_str()));
            machines.push_back(m);
            st->addMachine(m, new Status(Status::STATE_IDLE));
        }
        rec->createMachineList();
        return daemonObject()->markStepPending(rec);
    }
    ~Dispatched() {
        rec->rel_stepRef("test");
        job->rel_ref("test");
    }
    SqStep* step() { return rec->step; }
    int state() { return step()->state(); }
    int stored(int i) { return step()->statusAt(i)->state(); }
    // A report from machine i, applied as the status handler applies it.
    void report(int i, int code) {
        rec->Lock("test");
        Status* s = step()->statusAt(i);
        if (SqDaemon::fsmCheck(state(), s->state(), code)) {
            s->state((Status::state_code)code);
            daemonObject()->jobStatusCommand(machines[i], rec);
        }
        rec->UnLock("test");
    }
};

}  // namespace

TEST(StateMachine, FsmCheckRefusesOnlyTheListedTriples) {
    EXPECT_EQ(SqDaemon::fsmCheck(21, 18, 4), 0);
    EXPECT_EQ(SqDaemon::fsmCheck(21, 18, 3), 0);
    EXPECT_EQ(SqDaemon::fsmCheck(21, 18, 18), 1);
    EXPECT_EQ(SqDaemon::fsmCheck(21, 4, 4), 1);
    EXPECT_EQ(SqDaemon::fsmCheck(3, 18, 4), 1);
}

TEST(StateMachine, PendingToStartingToRunningToCompleted) {
    SchedulerRegistrationManager& events = daemonObject()->schedulerRegistrations;
    int changes = events.raised(RmEvent::JOB_STATE_CHANGE);
    Dispatched d(101, 3);
    EXPECT_EQ(d.state(), Step::PENDING);
    for (int i = 0; i < 3; i++) EXPECT_EQ(d.stored(i), 1);
    d.report(0, 2);
    d.report(2, 2);
    EXPECT_EQ(d.state(), Step::PENDING);  // waits for every machine
    d.report(1, 2);
    EXPECT_EQ(d.state(), Step::STARTING);
    // A running report of the second machine does not make the step run; the first's does.
    d.report(1, 4);
    EXPECT_EQ(d.state(), Step::STARTING);
    d.report(0, 3);
    EXPECT_EQ(d.stored(0), 4);
    EXPECT_EQ(d.state(), Step::RUNNING);
    EXPECT_EQ(d.step()->dispatchCount, 1);
    d.report(0, 11);
    d.report(1, 11);
    EXPECT_EQ(d.state(), Step::RUNNING);  // the third machine has not ended
    d.report(2, 11);
    EXPECT_EQ(d.state(), Step::COMPLETED);
    // Starting, Running and Completed were published; nothing is registered, nothing kept.
    EXPECT_EQ(events.raised(RmEvent::JOB_STATE_CHANGE) - changes, 3);
    EXPECT_EQ(events.queued(), 0);
}

TEST(StateMachine, RunningReportInPendingStartsTheOthers) {
    Dispatched d(102, 3);
    d.report(1, 4);
    EXPECT_EQ(d.stored(0), 2);
    EXPECT_EQ(d.stored(1), 4);
    EXPECT_EQ(d.stored(2), 2);
    EXPECT_EQ(d.state(), Step::PENDING);
}

TEST(StateMachine, ApiJobRunsOnceEveryMachineIsSetUp) {
    Dispatched d(103, 2, 1);
    d.report(0, 2);
    EXPECT_EQ(d.state(), Step::PENDING);
    d.report(1, 2);
    EXPECT_EQ(d.state(), Step::RUNNING);
    // A vacated machine of an API job removes the step; the kill order, which the machine
    // no longer needs, marks it removed.
    d.report(1, 14);
    EXPECT_EQ(d.stored(1), 13);
    EXPECT_EQ(d.state(), Step::REMOVE_PENDING);
}

TEST(StateMachine, SecondRemovalCodeWhileRunningMarksTheMessages) {
    Dispatched d(104, 2);
    d.report(0, 2);
    d.report(1, 2);
    d.report(0, 4);
    ASSERT_EQ(d.state(), Step::RUNNING);
    d.report(0, 16);
    string m;
    d.step()->getMessages(m);
    EXPECT_NE(std::string(m.c_str()).find("Brevane"), std::string::npos);
    EXPECT_EQ(d.stored(0), 13);
    EXPECT_EQ(d.state(), Step::REMOVE_PENDING);  // the other machine is sent the kill order
}

TEST(StateMachine, ParallelStepWaitsInCompletePending) {
    Dispatched d(105, 3, 0, 1);
    for (int i = 0; i < 3; i++) d.report(i, 2);
    d.report(0, 4);
    d.report(1, 4);
    d.report(2, 4);
    ASSERT_EQ(d.state(), Step::RUNNING);
    d.report(0, 11);
    EXPECT_EQ(d.state(), Step::COMPLETE_PENDING);
    d.report(1, 11);
    EXPECT_EQ(d.state(), Step::COMPLETE_PENDING);
    d.report(2, 11);
    EXPECT_EQ(d.state(), Step::COMPLETED);
}

TEST(StateMachine, PreemptPendingIgnoresRunningAfterPreempted) {
    Dispatched d(106, 2);
    for (int i = 0; i < 2; i++) d.report(i, 2);
    d.report(0, 4);
    d.report(1, 4);
    d.rec->Lock("test");
    daemonObject()->requeueStep(d.rec, Step::PREEMPT_PENDING);
    d.rec->UnLock("test");
    d.report(0, 18);
    EXPECT_EQ(d.state(), Step::PREEMPT_PENDING);
    d.report(0, 4);  // refused by fsmCheck
    EXPECT_EQ(d.stored(0), 18);
    d.report(1, 18);
    EXPECT_EQ(d.state(), Step::PREEMPTED);
    // Back from preemption.
    d.report(0, 4);
    EXPECT_EQ(d.state(), Step::RESUME_PENDING);
    d.report(1, 4);
    EXPECT_EQ(d.state(), Step::RUNNING);
}

TEST(StateMachine, RequeueToTheSameStateKeepsTheCounts) {
    Dispatched d(107, 1);
    sq::StepCounts before = daemonObject()->counts();
    d.rec->Lock("test");
    daemonObject()->requeueStep(d.rec, d.state());
    d.rec->UnLock("test");
    sq::StepCounts after = daemonObject()->counts();
    for (int i = 0; i < sq::StepCounts::COUNT; i++) EXPECT_EQ(before.n[i], after.n[i]) << i;
}

TEST(StateMachine, DrainEndsWithTheLastActiveStep) {
    SqDaemon* dm = daemonObject();
    Dispatched d(108, 1);
    d.report(0, 2);
    d.report(0, 4);
    ASSERT_EQ(d.state(), Step::RUNNING);
    if (!dm->counts().idleForDrain()) {
        dm->schedulerState = 2;
        d.report(0, 11);
        ASSERT_EQ(d.state(), Step::COMPLETED);
        // Other tests' steps may still be active; the drain ends when none is.
        if (dm->counts().idleForDrain()) {
            EXPECT_EQ(dm->schedulerState.load(), 1);
        }
        dm->schedulerState = 0;
    }
}

TEST(StateMachine, RejectedStepGoesBackToIdleOnceItsMachinesAreClear) {
    Dispatched d(109, 2);
    d.report(0, 12);
    EXPECT_EQ(d.state(), Step::REJECT_PENDING);
    EXPECT_EQ(d.rec->rejectCount, 1);
    EXPECT_EQ(d.rec->rejectMachineIndex, 0);
    // The other machine still holds the step; when it is back to idle the step is Idle again.
    d.report(1, 15);
    EXPECT_EQ(d.state(), Step::IDLE);
    EXPECT_EQ(d.step()->machineCount(), 0);  // the dispatch is forgotten
    EXPECT_EQ(d.rec->rejectMachineIndex, 0);  // the rejecting machine is remembered
}

TEST(StateMachine, VacatedStepIsRequeuedOrRemovedByItsRestartFlag) {
    for (int restartable : {1, 0}) {
        Dispatched d(110 + restartable, 2);
        if (restartable) d.step()->stepVars()->flags |= 0x1;
        else d.step()->stepVars()->flags &= ~0x1;
        d.report(0, 2);
        d.report(1, 2);
        d.report(0, 4);
        ASSERT_EQ(d.state(), Step::RUNNING);
        d.report(0, 14);
        EXPECT_EQ(d.state(), Step::VACATE_PENDING);
        d.report(1, 14);
        if (restartable) {
            EXPECT_EQ(d.state(), Step::IDLE);
        } else {
            // A step that may not run again is removed.
            EXPECT_TRUE(d.state() == Step::REMOVE_PENDING || d.state() == Step::REMOVED) << d.state();
        }
    }
}

// A step that ran and is back in Idle (as a rejection or a lost machine leaves it) is started
// again by the next start order only when it may be (restart = yes); one that may not is
// ended instead.
TEST(StateMachine, AStepThatRanIsStartedAgainOnlyWhenItMayRestart) {
    for (int restartable : {1, 0}) {
        Dispatched d(112 + restartable, 1);
        if (restartable) d.step()->stepVars()->flags |= 0x1;
        else d.step()->stepVars()->flags &= ~0x1;
        d.report(0, 2);
        d.report(0, 4);
        ASSERT_EQ(d.state(), Step::RUNNING);
        ASSERT_EQ(d.step()->dispatchCount, 1);
        d.rec->Lock("test");
        daemonObject()->requeueStep(d.rec, Step::IDLE);
        int answer = d.startOrder(1);
        d.rec->UnLock("test");
        if (restartable) {
            EXPECT_EQ(answer, 1);
            EXPECT_EQ(d.state(), Step::PENDING);
        } else {
            EXPECT_EQ(answer, -1) << "a step with restart = no was dispatched again";
            EXPECT_NE(d.state(), Step::PENDING);
            EXPECT_NE(d.state(), Step::IDLE);
        }
    }
}

// A step counts towards its job's end once, however often it enters an end state: the first
// step of a job of two, completed and then set completed again, leaves the job waiting for
// its second step.
TEST(StateMachine, AStepEnteringItsEndStateAgainDoesNotEndItsJobEarly) {
    SqDaemon* dm = daemonObject();
    Dispatched d(114, 1, 0, 0, 2);
    d.report(0, 2);
    d.report(0, 4);
    d.report(0, 11);
    ASSERT_EQ(d.state(), Step::COMPLETED);
    ASSERT_EQ(d.rec->job->completedCount(), 1);
    d.rec->Lock("test");
    dm->requeueStep(d.rec, Step::COMPLETED);
    d.rec->UnLock("test");
    EXPECT_EQ(d.rec->job->completedCount(), 1);
    ScheddJob* j = dm->findJob(d.job->id());
    EXPECT_NE(j, nullptr) << "the job ended with its second step never run";
    if (j) j->rel_ref("test");
}

TEST(StateMachine, RejectLimitSparesStepsOfExternalSchedulers) {
    SqDaemon* dm = daemonObject();
    dm->maxRejects = 1;
    dm->actionAtMaxRejects = 0;  // cancel
    for (bool external : {false, true}) {
        Dispatched d(external ? 121 : 120, 2);
        if (external) d.job->schedulerId = "an.external.scheduler";
        d.report(0, 12);
        d.report(1, 15);
        if (external) {
            EXPECT_EQ(d.state(), Step::IDLE);
        } else {
            EXPECT_TRUE(d.state() == Step::REMOVE_PENDING || d.state() == Step::REMOVED) << d.state();
        }
    }
    dm->maxRejects = -1;
    dm->actionAtMaxRejects = 1;
}

TEST(StateMachine, RejectsBeforeAnyOrderCountTowardsTheLimit) {
    SqDaemon* dm = daemonObject();
    dm->maxRejects = 2;
    dm->actionAtMaxRejects = 0;  // cancel
    // A step the daemon refused itself (no machine heard of it) is counted for any scheduler.
    SqJob* job = static_cast<SqJob*>(sqtest::makeJob(122));
    job->schedulerId = "an.external.scheduler";
    ASSERT_EQ(dm->insertJob(job, 0), 0);
    ScheddStep* rec = dm->findStep(job->firstStep()->id(), "test");
    ASSERT_NE(rec, nullptr);
    rec->Lock("test");
    dm->scheddRejectStep(rec);
    EXPECT_EQ(rec->step->state(), Step::IDLE);
    EXPECT_EQ(rec->rejectCount, 1);
    dm->scheddRejectStep(rec);
    EXPECT_EQ(rec->step->state(), Step::REMOVED);
    rec->UnLock("test");
    rec->rel_stepRef("test");
    job->rel_ref("test");
    dm->maxRejects = -1;
    dm->actionAtMaxRejects = 1;
}

// Two jobs ending at once: the completion of each starts the job's termination on a thread of
// its own while the step's state change is still being made under the step's lock. The job is
// deleted (and its deletion published) only once that change is published too; otherwise the
// resource manager, seeing the deletion first, keeps a job whose step it still takes for
// running.
TEST(StateMachine, JobsAreDeletedOnlyAfterTheirLastStateChangeIsPublished) {
    SqDaemon* dm = daemonObject();
    Dispatched a(131, 1), b(132, 1);
    for (Dispatched* d : {&a, &b}) {
        d->report(0, 2);
        d->report(0, 4);
        ASSERT_EQ(d->state(), Step::RUNNING);
    }
    // A job leaves the tree and its deletion event is queued in one step, under the tree's lock.
    auto listed = [&](Dispatched& d) {
        ScheddJob* j = dm->findJob(d.job->id());
        if (j) j->rel_ref("test");
        return j != nullptr;
    };
    // Both completions are made as the status handler makes them, the step locks held.
    for (Dispatched* d : {&a, &b}) {
        d->rec->Lock("test");
        d->step()->statusAt(0)->state((Status::state_code)11);
        dm->jobStatusCommand(d->machines[0], d->rec);
        EXPECT_EQ(d->state(), Step::COMPLETED);
    }
    EXPECT_FALSE(brevtest::waitUntil([&] { return !listed(a) || !listed(b); }, 300ms));
    b.rec->UnLock("test");
    EXPECT_TRUE(brevtest::waitUntil([&] { return !listed(b); }));
    EXPECT_TRUE(listed(a));
    a.rec->UnLock("test");
    EXPECT_TRUE(brevtest::waitUntil([&] { return !listed(a); }));
}
