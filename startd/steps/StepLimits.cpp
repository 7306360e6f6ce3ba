/*
 * Turns resource use and elapsed time into limit breaches and passes them to the step's starter or
 * its master. CPU time flows from the process table through calc_job_usage into each step's
 * limitState, where job_limit_check compares it with the limits. Wall-clock time runs on a timer
 * and a detached thread per limit; an expiry is reported to the central manager, and its order
 * comes back through StepLimitCommand. Both paths meet in redline_cpu, which must be entered with
 * limitState->lock held. The remaining handlers stretch wall-clock limits, answer job queries,
 * start a verification, vacate steps and drain or resume classes.
 */
#include "startd/steps/StepLimits.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <unistd.h>

#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "wire/Exchange.h"
#include "wire/StepMessages.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "startd/machine/KernelPaths.h"
#include "startd/steps/StartdCkpt.h"
#include "startd/Startd.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/StartdLog.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "thread/Thread.h"

using namespace startd;

namespace startd {

// With a factor of 1.5, 7 becomes 10 (10.5 truncated), and 2000000000 becomes INT_MAX because
// 3000000000 is beyond the range. INT_MAX and negative values pass through first, so a marker for
// "no limit" is not turned into an ordinary number.
long long limitsUnFactor(long long v, double factor) {
    if (v == INT_MAX || v < 0) return v;
    double p = (double)v * factor;
    return p > 2147483647.0 ? INT_MAX : (long long)p;
}

// Scales the seconds and microseconds separately and then carries. 10 s and 800000 us at factor
// 1.5 give 15 s and 1200000 us, which the carry turns into 16 s and 200000 us.
static void scaleTime(long long& sec, long long& usec, double factor) {
    sec = limitsUnFactor(sec, factor);
    usec = limitsUnFactor(usec, factor);
    if (usec > 1000000) {
        usec -= 1000000;
        sec += 1;
    }
}

void cpuscaleRusage(rusage64& r, double factor) {
    scaleTime(r.ru_utime_sec, r.ru_utime_usec, factor);
    scaleTime(r.ru_stime_sec, r.ru_stime_usec, factor);
}

}  // namespace startd



// ---------------------------------------------------------------------------------------------
// The step's job CPU limits

int StartdStep::jobLimits() {
    // Tells whether there is anything to check at all. The limits start at -1 and are filled in by
    // setupWallClock through initCpuLimits, so the answer is 0 before that.
    StepLimitState& ls = *limitState;
    return limitSet(ls.cpuHard) || limitSet(ls.cpuSoft) ? 1 : 0;
}

// Expects the caller to hold limitState->lock and the usage to be fresh from calc_job_usage. With
// soft 80 and hard 100, a reading of 90 reports only the soft limit, while a first reading of 120
// reports the hard one and then the soft one in the same call.
int StartdStep::job_limit_check() {
    StepLimitState& ls = *limitState;
    long long used = jobCpuSeconds(ls.jobUsage, ls.ckptUserSeconds);
    // This pair from the step variables is what the starter is sent; the comparison below uses the
    // machine-wide values in limitState.
    BvLimit lim = stepVars() ? stepVars()->jobCpuLimit : BvLimit(BV_LIMIT_JOB_CPU);
    if (!(stepFlags & SF_CPU_HARD_REPORTED) && limitSet(ls.cpuHard) && used >= ls.cpuHard) {
        // The flag is set before redline_cpu, because that call can drop limitState->lock for a
        // while and another check in that gap must not report the same limit again.
        stepFlags |= SF_CPU_HARD_REPORTED;
        redline_cpu(LK_CPU_HARD, "task cpu hard", ls.cpuHard, lim);
    }
    if ((stepFlags & SF_CPU_SOFT_REPORTED) || !limitSet(ls.cpuSoft) || used < ls.cpuSoft) return 0;
    stepFlags |= SF_CPU_SOFT_REPORTED;
    redline_cpu(LK_CPU_SOFT, "task cpu soft", ls.cpuSoft, lim);
    return 0;
}

// Keeps a copy of the totals as they stand at the breach. A later breach overwrites it, so the
// copy belongs to the latest one.
void StartdStep::save_usage() {
    limitState->savedJobUsage = limitState->jobUsage;
    limitState->savedStarterUsage = limitState->starterUsage;
    limitState->usageSaved = true;
}

// The common end of CPU and wall-clock breaches. The caller must hold limitState->lock and holds
// it again on return, but the lock is released in between when there is no starter, so values read
// from limitState before the call may be stale afterwards. The label and the limit value serve
// only the log; kind and lim are what the starter gets.
void StartdStep::redline_cpu(int kind, const char* label, long long limit, const BvLimit& lim) {
    dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", starterPid, label, limit);
    if (starterPid <= 0) {
        dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", stepId().c_str());
        // Without a starter there is nobody to send the breach to, so the step is marked removed
        // right here, unless it has already terminated or has no machine status.
        if (!isTerminated()) {
            if (Status* st = machineStatus()) st->state(Status::STATE_REMOVED);
        }
        // statusLock must not be taken while the limits lock is held, so the limits lock is given
        // up first. It is taken back before returning because the caller's lock_guard will unlock
        // it.
        limitState->lock.unlock();
        {
            std::lock_guard<std::mutex> g(statusLock);
            processStatus();
        }
        // The forced update is left out during shutdown.
        if (hasServices() && !svc().shuttingDown) svc().forceUpdate();
        limitState->lock.lock();
        return;
    }
    // Comes before the freeze flag and the message, so the saved totals are those that led to the
    // breach.
    save_usage();
    // After a hard CPU or wall-clock breach calc_job_usage skips the step, so its usage stays at
    // this reading. Soft breaches leave the measuring on.
    if (kind == LK_CPU_HARD || kind == LK_WALL_HARD) stepFlags |= SF_USAGE_FROZEN;
    // The soft checkpoint limit of an interactive parallel product step: the master that runs
    // the product's checkpoint program aborts it.
    if (startd::masterAbortsCkpt(this, kind)) {
        startd::sendCkptAbortToMaster(this);
        return;
    }
    // Only queues the message; JobLimitOutboundTransaction::do_command sends it later, so the
    // starter may not know of the breach yet when this returns.
    unixStreamQueue()->enQueue(new JobLimitOutboundTransaction(this, kind, lim), nullptr);
}

// Refreshes the usage of the steps that have a starter and are not frozen, in one walk of the
// process tree. Codes 1 and 2 also record a usage event under the given name; other codes only
// update the numbers. Returns -1 when the walk fails, and then no step's usage changes.
int StarterTable::calc_job_usage(int code, const char* name) {
    std::vector<StartdStep*> steps = snapshot();
    // The figures are copied here so that the events can be recorded after the process table's
    // lock is gone.
    struct Total {
        StartdStep* step;
        rusage64 starter, job;
    };
    std::vector<Total> totals;
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(processTable.lock);
        if (!processTable.walk_tree()) {
            dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
            rc = -1;
        }
        // After a failed walk the loop runs over an empty list, so execution still reaches the
        // release of the snapshot's references below.
        for (StartdStep* s : rc == 0 ? steps : std::vector<StartdStep*>{}) {
            if (s->starterPid <= 0 || (s->stepFlags & SF_USAGE_FROZEN)) continue;
            rusage64 job, starter;
            processTable.collect_job_usage(s->starterPid, starter, job);
            // Scaling comes before storing, so the CPU limits are compared with seconds already
            // adjusted to the machine's speed.
            cpuscaleRusage(job, services_.params.speed);
            cpuscaleRusage(starter, services_.params.speed);
            // Taken inside the process table's lock. Code that needs both must keep this order, or
            // two threads could wait for each other.
            std::lock_guard<std::mutex> l(s->limitState->lock);
            // A process that ended without being waited for takes its time with it: the
            // usage never goes back.
            if (jobCpuSeconds(job, 0) >= jobCpuSeconds(s->limitState->jobUsage, 0)) s->limitState->jobUsage = job;
            s->limitState->starterUsage = starter;
            // Uses the stored job usage, not the raw reading. If 500 s are stored and the walk now
            // finds 450 s, the event also says 500 s.
            totals.push_back({s, starter, s->limitState->jobUsage});
        }
    }
    // The event goes into the step's dispatch usage outside the process table's lock (the
    // statusLock comes first where the two meet).
    if (code == 1 || code == 2)
        for (Total& t : totals) {
            std::lock_guard<std::mutex> g(t.step->statusLock);
            t.step->recordUsageEvent(code, name ? name : "", t.starter, t.job);
        }
    // Every step of the snapshot is released, including those the loop skipped.
    for (StartdStep* s : steps) release(s, "StarterTable::calc_job_usage");
    return rc;
}

// Accounting's entry to the measurement, which does nothing with accounting off. The CPU limit
// check calls calc_job_usage directly and so does not depend on that setting.
void StarterTable::job_usage(int code, const char* name) {
    if (count() == 0 || !services_.params.poll.accountingOn) return;
    if (calc_job_usage(code, name) < 0) dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

int StarterTable::jobLimits() {
    std::lock_guard<std::mutex> g(lock_);
    for (StartdStep* s : steps_)
        if (s->jobLimits()) return 1;
    return 0;
}

// Refreshes the usage first and then judges it. The measurement is made even if no step has a CPU
// limit; only the check is skipped in that case.
void StarterTable::job_limit_check() {
    if (count() == 0) return;
    calc_job_usage();
    if (!jobLimits()) return;
    std::vector<StartdStep*> mine;
    {
        // The list lock covers only the collecting. The checks run after it is released, since
        // redline_cpu takes other locks and queues messages.
        std::lock_guard<std::mutex> g(lock_);
        for (StartdStep* s : steps_) {
            if (s->starterPid <= 0) continue;
            // The reference goes on the job when there is one and otherwise on the step itself;
            // release gives it back after the check.
            if (s->job()) s->job()->get_ref("StarterTable::job_limit_check");
            else s->get_ref("StarterTable::job_limit_check");
            mine.push_back(s);
        }
    }
    dprintfx(D_FULLDEBUG, "%s: job CPU limits of %d steps checked.\n", "StarterTable::job_limit_check", (int)mine.size());
    for (StartdStep* s : mine) {
        {
            // Must be this very lock, held by this thread, because redline_cpu may unlock and
            // relock it.
            std::lock_guard<std::mutex> l(s->limitState->lock);
            s->job_limit_check();
        }
        release(s, "StarterTable::job_limit_check");
    }
}

// ---------------------------------------------------------------------------------------------
// Wall clock

static void waitForWallClock(std::shared_ptr<WallClockWatch> w) {
    // Body of the watch thread. It works on the shared watch alone, and its own shared_ptr keeps
    // the timer and event alive after the step has let go of them. A wait result of 0 means the
    // timer ran out, while a positive one is the post from endWallClockWatches. After reporting an
    // expiry the thread waits again and leaves only once the watch is ended.
    const char* which = w->kind == LK_WALL_SOFT ? "soft" : "hard";
    dprintfx(D_FULLDEBUG, "%s: Waiting on %s limit\n", "StartdStep::waitForWallClock", which);
    while (!w->ended) {
        int r = w->event.wait();
        if (r > 0 || w->ended) break;
        w->event.clear();
        // Clearing the event can wipe out a post that arrived just before it. endWallClockWatches
        // sets ended before it posts, so this second look catches that case; without it the thread
        // could wait for a post that is already gone.
        if (w->ended) break;
        // A result other than 0 is no expiry, so nothing is reported and the wait starts over.
        if (r != 0) continue;
        // Expiry is only reported. The thread does not touch the step; enforcement waits for the
        // order that StepLimitCommand handles.
        auto* tx = new StepLimitOutboundTransaction(w->kind, w->stepId);
        if (BvNetProcess::theBvNetProcess) {
            BvNetProcess::theBvNetProcess->queueCollector(tx);
        } else {
            // With no net process to queue it, the transaction is let go through its reference
            // count.
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
        }
        dprintfx(D_SECURITY, "%s: %s exceeded for step %s\n", "StartdStep::waitForWallClock",
                 w->kind == LK_WALL_SOFT   ? "WALL_CLOCK_LIMIT_SOFT"
                 : w->kind == LK_WALL_HARD ? "WALL_CLOCK_LIMIT_HARD"
                                           : "Unknown",
                 w->stepId.c_str());
    }
    dprintfx(D_FULLDEBUG, "%s: %s timer for step %s is being deleted\n", "StartdStep::waitForWallClock", which,
             w->stepId.c_str());
    // The timer posts into this watch's event, so it is stopped before the thread gives up its
    // share of the watch.
    w->timer.cancel();
}

void StartdStep::setupWallClock() {
    // Done before the primary-node test, because CPU limits apply on each machine of the step,
    // while wall-clock watches run on the primary node only.
    initCpuLimits(*limitState, stepVars());
    if (!isPrimaryNode() || !stepVars()) return;
    StepLimitState& ls = *limitState;
    const BvLimit& wc = stepVars()->wallClockLimit;
    struct Arm {
        std::shared_ptr<WallClockWatch>& slot;
        long long limit;
        int kind;
        const char* trace;
    } arms[] = {{ls.soft, wc.soft, LK_WALL_SOFT, "getting  ref count on step for waitForWallClock \n"},
                {ls.hard, wc.hard, LK_WALL_HARD, "getting  ref count on step for wait for wallclock limit\n"}};
    for (Arm& a : arms) {
        // A limit beyond the 32-bit seconds of the deadlines is no limit.
        if (a.slot || a.limit < 0 || a.limit > INT_MAX) continue;
        // A slot that is already filled was skipped above, so a second call does not start a
        // second timer for the same limit.
        auto w = std::make_shared<WallClockWatch>();
        w->kind = a.kind;
        w->stepId = stepId();
        // The timer takes milliseconds: a limit of 3600 s becomes 3600000. The product is computed
        // in 64 bits, so the largest accepted limit, INT_MAX seconds, does not overflow.
        w->timer.enable(a.limit * 1000, w->event);
        dprintfx(D_JOB, "%s", a.trace);
        try {
            // The thread receives its own copy of the shared_ptr. It is detached, so nobody joins
            // it; endWallClockWatches stops it through the event.
            std::thread(waitForWallClock, w).detach();
        } catch (const std::system_error& e) {
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     "StartdStep::setupWallClock", 0, e.what());
            continue;
        }
        // Filled only once the thread exists. If the thread cannot be started the slot stays
        // empty, the other limit is still tried, and a later call may try this one again.
        a.slot = w;
    }
}

// Stops (suspend) or restarts one watch; the seconds used of its limit while it was running.
static int pauseWatch(WallClockWatch* w, long long limit, bool suspend, bool& wasRunning) {
    // Lets the caller tell "0 seconds used" from "nothing was changed", since both return 0.
    wasRunning = false;
    if (!w) return 0;
    if (suspend) {
        // A second suspend must not overwrite the time left that the first one stored.
        if (w->suspended) return 0;
        timeval left{0, 0};
        // Only a result of 3 counts as stopped; otherwise the watch is left marked as running.
        if (w->timer.suspend(left) != 3) return 0;
        w->left = left;
        w->suspended = true;
    } else {
        if (!w->suspended) return 0;
        timeval left = w->left;
        w->suspended = false;
        if (w->timer.resume(left) != 1) return 0;
    }
    wasRunning = true;
    // With a limit of 3600 s and 3000 s left, 600 s were used. Extending a stopped watch by 600 s
    // raises both numbers, to 4200 and 3600, so a resume still reports 600.
    return (int)limit - (int)w->left.tv_sec;
}

static int pauseWatches(StartdStep& s, bool suspend) {
    if (!s.isPrimaryNode() || !s.stepVars()) return 0;
    StepLimitState& ls = *s.limitState;
    const BvLimit& wc = s.stepVars()->wallClockLimit;
    bool softRan = false, hardRan = false;
    int soft = pauseWatch(ls.soft.get(), wc.soft, suspend, softRan);
    int hard = pauseWatch(ls.hard.get(), wc.hard, suspend, hardRan);
    // The hard watch's figure wins when that watch changed state; the soft one answers if only it
    // did, for example when the step has no hard limit.
    return hardRan ? hard : (softRan ? soft : 0);
}

// Stops both wall-clock watches and returns the seconds used so far; a repeated call finds them
// stopped and returns 0.
int StartdStep::ignoreWallClock() { return pauseWatches(*this, true); }
// Restarts what ignoreWallClock stopped, from the time left that was kept then.
int StartdStep::monitorWallClock() { return pauseWatches(*this, false); }

// incHard and incSoft only select which limits change, by being non-zero; incSec is the amount for
// both, and a negative one shortens. The caller holds limitState->lock.
void StartdStep::adjustWallClock(long long incSec, int incHard, int incSoft) {
    dprintfx(D_FULLDEBUG, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n", incSec,
             incHard, incSoft);
    if (!isPrimaryNode() || !stepVars()) return;
    StepLimitState& ls = *limitState;
    BvLimit& wc = stepVars()->wallClockLimit;
    struct One {
        int inc;
        long long& value;
        WallClockWatch* w;
        const char* what;
        const char* name;
    } ones[] = {{incHard, wc.hard, ls.hard.get(), "Hard", "_hard_wall_clock_timer"},
                {incSoft, wc.soft, ls.soft.get(), "Soft", "_soft_wall_clock_timer"}};
    for (One& o : ones) {
        if (o.inc == 0) continue;
        long long old = o.value;
        // The reference reaches into the step variables, so a later pauseWatch or StepLimitCommand
        // works with the new limit, even when there is no watch to move.
        o.value = (long long)(int)(old + incSec);
        dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", o.what, old, o.value);
        if (!o.w) continue;
        if (o.w->suspended) {
            // A stopped watch keeps its time left; the extension moves it.
            o.w->left.tv_sec += (time_t)incSec;
            dprintfx(D_FULLDEBUG, "%s prolonged by %lld sec.\n", o.name, incSec);
        } else if (o.w->timer.get_remaining_time() <= 0) {
            // The limit value has changed by now, but a timer that has run out is not started
            // again.
            dprintfx(D_FULLDEBUG, "%s is already expired.\n", o.name);
        } else {
            o.w->timer.adjust((int)incSec);
            dprintfx(D_FULLDEBUG, "%s prolonged by %lld sec.\n", o.name, incSec);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// 78 to the starter

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* step, int kind, const BvLimit& lim)
    : StartdOutboundTransaction(Trans::JobLimit, step), kind_(kind), limit_(lim.resource) {
    // The values are copied because the transaction waits in a queue, and the BvLimit passed in
    // may be a local of the caller that is gone by the time of sending.
    limit_.hard = lim.hard;
    limit_.soft = lim.soft;
    limit_.setLabels();
}

JobLimitOutboundTransaction::~JobLimitOutboundTransaction() = default;

void JobLimitOutboundTransaction::do_command() {
    static const char* fn = "virtual void JobLimitOutboundTransaction::do_command()";
    BvStream& s = *stream;
    s.setRouteWord(routeWord(BV_STARTD, BV_STARTER, Trans::JobLimit));
    // Stays 0 until the whole record is out, so an early return below counts as a failure. The
    // starter gets the kind first and then the limit.
    status = 0;
    if (!s.route(kind_)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", fn, errno);
        return;
    }
    if (!s.route(static_cast<Element&>(limit_))) {
        dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", fn, errno);
        return;
    }
    status = s.endofrecord(TRUE) ? 1 : 0;
}

// Allows three retries: the first three failures return REINIT_RETRY and the fourth gives up.
// During shutdown it gives up at once, without counting.
OutboundTransAction::_reinit_rc JobLimitOutboundTransaction::reInit(int) {
    if (step_->hasServices() && step_->svc().shuttingDown) return REINIT_GIVE_UP;
    ++retryCount_;
    dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retryCount_);
    return retryCount_ <= retryLimit_ ? REINIT_RETRY : REINIT_GIVE_UP;
}

// ---------------------------------------------------------------------------------------------
// 90 both ways

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int kind, const std::string& stepId)
    : OutboundTransAction(Trans::StepLimitCmd, BV_SOCK_STREAM), kind_(kind), stepId_(stepId) {
    senderKind = BV_STARTD;
    receiverKind = BV_NEGOTIATOR;
}

void StepLimitOutboundTransaction::do_command() {
    // The transaction may have no machine set; the text then stands in for the name in the log
    // lines.
    const char* to = machine ? machine->name().c_str() : "central manager";
    dprintfx(D_SECURITY, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", number,
             kind_ == LK_WALL_HARD ? "Hard Wall Clock" : "Soft Wall Clock", stepId_.c_str(), to);
    BvStream& s = *stream;
    status = 0;
    brev::wire::StepAnswer ack;
    switch (brev::wire::exchange(s, brev::wire::StepLimitNotice{string(stepId_.c_str()), kind_}, ack)) {
    case brev::wire::Exchanged::RequestNotSent:
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", to);
        return;
    case brev::wire::Exchanged::NoAnswer:
        dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", to);
        return;
    case brev::wire::Exchanged::Answered: break;
    }
    // Reached on any answer. The value in ack is not examined, so an answer of 0 also counts as
    // delivered.
    status = 1;
}

void StepLimitCommand::do_command() {
    brev::wire::StepLimitNotice n;
    stream.decode();
    // The fields are read one at a time so that the log can name the one that failed; a failure
    // here sends no acknowledgement.
    if (!stream.route(n.stepId)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    const string& id = n.stepId;
    dprintfx(D_TRANSACTION, "@@@ StepLimitCmd stepid %s\n", id.c_str());
    if (!stream.route(n.kind)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        status = 0;
        return;
    }
    const int type = n.kind;
    stream.skiprecord();
    const char* name = type == LK_WALL_HARD ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_JOB, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n", name,
             id.c_str());
    int ack = 0;
    StartdStep* step = daemonServices().table.getEntry(std::string(id.c_str()));
    if (!step) {
        dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.c_str());
    } else {
        BvLimit copy = step->stepVars() ? step->stepVars()->wallClockLimit : BvLimit(BV_LIMIT_WALL_CLOCK);
        // Any type other than LK_WALL_HARD is treated as the soft limit, here as well as in the
        // name above.
        long long value = type == LK_WALL_HARD ? copy.hard : copy.soft;
        {
            // redline_cpu needs this lock held. The state change for a hard limit comes after it,
            // so the breach has been handled before the step counts as terminated.
            std::lock_guard<std::mutex> l(step->limitState->lock);
            step->redline_cpu(type, name, value, copy);
            if (type == LK_WALL_HARD) step->change_state(LS_TASKS_TERMINATED);
        }
        ack = 1;
    }
    stream.encode();
    if (!brev::wire::StepAnswer{ack}.encode(stream) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
        status = 0;
    } else {
        status = 1;
    }
    StarterTable::release(step, "StepLimitCommand::do_command");
}

// ---------------------------------------------------------------------------------------------
// 35 from the step's scheduler daemon

void ExtendWallClockLimitsInboundTransaction::do_command() {
    brev::wire::WallClockExtension x;
    stream.decode();
    status = 0;
    if (!x.decode(stream)) {
        static const char* const what[] = {"step_id", "inc_sec", "inc_hard", "inc_soft"};
        // The count of fields routed picks the name of the one that failed: after 1 field the log
        // says inc_sec. The minimum keeps the index within the four names.
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read %s\n", what[std::min(x.fieldsRouted, 3)]);
        return;
    }
    const string& id = x.stepId;
    dprintfx(D_TRANSACTION, "@@@ ExtendWallClockLimits stepid %s\n", id.c_str());
    long long incSec = x.seconds;
    int incHard = x.hard, incSoft = x.soft;
    stream.skiprecord();
    // A well-formed order counts as handled from here on, even if the step is unknown or the
    // sender is refused.
    status = 1;
    std::string sid(id.c_str());
    StartdStep* step = daemonServices().table.getEntry(sid);
    if (!step) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", id.c_str());
        return;
    }
    // Only the step's own scheduler daemon stretches its limits.
    if (!StartdJobControl::orderAllowed(daemonServices(), peer, step, sid, 0)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: order for %s refused: not from the step's scheduler daemon.\n",
                 id.c_str());
    } else {
        dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", id.c_str());
        std::lock_guard<std::mutex> l(step->limitState->lock);
        step->adjustWallClock(incSec, incHard, incSoft);
    }
    StarterTable::release(step, "ExtendWallClockLimitsInboundTransaction");
}

// ---------------------------------------------------------------------------------------------
// 31 from a job-query client

static bool sendEnding(BvStream& s) {
    // The closing 9 goes out after the jobs, or alone when the query could not be read, so the
    // client can tell where the answer ends. The element is allocated here and deleted here.
    Element* nine = Element::allocate_int(9);
    bool ok = s.route(nine) && s.endofrecord(TRUE);
    delete nine;
    return ok;
}

void QueryJobInboundTransaction::do_command() {
    dprintfx(D_JOB, "Startd received QUERY JOB command.\n");
    dprintfx(D_TRANSACTION, "@@@ queryJobs\n");
    QueryParms* q = new QueryParms(0);
    q->get_ref("QueryJobInboundTransaction");
    Element* e = q;
    stream.decode();
    if (!Element::route_decode(stream, e)) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        stream.encode();
        status = sendEnding(stream) ? 1 : 0;
        if (!status) dprintfx(D_ALWAYS, " Cannot send ending integer indicator, errno=%d.\n", errno);
        q->rel_ref("QueryJobInboundTransaction");
        return;
    }
    stream.skiprecord();
    std::vector<StartdStep*> found;
    // Collects the steps first and answers afterwards. Ids that are not found are left out without
    // an error, an id given twice is answered twice, and other flag values yield only the ending
    // integer.
    if (q->flags == QueryParms::QUERY_STEPID) {
        for (int i = 0; i < q->stepIds().count(); ++i) {
            const string& id = q->stepIds()[i];
            dprintfx(D_JOB, "QUERY: Starting QUERY_STEPID.\n");
            dprintfx(D_JOB, "QUERY: Looking for stepid %s.\n", id.c_str());
            if (StartdStep* s = daemonServices().table.getEntry(std::string(id.c_str()))) {
                dprintfx(D_JOB, "QUERY: Found job %s.\n", id.c_str());
                found.push_back(s);
            }
        }
    } else if (q->flags == QueryParms::QUERY_PROCID) {
        for (int i = 0; i < q->procIds().count(); ++i) {
            dprintfx(D_JOB, "QUERY: Starting QUERY_PROCID.\n");
            const string& text = q->procIds()[i];
            char* end = nullptr;
            long pid = std::strtol(text.c_str(), &end, 10);
            // Accepts only a complete positive decimal number in int range: "4711" passes, while
            // "", "47x", "0" and "-5" are skipped.
            if (end == text.c_str() || *end || pid <= 0 || pid > INT_MAX) continue;
            dprintfx(D_JOB, "QUERY: Looking for pid %d.\n", (int)pid);
            if (StartdStep* s = daemon()->getStepFromPID((int)pid)) {
                dprintfx(D_JOB, "QUERY: Found job %s.\n", s->stepId().c_str());
                found.push_back(s);
            }
        }
    }
    q->rel_ref("QueryJobInboundTransaction");
    stream.encode();
    // The answer is encoded whole under the control and sent without it: a client that does
    // not read it holds only its own connection. A step may be asked for many times over:
    // beyond 64 MB the rest is written as it comes, for as long as the client reads or the
    // send time-out allows.
    stream.holdOutput(64u << 20);
    for (StartdStep* s : found) {
        if (!s->job()) continue;
        stream.setRouteWord(routeWord(BV_STARTD, BV_QUERY_CLIENT, Trans::Query));
        Element* j = s->job();
        stream.route(j);
        StarterTable::release(s, "QueryJobInboundTransaction");
    }
    status = sendEnding(stream) ? 1 : 0;
    if (!status) dprintfx(D_ALWAYS, "Cannot send ending integer indicator, errno=%d.\n", errno);
    // From here on no step is touched, since the jobs are already encoded in the held output; the
    // control can be let go while a slow client reads.
    WithoutControl free;
    if (!stream.sendHeld()) {
        dprintfx(D_ALWAYS, "QUERY: Cannot send the answer, errno=%d; connection closed.\n", errno);
        status = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// 50, and the vacate of every step

void VerifyActiveInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ VerifyStartdCmd\n");
    dprintfx(D_JOB, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(D_JOB, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    stream.skiprecord();
    daemonServices().table.verifySteps();
}

void StarterTable::vacateAll() {
    if (count() == 0) return;
    dprintfx(D_JOB, "Vacating all jobs\n");
    // Brings the usage up to date before the steps are told to leave.
    calc_job_usage();
    // Works on a snapshot with references, so a step that leaves the list during its vacate order
    // does not disturb the loop.
    for (StartdStep* s : snapshot()) {
        StartdJobControl::vacate_order(s, SIGTSTP, nullptr);
        release(s, "StarterTable::vacateAll");
    }
}

// ---------------------------------------------------------------------------------------------
// 85, 86

template <Trans N>
void ClassCommand<N>::do_command() {
    const bool drain = N == Trans::DrainClass;
    dprintfx(D_TRANSACTION, drain ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
    auto* np = static_cast<BvNetProcess*>(arg);
    // The central manager passes the administrator's class orders on; this machine's master
    // may give them itself.
    string local = BvConfig::localHostName();
    // Without a net process the central manager's name is unknown, and only this machine itself is
    // accepted.
    bool allowed = peerIsMachine(peer, local) || (np && peerIsMachine(peer, np->cmName()));
    CtlParms* p = new CtlParms();
    p->get_ref("ClassCommand");
    Element* e = p;
    stream.decode();
    // The parameters are read even from a sender that will be refused, so the record is consumed
    // in either case.
    if (!Element::route_decode(stream, e)) {
        dprintfx(D_ALWAYS, drain ? "Startd: Cannot receive drain class parameters, command not executed.\n"
                                 : "Startd: Cannot receive resume class parameters, command not executed.\n");
        p->rel_ref("ClassCommand");
        status = 0;
        return;
    }
    stream.skiprecord();
    // Means the order was read, not that it was carried out: a refused sender or an empty class
    // list also leaves 1.
    status = 1;
    if (!allowed) {
        dprintfx(D_ALWAYS, "%s from %s refused: only this machine or the central manager may send it.\n",
                 transaction_name(N), peer ? peer->name().c_str() : "an unknown machine");
    } else if (p->classNames.count() == 0) {
        dprintfx(D_ALWAYS, drain ? "Startd: No drain class list specified, command not executed.\n"
                                 : "Startd: No resume class list specified, command not executed.\n");
    } else {
        std::vector<std::string> names;
        for (int i = 0; i < p->classNames.count(); ++i) names.emplace_back(p->classNames[i].c_str());
        if (drain) daemon()->drain_class(names);
        else daemon()->resume_class(names);
    }
    p->rel_ref("ClassCommand");
}
// The template's body lives in this source file, so the two forms in use must be instantiated
// here; a third transaction number would fail to link without its own line.
template class ClassCommand<Trans::DrainClass>;
template class ClassCommand<Trans::ResumeClass>;
