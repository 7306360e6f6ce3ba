/*
 * Stops a step in place and later lets it continue, on an order that comes as a direct command or
 * down the machine tree. Both routes call preempt() or unpreempt() under statusLock, then record
 * an accounting mark with the lock released, and vacate a step that cannot be resumed. preempt()
 * and unpreempt() decide whether the order applies, leave the work to stop() and resume(), and
 * queue a transaction for the starter. stop() leaves stopped, stopDeferred and windowsLeftEnabled
 * behind, which tell resume() what there is to undo.
 */
#include "startd/steps/StepPreempt.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <string>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "daemon/LocalMailer.h"
#include "startd/machine/ProcessTracking.h"
#include "startd/StartdServices.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "wire/BvStream.h"
#include "startd/machine/ProcessTable.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"

using namespace startd;


namespace {

// The machine's status codes at which a preempt or resume order is carried out: pending (the
// preemption waits for the starter's ready report), ready and running, and preempted (the
// step to be resumed).
bool preemptableCode(const Status* st) {
    if (!st) return false;
    int c = st->state();
    return c == Status::STATE_PENDING || st->isPreemptable() || c == Status::STATE_PREEMPTED;
}

// Reads localState rather than the status code, so a step whose code still says running is refused
// once its end has begun.
bool ending(const StartdStep* s) {
    int l = s->localState;
    return l == LS_VACATING || l == LS_TASKS_TERMINATED || l == LS_COMPLETED || l == LS_TERMINATING;
}

// The administrators' mail of a stop or resume that failed.
void stopResumeMail(StartdStep* step, bool stop, int rc) {
    std::string id = step->stepId();
    std::string host = step->svc().params.hostName;
    char first[1024];
    if (stop)
        snprintf(first, sizeof first,
                 "Step %s encountered an error during suspension on machine %s. Depending on the severity of this "
                 "error the step may fail to restart during resume.\n",
                 id.c_str(), host.c_str());
    else
        snprintf(first, sizeof first, "Step %s encountered an error during resume on machine %s.\n", id.c_str(),
                 host.c_str());
    dprintfx(D_JOB, "%s", first);
    dprintfx(D_JOB, stop ? "Reporting job suspension error to administrators.\n"
                        : "Reporting job resumption failure to administrators.\n");
    // Each address is followed by a space. With no cluster configuration or no administrators the
    // failure stays in the log alone.
    std::string to;
    if (BvConfig::this_cluster)
        for (const string& a : BvConfig::this_cluster->admins()) to += std::string(a.c_str()) + " ";
    if (to.empty()) return;
    LocalMailer mail;
    mail.initialize(string(to.c_str()), string(""), string("Brevane Problem\n"));
    mail.append_line("%s", first);
    if (rc == StartdStep::RC_PROCESSES)
        mail.append_line(stop ? "The process tracking kernel extension was unable to stop\nthe job step's processes.\n"
                              : "The process tracking kernel extension was unable to continue\nthe job step's "
                                "processes.\n");
    else if (rc == StartdStep::RC_WINDOWS)
        mail.append_line(stop ? "The job step's adapter windows could not be disabled.\n"
                              : "The job step's adapter windows could not be enabled.\n");
    mail.send();
}

}  // namespace

// Takes the cause from lastStopResult, so stop() must store its code before calling this;
// resumeErrorMail() relies on lastResumeResult in the same way.
void StartdStep::stopErrorMail() { stopResumeMail(this, true, lastStopResult); }

void StartdStep::resumeErrorMail() { stopResumeMail(this, false, lastResumeResult); }

namespace startd {

// Locks statusLock itself, and a std::mutex cannot be locked twice by one thread, so callers must
// have released it. The event stays in acctEvents as well, from where restoreAcctEvents() can put
// it back into the status's usage.
void recordAcctingEvent(StartdStep* step, const char* name) {
    std::lock_guard<std::mutex> g(step->statusLock);
    int now = (int)time(nullptr);
    step->acctEvents.push_back({1, name, now});
    dprintfx(D_JOB, "Accounting event %s recorded for step %s.\n", name, step->stepId().c_str());
    step->restoreAcctEvents();
}

void hierPreempt(StartdStep* step, int adapterPreemptable) {
    std::string id = step->stepId();
    // Stays false for a refused order and for the top of a parallel tree, so neither gets a
    // preempt_start mark here.
    bool ran = false;
    {
        std::lock_guard<std::mutex> g(step->statusLock);
        Status* st = step->machineStatus();
        if (!preemptableCode(st) || ending(step)) {
            dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                     id.c_str());
        } else if (step->stepType == Step::STEP_PARALLEL && step->job() && step->job()->kind == Job::JOB_BATCH &&
                   step->treeLevel <= 0 && step->childCount > 0) {
            // The top of a parallel batch step's tree: its children stop their parts; this
            // machine counts its own report in advance.
            step->verifyPending = 0;
            step->awaitedState = Status::STATE_NONE;
            // Taken while statusLock is held; code that needs both locks must keep this order, or
            // two threads could wait for each other.
            std::lock_guard<std::mutex> c(step->childrenStatusLock);
            step->statusReportCount += 1;
        } else {
            step->verifyPending = 0;
            step->awaitedState = Status::STATE_PREEMPTED;
            dprintfx(D_JOB | D_HIERARCHICAL, "H_PREEMPT_JOB: Received preempt order for step %s.\n", id.c_str());
            // Must be set before preempt(), which saves the flag and whose call to stop() decides
            // by it whether the adapter windows are given up.
            step->adapter_preemptable = adapterPreemptable ? 1 : 0;
            step->preempt();
            ran = true;
        }
    }
    if (ran) recordAcctingEvent(step, "preempt_start");
}

void hierResume(StartdStep* step) {
    std::string id = step->stepId();
    int failed;
    {
        std::lock_guard<std::mutex> g(step->statusLock);
        Status* st = step->machineStatus();
        if (!preemptableCode(st) || ending(step)) {
            dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption.\n",
                     id.c_str());
            // Leaves without a preempt_end mark and without vacating the step.
            return;
        }
        step->verifyPending = 0;
        step->awaitedState = Status::STATE_NONE;
        dprintfx(D_HIERARCHICAL, "H_RESUME_JOB: Received preempt order for step %s.\n", id.c_str());
        failed = step->unpreempt();
    }
    recordAcctingEvent(step, "preempt_end");
    if (failed) StartdJobControl::tableVacate(step, nullptr);
}

}  // namespace startd

// ---------------------------------------------------------------------------------------------
// The step's side

int StartdStep::suspend_job() {
    // One success out of two attempts is enough: a refusal followed by an accepted call sets
    // stopped and returns 0, while two refusals return -1 and leave stopped as it was.
    startd::ProcessTracking* t = svc().tracking;
    if (t && t->settings.on) {
        // The module may refuse with the step's state respected; then it is asked to ignore it.
        if (t->process_tracking_suspend_job(starterPid, 0) != 0 && t->process_tracking_suspend_job(starterPid, 1) != 0)
            return -1;
        stopped = 1;
        return 0;
    }
    // Without the module the step's processes are signalled; asked twice, as the module is.
    if (signalStepProcesses(*this, SIGSTOP) != 0 && signalStepProcesses(*this, SIGSTOP) != 0) return -1;
    stopped = 1;
    return 0;
}

// The step's processes continue: through the module when it tracks them, else by signal.
static int continueStepProcesses(StartdStep& step, startd::ProcessTracking* t) {
    // Makes the same test as suspend_job(), so processes are continued by the means that stopped
    // them, as long as the setting has not changed in between.
    if (t && t->settings.on) return t->process_tracking_resume_job(step.starterPid, 0);
    return signalStepProcesses(step, SIGCONT);
}

// Gives up the adapter windows first and suspends the processes second. A window failure does not
// end the work: if both parts fail, two mails are sent and RC_PROCESSES replaces RC_WINDOWS as the
// result.
int StartdStep::stop() {
    static const char* fn = "StartdStep::rc_stop_resume StartdStep::stop(int)";
    std::string id = stepId();
    lastStopResult = RC_OK;
    dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", starterPid, id.c_str());
    if (stopped) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n", fn, id.c_str());
        return RC_OK;
    }
    // A step that is ending or being checkpointed needs its processes running until that is done,
    // so for now it gives up its windows at most.
    bool deferred = localState == LS_TERMINATING || localState == LS_VACATING || wait_for_checkpoint(0);
    if (deferred)
        dprintfx(D_FULLDEBUG, "%s: Step %s is being terminated, process tracking state will not be changed.\n", fn,
                 id.c_str());
    else if (svc().tracking)
        svc().tracking->process_tracking_set_state(starterPid, startd::ProcessTracking::kStopped);
    // The step's adapter windows are disabled for the next time slice when it may lose them.
    if (adapter_preemptable && localTables.size() > 0) {
        dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", starterPid, id.c_str());
        if (disableWindows(fn) != 0) {
            lastStopResult = RC_WINDOWS;
            stopErrorMail();
        }
        // Set to 0 even when disabling failed, so that resume() enables the windows in either
        // case; 1 tells it that they were left alone.
        windowsLeftEnabled = 0;
    } else {
        windowsLeftEnabled = 1;
    }
    if (deferred) {
        dprintfx(D_FULLDEBUG,
                 "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time slice, "
                 "but this step will not be suspended until the checkpoint or termination is complete.\n",
                 fn, id.c_str());
        // The processes still run here. stopped lets a later resume() do its work, and
        // stopDeferred tells it that there are no suspended processes to continue.
        stopDeferred = 1;
        stopped = 1;
    } else if (suspend_job() != 0) {
        lastStopResult = RC_PROCESSES;
        stopErrorMail();
    }
    ignoreWallClock();
    ++stopCount;
    // Holds after a failed suspension too; otherwise resume() would return at its first test and
    // leave disabled windows as they are.
    stopped = 1;
    dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", starterPid, id.c_str());
    return lastStopResult;
}

// Carries out a suspension that stop() put off. On failure stopDeferred stays as it is, so after a
// deferred stop resume() still leaves the processes alone.
void StartdStep::stopStepProcesses() {
    if (suspend_job() == 0) stopDeferred = 0;
    else dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", "void StartdStep::stopStepProcesses()", stepId().c_str());
}

// Undoes stop() part by part and returns at the first failure. The flags change at the very end,
// so a call after a failure goes through the parts again.
int StartdStep::resume() {
    lastResumeResult = RC_OK;
    if (!stopped) return lastResumeResult;
    if (isTerminated()) return lastResumeResult = RC_TERMINATED;
    bool resumeProcesses = true;
    if (stopDeferred) {
        dprintfx(D_FULLDEBUG, "resume: Job is checkpointing; load windows but don't resume processes\n");
        resumeProcesses = false;
    }
    // A stop that was deferred did not change the tracking state, so there is nothing to set back.
    if (!stopDeferred && svc().tracking && svc().tracking->process_tracking_set_state(starterPid, 0x100) != 0) {
        lastResumeResult = RC_PROCESSES;
        resumeErrorMail();
        return lastResumeResult;
    }
    // True if stop() went through the disabling branch and there are tables to enable. The adapter
    // type then settles the order: type 32 gets its windows after the processes continue, other
    // types before, so at most one of the two blocks runs.
    bool windows = windowsLeftEnabled == 0 && localTables.size() > 0;
    if (windows && adapterType() != 32) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- Enabling Adapter Resources\n", starterPid, stepId().c_str());
        if (enableWindows("StartdStep::rc_stop_resume StartdStep::resume()") != 0) {
            lastResumeResult = RC_WINDOWS;
            resumeErrorMail();
            return lastResumeResult;
        }
    }
    if (resumeProcesses && continueStepProcesses(*this, svc().tracking) != 0) {
        lastResumeResult = RC_PROCESSES;
        resumeErrorMail();
        return lastResumeResult;
    }
    if (windows && adapterType() == 32) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start enabling windows\n", starterPid, stepId().c_str());
        if (enableWindows("StartdStep::rc_stop_resume StartdStep::resume()") != 0) {
            lastResumeResult = RC_WINDOWS;
            resumeErrorMail();
            return lastResumeResult;
        }
    }
    windowsLeftEnabled = 1;
    // A stop that never suspended the processes is over too: a later report of the starter
    // must not suspend a step that runs again.
    stopDeferred = 0;
    stopped = 0;
    monitorWallClock();
    dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", starterPid, stepId().c_str());
    return lastResumeResult;
}

void StartdStep::explainStopResumeRC(int rc) {
    std::string sid = stepId();
    switch (rc) {
        case RC_OK: dprintfx(D_ALWAYS, "Operation successful for step %s\n", sid.c_str()); break;
        case RC_WINDOWS:
            dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure managing adapter window(s).\n", sid.c_str());
            break;
        case RC_PROCESSES:
            dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure to change the processes' state.\n",
                     sid.c_str());
            break;
        case RC_TERMINATED: dprintfx(D_ALWAYS, "Step %s is terminated or is about to be.\n", sid.c_str()); break;
        default: dprintfx(D_ALWAYS, "Operation failed for step %s - reason unknown.\n", sid.c_str()); break;
    }
}

// Returns 0 when the step was stopped or the order was put off, and 1 when it was refused or
// stop() failed. The callers here hold statusLock around it.
int StartdStep::preempt() {
    std::string id = stepId();
    // Saved so that restoreFromFile() can give the flag back after a restart. A failed write is
    // logged and the order goes on.
    if (statusFile && statusFile->save(StatusFile::ADAPTER_PREEMPTABLE, (long long)adapter_preemptable) != 0)
        dprintfx(D_ALWAYS, "JOB_PREEMPT: %s can't write status file, errno = %d\n", id.c_str(), errno);
    Status* st = machineStatus();
    if (!preemptableCode(st) || ending(this)) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 id.c_str());
        return 1;
    }
    if (st->state() == Status::STATE_PENDING) {
        dprintfx(D_JOB, "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id.c_str());
        preemptPending = 1;
        // The starter's reports carry its own copy of the step: the order's flag is kept here.
        pendingPreemptable = adapter_preemptable;
        return 0;
    }
    int rc = stop();
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
    // The starter is told even if stop() failed; the caller learns of the failure from the return
    // value.
    StartdJobControl::queuePreempt(this, adapter_preemptable);
    return rc != RC_OK ? 1 : 0;
}

int StartdStep::unpreempt() {
    Status* st = machineStatus();
    if (!preemptableCode(st) || ending(this)) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 stepId().c_str());
        return 1;
    }
    // The order was still waiting for the starter's ready report, so clearing the flag withdraws
    // it: preempt() had stopped nothing and queued nothing.
    if (preemptPending) {
        preemptPending = 0;
        return 0;
    }
    int rc = resume();
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
    StartdJobControl::queueUnpreempt(this);
    // RC_TERMINATED counts as no failure, so callers do not vacate a step that resume() found
    // terminated.
    return rc == RC_WINDOWS || rc == RC_PROCESSES ? 1 : 0;
}

// Adds to the status's usage just the events it lacks, so it can be called repeatedly. It takes no
// lock itself; recordAcctingEvent() calls it with statusLock held.
void StartdStep::restoreAcctEvents() {
    if (acctEvents.empty()) return;
    Status* st = machineStatus();
    if (!st) return;
    DispatchUsage* du = st->dispatchUsage();
    if (!du) {
        st->dispatchUsage(new DispatchUsage());
        du = st->dispatchUsage();
    }
    // Each recorded event is there as often as it was recorded (the same mark may come twice
    // within one second).
    auto same = [](const EventUsage* u, const AcctEvent& e) {
        return u->code == e.code && u->time == e.time && std::string(u->name.c_str()) == e.name;
    };
    for (size_t i = 0; i < acctEvents.size(); ++i) {
        const AcctEvent& e = acctEvents[i];
        // wanted counts this event among entries 0 to i. For marks A, B, A within one second it is
        // 1, 1 and 2; if the usage holds A and B once each, update_event is called once, at i = 2.
        size_t wanted = 0, there = 0;
        for (size_t k = 0; k <= i; ++k)
            if (acctEvents[k].code == e.code && acctEvents[k].time == e.time && acctEvents[k].name == e.name) ++wanted;
        for (const EventUsage* u : du->events)
            if (same(u, e)) ++there;
        if (there < wanted) du->update_event(e.code, string(e.name.c_str()), e.time);
    }
}

// ---------------------------------------------------------------------------------------------
// Direct handlers

template <Trans N>
void PreemptCommand<N>::do_command() {
    const char* tag = N == Trans::JobPreempt ? "JOB_PREEMPT" : "JOB_RESUME";
    string w;
    if (!stream.route(w)) {
        dprintfx(D_ALWAYS, "%s: Cannot read step_id\n", tag);
        return;
    }
    std::string id(w.c_str());
    dprintfx(D_TRANSACTION, N == Trans::JobPreempt ? "@@@ JobPreempt stepid %s\n" : "@@@ JobResume stepid %s\n", id.c_str());
    if (!validStepId(id)) {
        dprintfx(D_ALWAYS, "%s: step identifier \"%s\" refused.\n", tag, id.c_str());
        return;
    }
    // An entry that was found must be given back with StarterTable::release on each way out, after
    // the last use of step.
    StartdStep* step = daemonServices().table.getEntry(id);
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, id.c_str());
        return;
    }
    if (!StartdJobControl::orderAllowed(daemonServices(), peer, step, id, 0)) {
        StarterTable::release(step, tag);
        return;
    }
    int failed;
    {
        // The block must end before recordAcctingEvent(), which locks the same mutex.
        std::lock_guard<std::mutex> g(step->statusLock);
        if (N == Trans::JobPreempt) {
            dprintfx(D_JOB, "JOB_PREEMPT: received preemption order for %s\n", id.c_str());
            failed = step->preempt();
        } else {
            dprintfx(D_JOB, "JOB_RESUME: received resume order for %s\n", id.c_str());
            failed = step->unpreempt();
        }
    }
    recordAcctingEvent(step, N == Trans::JobPreempt ? "preempt_start" : "preempt_end");
    // A resume that failed gives the step back; so does a preemption that failed on an
    // adapter of type 32, whose windows the step would otherwise keep.
    if (failed && (N == Trans::JobResume || step->adapterType() == 32)) StartdJobControl::tableVacate(step, nullptr);
    StarterTable::release(step, tag);
}
// The header only declares do_command(), so these two instantiations provide the bodies that other
// files link to.
template class PreemptCommand<Trans::JobPreempt>;
template class PreemptCommand<Trans::JobResume>;
