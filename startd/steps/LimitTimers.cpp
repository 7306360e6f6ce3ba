/*
 * Runs periodic work of two kinds: the limit check and accounting report on interval timers, and
 * queues of jobs ordered by a checkpoint deadline. startCkptTimers writes the deadlines into the
 * step's limit state and then queues its job; comparators and get_timestamp read them back from
 * there, so a deadline must be set before the enqueue. While a queue holds a job its timer ticks,
 * and a due job reaches process, which takes it out and calls redline_cpu on its first step.
 */
#include "startd/steps/LimitTimers.h"

#include <cstring>
#include <ctime>

#include "model/Job.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepLimitState.h"

namespace startd {

LimitTimers::LimitTimers(std::function<void()> check, std::function<void()> acct)
    : check_(std::move(check)),
      acctAction_(std::move(acct)),
      acct_([this] { acctAction_(); }, false),
      limit_([this] { check_(); }, false),
      jobAcctLimit_(
          [this] {
              // The report carries the usage the check has just brought up to date.
              check_();
              acctAction_();
          },
          false) {}

// A non-zero combined interval turns the two single timers off, so check and report are not run
// twice: combinedMs 5000 gives acct_ and limit_ 0, while combinedMs 0 gives them acctMs and
// limitMs.
void LimitTimers::apply(const TimerPlan& p) {
    jobAcctLimit_.update_interval(p.combinedMs);
    acct_.update_interval(p.combinedMs ? 0 : p.acctMs);
    limit_.update_interval(p.combinedMs ? 0 : p.limitMs);
}

void LimitTimers::stop() {
    acct_.stop();
    limit_.stop();
    jobAcctLimit_.stop();
}

// ---------------------------------------------------------------------------------------------
// Checkpoint-limit queues

static StartdStep* firstStep(void* job) {
    Job* j = static_cast<Job*>(job);
    return j ? dynamic_cast<StartdStep*>(j->firstStep()) : nullptr;
}

static int compareBy(void* a, void* b, bool soft) {
    StartdStep* sa = firstStep(a);
    StartdStep* sb = firstStep(b);
    auto deadline = [soft](StartdStep* s) {
        // A job without a first step of the right type sorts behind the real deadlines.
        if (!s) return INT_MAX;
        return soft ? s->limitState->ckptSoftDeadline : s->limitState->ckptHardDeadline;
    };
    int da = deadline(sa), db = deadline(sb);
    if (da < db) return -1;
    if (da > db) return 1;
    int c = std::strcmp(sa ? sa->stepId().c_str() : "", sb ? sb->stepId().c_str() : "");
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

int ckptSoftDateCompare(void* a, void* b) { return compareBy(a, b, true); }
int ckptHardDateCompare(void* a, void* b) { return compareBy(a, b, false); }

CkptLimitQueue::CkptLimitQueue(Compare cmp, int kind)
    : TimeDelayQueue(cmp), kind_(kind), clock_([] { return (long)time(nullptr); }), timer_([this] { tick(); }, false) {
    // An interval of 0 stops the timer, so an empty queue causes no wake-ups.
    setArmHook([this] { timer_.update_interval(size() > 0 ? 1000 : 0); });
}

CkptLimitQueue::~CkptLimitQueue() {
    // The hook captures this and could start the timer again, so it goes before the timer is
    // stopped.
    setArmHook(nullptr);
    timer_.stop();
}

void CkptLimitQueue::tick() { IntervalAction(clock_()); }

int CkptLimitQueue::process(void* job) {
    StartdStep* step = firstStep(job);
    Job* j = static_cast<Job*>(job);
    // The reference keeps the job, and the step reached through it, alive after the dequeue.
    if (step && j) j->get_ref("CkptLimitQueue::process");
    else
        dprintfx(D_LOCKING, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 "CkptLimitQueue::process", __LINE__);
    // Taken out before the breach is handled, so the next tick does not fire the same entry again.
    dequeue(job);
    if (!step) return 0;
    BvLimit copy(step->limitState->ckptLimit.resource);
    copy.hard = step->limitState->ckptLimit.hard;
    copy.soft = step->limitState->ckptLimit.soft;
    // The value serves the log line only; the deadline was computed from the same seconds.
    long long value = (int)(kind_ == LK_CKPT_HARD ? copy.hard : copy.soft);
    {
        std::lock_guard<std::mutex> l(step->limitState->lock);
        step->redline_cpu(kind_, "CHECKPOINT TIME", value, copy);
    }
    j->rel_ref("CkptLimitQueue::process");
    return 0;
}

CkptSoftLimitQueue::CkptSoftLimitQueue() : CkptLimitQueue(ckptSoftDateCompare, LK_CKPT_SOFT) {}
CkptHardLimitQueue::CkptHardLimitQueue() : CkptLimitQueue(ckptHardDateCompare, LK_CKPT_HARD) {}

int CkptSoftLimitQueue::get_timestamp(void* job) {
    StartdStep* s = firstStep(job);
    return s ? s->limitState->ckptSoftDeadline : INT_MAX;
}

int CkptHardLimitQueue::get_timestamp(void* job) {
    StartdStep* s = firstStep(job);
    return s ? s->limitState->ckptHardDeadline : INT_MAX;
}

void CkptLimitQueues::startCkptTimers(StartdStep* step, long now) {
    if (!step || !step->job() || !step->isPrimaryNode()) return;
    StepLimitState& ls = *step->limitState;
    const BvLimit& lim = ls.ckptLimit;
    // Limits beyond the 32-bit seconds of the deadlines never come (limitDeadline).
    ls.ckptHardDeadline = limitDeadline(now, lim.hard);
    hard.enqueue(step->job());
    // Soft 300 with hard 600 arms both queues; 600 with 600 arms the hard one alone, and the soft
    // deadline of 0 then says that no soft timer runs.
    if (lim.soft < lim.hard) {
        ls.ckptSoftDeadline = limitDeadline(now, lim.soft);
        soft.enqueue(step->job());
    } else {
        ls.ckptSoftDeadline = 0;
    }
}

void CkptLimitQueues::stopCkptTimers(StartdStep* step) {
    if (!step || !step->job()) return;
    // Both removals come before the soft deadline is cleared, because the comparator orders queued
    // jobs by that field.
    hard.dequeue(step->job());
    soft.dequeue(step->job());
    step->limitState->ckptSoftDeadline = 0;
}

}  // namespace startd
