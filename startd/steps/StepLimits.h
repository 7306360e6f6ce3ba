#pragma once
// The limits of a step that the operating system does not enforce: the job CPU limit, which
// the daemon checks itself against the CPU time of every process under the step's starter;
// the wall-clock limits, whose expiry goes to the central manager (90) and whose enforcement
// it orders back (90); the checkpoint time limit, timed by the checkpoint-limit queues. Every
// breach goes through StartdStep::redline_cpu, which tells the step's starter (78). Also the
// handlers that read or stretch a step: the job query (31) and the wall-clock extension of
// the scheduler daemon (35).
#include <sys/time.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "model/BvLimit.h"
#include "model/DispatchUsage.h"
#include "startd/InboundStartd.h"
#include "startd/steps/StartdOutbound.h"
#include "thread/Event.h"
#include "thread/Timer.h"

class StartdStep;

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

// Scaling by the machine's speed factor: a time value (seconds or microseconds) times the
// factor, truncated, at most INT32_MAX; INT32_MAX and negative values stay. A usage record's
// user and system times are scaled part by part, with one carry of the microseconds.
long long limitsUnFactor(long long v, double factor);
void cpuscaleRusage(rusage64& r, double factor);
// The step's job CPU limits on this machine from its step variables.
void initCpuLimits(StartdStep& s);
// A per-task limit for `tasks` tasks (unlimited and negative values stay; at most INT64_MAX).
long long limitsFactor(long long v, int tasks);

// The job CPU seconds of a usage record: user plus system seconds, one more when the two
// microsecond parts carry, plus the checkpoint user-time seconds.
int jobCpuSeconds(const rusage64& job, int ckptSeconds);

// The deadline (seconds since the epoch) of a time limit started at `now`. A negative limit,
// one beyond the 32-bit range of the deadlines, or a sum that overflows it never comes.
int limitDeadline(long now, long long limitSeconds);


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

// The step's values that the run policy's expressions may name beside the machine's:
// JobNumber, StepNumber, JobCpuTime (seconds of CPU its processes used), StepRunTime
// (seconds since its starter was started), WallClockHardLimit and WallClockSoftLimit
// (seconds, -1 none). Names are matched without regard to case.
struct StepValues {
    double jobNumber = 0, stepNumber = 0, jobCpuTime = 0, runTime = 0, wallHard = -1, wallSoft = -1;
    bool lookup(const std::string& name, double& out) const;
};
StepValues stepValues(StartdStep& s, long now);

// Ends the watch threads of a step (its destructor).
void endWallClockWatches(StepLimitState& ls);

}  // namespace startd

// 78 to the step's starter: the kind and the limit breached; no reply is read.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
public:
    JobLimitOutboundTransaction(StartdStep* step, int kind, const BvLimit& lim);
    ~JobLimitOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

private:
    int kind_;
    BvLimit limit_;
    int retryCount_ = 0;
    int retryLimit_ = 3;
};

// 90 to the central manager: a wall-clock limit of a step ran out; one int answers it.
class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOutboundTransaction(int kind, const std::string& stepId);
    void do_command() override;

private:
    int kind_;
    std::string stepId_;
};

// 90 from the central manager: enforce a wall-clock limit; answered 1, or 0 for a step that
// is not here.
class StepLimitCommand : public InboundStartd {
public:
    StepLimitCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 35 from the step's scheduler daemon: stretch (or shorten) the step's wall-clock limits. No
// reply; from any other machine nothing changes.
class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
public:
    ExtendWallClockLimitsInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 31 from a job-query client: the jobs of the steps asked for, then the ending integer 9.
// Answered also while the daemon shuts down.
class QueryJobInboundTransaction : public InboundStartd {
public:
    QueryJobInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
};

// 50 from the central manager: it lost track of this machine's steps; every step that is
// ready is verified with its scheduler daemon. No fields, no reply.
class VerifyActiveInboundTransaction : public InboundStartd {
public:
    VerifyActiveInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// 85, 86: drain or resume single classes; taken only from this machine or the central manager.
template <Trans N>
class ClassCommand : public InboundStartd {
public:
    ClassCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
