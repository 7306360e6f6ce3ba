// The rules of the step limits without a daemon: the job CPU seconds of a usage record, which
// values are limits, the deadlines of the time limits, the timers the settings run, the order
// and firing of the checkpoint-limit queues (clock set, no waiting), and the wall-clock
// watches of a step held and stretched.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "model/Job.h"
#include "startd/steps/LimitTimers.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepLimits.h"
#include "startd/TimerPlan.h"

using namespace startd;

TEST(LimitRules, JobCpuSecondsCarryTheMicroseconds) {
    struct Case {
        long long us, uus, ss, sus;
        int ckpt, want;
    } cases[] = {
        {9, 600000, 2, 500000, 0, 12},  // 9 + 2 + 1 carried
        {9, 400000, 2, 500000, 0, 11},  // 999999 or less does not carry
        {9, 500000, 2, 500000, 0, 12},  // exactly a million carries
        {0, 0, 0, 0, 3, 3},             // checkpoint user time counts
    };
    for (const Case& c : cases) {
        rusage64 r;
        r.ru_utime_sec = c.us;
        r.ru_utime_usec = c.uus;
        r.ru_stime_sec = c.ss;
        r.ru_stime_usec = c.sus;
        EXPECT_EQ(jobCpuSeconds(r, c.ckpt), c.want) << c.us << "." << c.uus << " + " << c.ss << "." << c.sus;
    }
}

// Usage counted at the machine's speed; limits given per task.
TEST(LimitRules, SpeedScalingAndPerTaskLimits) {
    struct Case {
        long long sec, usec;
        double f;
        long long wantSec, wantUsec;
    } cases[] = {
        {10, 500000, 2.0, 20, 1000000},  // exactly a million microseconds stays
        {10, 600000, 2.0, 21, 200000},   // carried once
        {3, 0, 0.5, 1, 0},               // truncated
        {2000000000, 0, 2.0, INT_MAX, 0},
    };
    for (const Case& c : cases) {
        rusage64 r;
        r.ru_utime_sec = c.sec;
        r.ru_utime_usec = c.usec;
        cpuscaleRusage(r, c.f);
        EXPECT_EQ(r.ru_utime_sec, c.wantSec) << c.sec << "." << c.usec << " x " << c.f;
        EXPECT_EQ(r.ru_utime_usec, c.wantUsec) << c.sec << "." << c.usec << " x " << c.f;
    }
    EXPECT_EQ(limitsUnFactor(-1, 2.0), -1);
    EXPECT_EQ(limitsUnFactor(INT_MAX, 0.5), INT_MAX);
    EXPECT_EQ(limitsFactor(100, 4), 400);
    EXPECT_EQ(limitsFactor(-1, 4), -1);
    EXPECT_EQ(limitsFactor(LLONG_MAX, 4), LLONG_MAX);
    EXPECT_EQ(limitsFactor(LLONG_MAX / 2, 4), LLONG_MAX);
}

TEST(LimitRules, OnlyValuesBetweenOneAndUnlimitedAreLimits) {
    for (long long v : {0LL, -1LL, -5LL, LLONG_MAX}) EXPECT_FALSE(limitSet(v)) << v;
    for (long long v : {1LL, 600LL, LLONG_MAX - 1}) EXPECT_TRUE(limitSet(v)) << v;
}

TEST(LimitRules, DeadlinesBeyondThirtyTwoBitsNeverCome) {
    const long now = 1700000000;
    EXPECT_EQ(limitDeadline(now, 100), now + 100);
    EXPECT_EQ(limitDeadline(now, 0), now);
    EXPECT_EQ(limitDeadline(now, -1), INT_MAX);
    EXPECT_EQ(limitDeadline(now, 4294967396LL), INT_MAX);  // not 100 s from now
    EXPECT_EQ(limitDeadline(now, INT_MAX), INT_MAX);        // the sum overflows
}

// Which of the three timers run, and how often, for the settings of the accounting and the
// limit policy.
TEST(LimitRules, TimersFollowTheAccountingAndLimitSettings) {
    struct Case {
        int acctQ, limitPolicy;
        bool acct;
        int acctMs, limitMs, combinedMs;
    } cases[] = {
        {300, 0, true, 300000, 120000, 0},  // limits at POLLS_PER_UPDATE polls
        {300, 600, true, 0, 0, 300000},     // lowered to the accounting interval: combined
        {300, 600, false, 0, 300000, 0},    // lowered even with accounting off
    };
    for (const Case& c : cases) {
        PollSettings s;
        s.pollingFrequency = 5;
        s.pollsPerUpdate = 24;
        s.jobAcctQPolicy = c.acctQ;
        s.jobLimitPolicy = c.limitPolicy;
        s.accountingOn = c.acct;
        LimitTimers t([] {}, [] {});
        t.apply(planTimers(s, 24));
        EXPECT_EQ(t.acctTimerMs(), c.acctMs) << c.acctQ << " " << c.limitPolicy << " " << c.acct;
        EXPECT_EQ(t.limitTimerMs(), c.limitMs) << c.acctQ << " " << c.limitPolicy << " " << c.acct;
        EXPECT_EQ(t.jobAcctLimitTimerMs(), c.combinedMs) << c.acctQ << " " << c.limitPolicy << " " << c.acct;
        t.stop();
    }
}

namespace {

// A job with one step of this machine, its checkpoint time limit set.
struct QueuedJob {
    Job* job = Job::createNew();
    StartdStep* step = new StartdStep();
    QueuedJob(int number, long long hard, long long soft) {
        job->get_ref("test");
        job->number = number;
        job->submitHost = "schedd1";
        job->scheddHost = "schedd1";
        job->addStep(step);
        step->number(0);
        step->limitState->ckptLimit.hard = hard;
        step->limitState->ckptLimit.soft = soft;
    }
    ~QueuedJob() { job->rel_ref("test"); }
};

// A hard queue that notes what it fires instead of enforcing it.
struct NotingHardQueue : CkptHardLimitQueue {
    std::vector<std::string> fired;
    int process(void* job) override {
        fired.push_back(static_cast<Job*>(job)->firstStep()->id().c_str());
        dequeue(job);
        return 0;
    }
};

}  // namespace

TEST(CkptLimitQueues, EqualDeadlinesFireInStepIdOrderAndOnce) {
    const long t = 1700000000;
    QueuedJob a(2, 100, -1), b(1, 100, -1), c(3, 50, -1);
    NotingHardQueue q;
    for (QueuedJob* j : {&a, &b, &c}) {
        j->step->limitState->ckptHardDeadline = limitDeadline(t, j->step->limitState->ckptLimit.hard);
        q.enqueue(j->job);
    }
    EXPECT_EQ(q.nextDeadline(), t + 50);
    EXPECT_EQ(q.IntervalAction(t + 49), 0);
    EXPECT_EQ(q.IntervalAction(t + 100), 3);
    EXPECT_EQ(q.fired, (std::vector<std::string>{"schedd1.3.0", "schedd1.1.0", "schedd1.2.0"}));
    EXPECT_EQ(q.IntervalAction(t + 200), 0);
    EXPECT_EQ(q.nextDeadline(), TimeDelayQueue::kNever);
}

// A checkpoint's deadlines: the soft one only below the hard one; negative and over-long
// limits never come; a checkpoint that ends leaves both queues.
TEST(CkptLimitQueues, StartAndStopOfACheckpoint) {
    const long t = 1700000000;
    CkptLimitQueues qs;
    QueuedJob both(1, 100, 50), softAbove(2, 100, 100), negative(3, -1, -5), huge(4, 4294967396LL, -1);
    for (QueuedJob* j : {&both, &softAbove, &negative, &huge}) qs.startCkptTimers(j->step, t);
    EXPECT_EQ(both.step->limitState->ckptHardDeadline, t + 100);
    EXPECT_EQ(both.step->limitState->ckptSoftDeadline, t + 50);
    EXPECT_TRUE(qs.soft.queued(both.job));
    EXPECT_FALSE(qs.soft.queued(softAbove.job));
    EXPECT_EQ(softAbove.step->limitState->ckptSoftDeadline, 0);
    EXPECT_EQ(negative.step->limitState->ckptHardDeadline, INT_MAX);
    EXPECT_EQ(huge.step->limitState->ckptHardDeadline, INT_MAX);
    qs.stopCkptTimers(both.job ? both.step : nullptr);
    EXPECT_FALSE(qs.hard.queued(both.job));
    EXPECT_FALSE(qs.soft.queued(both.job));
    // What is left is one deadline at t + 100 (softAbove's) and two that never come.
    EXPECT_EQ(qs.hard.nextDeadline(), t + 100);
    for (QueuedJob* j : {&softAbove, &negative, &huge}) qs.stopCkptTimers(j->step);
    EXPECT_EQ(qs.hard.size(), 0);
    qs.stop();
}

// The wall-clock watches of a step: none without limits, soft and hard timers with them; a
// stop holds both timers and the resume runs them again with what was left; 35's values
// stretch only the hard limit and its timer.
TEST(WallClockWatch, HoldAndStretch) {
    QueuedJob j(1, -1, -1);
    j.step->setupWallClock();
    EXPECT_FALSE(j.step->limitState->soft);
    EXPECT_FALSE(j.step->limitState->hard);

    QueuedJob w(2, -1, -1);
    w.step->stepVars()->wallClockLimit.hard = 600;
    w.step->stepVars()->wallClockLimit.soft = 500;
    w.step->setupWallClock();
    ASSERT_TRUE(w.step->limitState->soft && w.step->limitState->hard);
    Timer& hard = w.step->limitState->hard->timer;
    Timer& soft = w.step->limitState->soft->timer;
    EXPECT_GT(hard.get_remaining_time(), 590000);
    EXPECT_LE(soft.get_remaining_time(), 500000);

    EXPECT_GE(w.step->ignoreWallClock(), 0);
    EXPECT_FALSE(hard.armed());
    EXPECT_FALSE(soft.armed());
    EXPECT_EQ(w.step->ignoreWallClock(), 0);  // held already
    long long leftHard = w.step->limitState->hard->left.tv_sec;
    EXPECT_GE(leftHard, 598);

    w.step->adjustWallClock(300, 1, 0);  // stretched while held
    EXPECT_EQ(w.step->stepVars()->wallClockLimit.hard, 900);
    EXPECT_EQ(w.step->stepVars()->wallClockLimit.soft, 500);
    EXPECT_GE(w.step->monitorWallClock(), 0);
    EXPECT_TRUE(hard.armed());
    EXPECT_GT(hard.get_remaining_time(), (leftHard + 299) * 1000);
    EXPECT_LE(soft.get_remaining_time(), 500000);

    long long before = hard.get_remaining_time();
    w.step->adjustWallClock(-100, 1, 0);  // shortened while running
    EXPECT_EQ(w.step->stepVars()->wallClockLimit.hard, 800);
    EXPECT_LT(hard.get_remaining_time(), before - 99000);
}
