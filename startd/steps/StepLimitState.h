#pragma once
// What a step record keeps of its limits, and the small rules of their values. The record
// holds it; the limit checks, the wall-clock watches and the checkpoint-limit queues
// (StepLimits.h, LimitTimers.h) work on it.
#include <sys/time.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "model/BvLimit.h"
#include "model/DispatchUsage.h"
#include "model/StepVars.h"
#include "thread/Event.h"
#include "thread/Timer.h"

namespace startd {

// Limit kinds of a breach, as the starter gets them with JobLimit (even hard, odd soft).
enum LimitKind {
    LK_CPU_HARD = 0,
    LK_CPU_SOFT = 1,
    LK_WALL_HARD = 2,
    LK_WALL_SOFT = 3,
    LK_CKPT_HARD = 4,
    LK_CKPT_SOFT = 5,
};

// Step flags of the job CPU limits: each is reported once in a step's life.
enum : int { SF_CPU_HARD_REPORTED = 0x40, SF_CPU_SOFT_REPORTED = 0x20 };

// A limit value is enforced when it is above 0 and below the largest 64-bit value (unlimited).
inline bool limitSet(long long v) { return v > 0 && v < LLONG_MAX; }

// A per-task limit for `tasks` tasks (unlimited and negative values stay; at most INT64_MAX).
inline long long limitsFactor(long long v, int tasks) {
    if (tasks == 1 || v == LLONG_MAX || v < 0) return v;
    if (tasks > 0 && v > LLONG_MAX / tasks) return LLONG_MAX;
    return v * tasks;
}

// The deadline (seconds since the epoch) of a time limit started at `now`. A negative limit,
// one beyond the 32-bit range of the deadlines, or a sum that overflows it never comes.
inline int limitDeadline(long now, long long limitSeconds) {
    if (limitSeconds < 0 || limitSeconds > INT_MAX) return INT_MAX;
    long long t = (long long)now + limitSeconds;
    return t >= INT_MAX ? INT_MAX : (int)t;
}

// The job CPU seconds of a usage record: user plus system seconds, one more when the two
// microsecond parts carry, plus the checkpoint user-time seconds.
inline int jobCpuSeconds(const rusage64& job, int ckptSeconds) {
    long long s = job.ru_utime_sec + job.ru_stime_sec;
    if (job.ru_utime_usec + job.ru_stime_usec > 999999) s += 1;
    return (int)(s + ckptSeconds);
}

// One wall-clock watch of a step: its timer, the event the timer posts, and what a suspended
// timer had left. Shared by the step and the watch thread, which touches nothing else.
struct WallClockWatch {
    int kind = LK_WALL_SOFT;
    std::string stepId;
    Timer timer;
    Event event;
    std::atomic<bool> ended{false};
    timeval left{0, 0};
    bool suspended = false;
};

// What a step keeps of its limits.
struct StepLimitState {
    std::mutex lock;  // the step's write lock for its limits and usage
    long long cpuHard = -1, cpuSoft = -1;  // job CPU limits of the whole step on this machine
    // The usage of the starter's children (all the step's processes) and the starter's own.
    rusage64 jobUsage, starterUsage;
    int ckptUserSeconds = 0;
    // The totals when the daemon last ended the step's processes (save_usage).
    bool usageSaved = false;
    rusage64 savedJobUsage, savedStarterUsage;
    std::shared_ptr<WallClockWatch> soft, hard;
    // Checkpoint deadlines (seconds since the epoch): the soft one 0 when none was started.
    int ckptSoftDeadline = 0;
    int ckptHardDeadline = INT_MAX;
    BvLimit ckptLimit{BV_LIMIT_CKPT_TIME};
};

// The step's job CPU limits on this machine from its step variables (none without them).
inline void initCpuLimits(StepLimitState& ls, const StepVars* sv) {
    if (!sv) return;
    // The per-task limit applies to the step's tasks on this machine together (one here).
    const int tasks = 1;
    ls.cpuSoft = limitsFactor(sv->jobCpuLimit.soft, tasks);
    ls.cpuHard = limitsFactor(sv->jobCpuLimit.hard, tasks);
}

// Ends the watch threads of a step (its destructor).
inline void endWallClockWatches(StepLimitState& ls) {
    for (auto* w : {&ls.soft, &ls.hard}) {
        if (!*w) continue;
        (*w)->ended = true;
        (*w)->event.do_post(1);
        w->reset();
    }
}

}  // namespace startd
