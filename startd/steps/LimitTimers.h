#pragma once
// The periodic work of the steps: the job CPU limit check and the accounting report on their
// interval timers (one combined timer when both intervals are the same), and the two
// checkpoint-limit queues, which enforce a checkpoint that overruns its time limit.
#include <functional>
#include <memory>

#include "core/TimeDelayQueue.h"
#include "startd/PollTimer.h"
#include "startd/TimerPlan.h"

class Job;
class StartdStep;

namespace startd {

// The three timers of the limit check and the accounting report.
class LimitTimers {
public:
    // `check` is the limit check of the table, `acct` the accounting report of every step.
    LimitTimers(std::function<void()> check, std::function<void()> acct);
    // The intervals of the plan: JobAcctLimitTimer alone when the two intervals are equal,
    // else AcctTimer and LimitTimer (an interval of 0 stops a timer).
    void apply(const TimerPlan& plan);
    void stop();
    int acctTimerMs() const { return acct_.interval(); }
    int limitTimerMs() const { return limit_.interval(); }
    int jobAcctLimitTimerMs() const { return jobAcctLimit_.interval(); }

private:
    std::function<void()> check_, acctAction_;
    PollTimer acct_, limit_, jobAcctLimit_;
};

// A queue of jobs by a checkpoint deadline of their first step. It wakes every second while
// it holds a job; an entry fires once, when its deadline has come.
class CkptLimitQueue : public TimeDelayQueue {
public:
    // The clock of the queue (seconds since the epoch); tests set it.
    using Clock = std::function<long()>;
    CkptLimitQueue(Compare cmp, int kind);
    ~CkptLimitQueue() override;
    int process(void* job) override;
    // Runs the due entries at once (the timer's action).
    void tick();
    void setClock(Clock c) { clock_ = std::move(c); }
    // Stops the queue's timer (the daemon's shutdown).
    void stop() { timer_.stop(); }

private:
    int kind_;
    Clock clock_;
    PollTimer timer_;
};

// The soft and the hard checkpoint time limit (kinds 5 and 4 of a breach).
class CkptSoftLimitQueue : public CkptLimitQueue {
public:
    CkptSoftLimitQueue();
    int get_timestamp(void* job) override;
};
class CkptHardLimitQueue : public CkptLimitQueue {
public:
    CkptHardLimitQueue();
    int get_timestamp(void* job) override;
};

// Order of two queued jobs: the earlier deadline of their first steps first, equal deadlines
// by step id.
int ckptSoftDateCompare(void* a, void* b);
int ckptHardDateCompare(void* a, void* b);

// The checkpoint interval queue: a step's next checkpoint time; at expiry the step's starter
// is ordered to checkpoint (StartdCkpt.cpp).
class CkptIntervalQueue : public CkptLimitQueue {
public:
    CkptIntervalQueue();
    int get_timestamp(void* job) override;
    int process(void* job) override;
};
int ckptIntervalCompare(void* a, void* b);

// The checkpoint deadlines of a step, armed when a checkpoint of it starts on its primary
// node and taken back when it ends or the step dies. The soft deadline is started only when
// the soft limit is below the hard one.
struct CkptLimitQueues {
    CkptSoftLimitQueue soft;
    CkptHardLimitQueue hard;
    CkptIntervalQueue interval;
    void startCkptTimers(StartdStep* step, long now);
    void stopCkptTimers(StartdStep* step);
    void stop() {
        soft.stop();
        hard.stop();
        interval.stop();
    }
};

}  // namespace startd
