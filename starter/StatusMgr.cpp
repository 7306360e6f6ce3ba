/*
 * Tracks the state of a step and its task instances as its processes start and end, and queues
 * status reports for the execution daemon. Raw wait statuses come in through prologEnd, epilogEnd
 * and taskEnd, which decode them, add the usage to the status record and derive messages and
 * states. While the step is preempted, changeStepState parks new states in preemptedSaved until
 * the step is unpreempted or finished. The marks for owed epilogs are kept both in memory and in
 * the status file, where restore finds them. stepTerminated and the process-end handlers change
 * states without sending a report; sendStatusStartd or stepComplete does that separately.
 */
#include "starter/StatusMgr.h"

#include <sys/wait.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "daemon/StatusFile.h"
#include "core/Log.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "starter/Environment.h"
#include "starter/JobMgrBase.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"
#include "starter/StepAccess.h"

namespace {
const char* prog() { return dprintf_command(); }
const char* tiName(int s) { return TaskInstance::stateName(static_cast<TaskInstance::state_code>(s)); }
}  // namespace

StatusMgr::StatusMgr(Step* s, StatusFile* sf, JobMgrBase* mgr) : step(s), statusFile(sf), jobMgr(mgr) {}

const char* StatusMgr::sid() const { return jobMgr->link.stepId.c_str(); }

// Looked up on first use and then cached. The result can be null, for instance without a step, so
// callers test it before use.
Status* StatusMgr::statusRec() {
    if (!status && step) status = stepaccess::localStatus(step);
    return status;
}

// Without a step the list is empty. Each inner list gets a fresh null cursor, which makes its walk
// start at the first element again.
std::vector<TaskInstance*> StatusMgr::taskInstances() {
    std::vector<TaskInstance*> out;
    if (!step) return out;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes().next(nc); n; n = step->nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* ti = t->instances().next(ic); ti; ti = t->instances().next(ic)) out.push_back(ti);
        }
    }
    return out;
}

void StatusMgr::stepInitialization() {
    // The record gets its status file first, before the task states are set.
    if (Status* st = statusRec()) st->statusFile(statusFile);
    setTasksStatus(TaskInstance::TI_INITIAL);
}

// ---- status-file records -------------------------------------------------------------

void StatusMgr::prologProcessingStarted() { runEpilog(1); }
void StatusMgr::uePrologProcessingStarted() { runUeEpilog(1); }

// The mark goes to 1 when the prolog starts and back to 0 when the epilog has ended. Setting it
// before the prolog's outcome is known means an epilog is owed even if the prolog fails.
void StatusMgr::runEpilog(int value) {
    epilogOwed = value;
    stepaccess::saveInt(statusFile, stepaccess::REC_EPILOG_OWED, value);
}

void StatusMgr::runUeEpilog(int value) {
    ueEpilogOwed = value;
    stepaccess::saveInt(statusFile, stepaccess::REC_UE_EPILOG_OWED, value);
}

void StatusMgr::restore() {
    int value = 0;
    // A record that cannot be read leaves the member as it was; the local value is taken over only
    // on a return of 0.
    if (statusFile && statusFile->restore(stepaccess::REC_EPILOG_OWED, &value) == 0) epilogOwed = value;
    value = 0;
    if (statusFile && statusFile->restore(stepaccess::REC_UE_EPILOG_OWED, &value) == 0) ueEpilogOwed = value;
}

int StatusMgr::saveScheddHost(string* host) {
    return stepaccess::saveString(statusFile, stepaccess::REC_SCHEDD_HOST, *host);
}

// ---- step status ------------------------------------------------------------------------

void StatusMgr::changeStepState(Status::state_code code) {
    Status* st = statusRec();
    if (!st) return;
    // A preempted step keeps showing PREEMPTED and the new state is only remembered. Example: a
    // RUNNING step is preempted and then completes; the record stays PREEMPTED, preemptedSaved
    // becomes COMPLETED, and stepUnpreempt later puts that in place.
    if (st->state() == Status::STATE_PREEMPTED) {
        dprintfx(D_JOB, "%s Step is in preempted state. Previous status changed from %s to %s.\n", sid(),
                 Status::stateName(preemptedSaved), Status::stateName(code));
        preemptedSaved = code;
        return;
    }
    dprintfx(D_JOB, "%s Step status changed from %s to %s.\n", sid(), st->stateName(), Status::stateName(code));
    st->state(code);
}

void StatusMgr::stepSuspended() {
    Status* st = statusRec();
    // A second suspend must stop here, or suspendedFrom would become SUSPENDED and the state to
    // resume to would be lost.
    if (!st || st->state() == Status::STATE_SUSPENDED) return;
    suspendedFrom = st->state();
    st->state(Status::STATE_SUSPENDED);
}

void StatusMgr::stepResumed() {
    Status* st = statusRec();
    if (!st || st->state() != Status::STATE_SUSPENDED) return;
    st->state(suspendedFrom);
    // Messages collected up to now are dropped on resume, so anything worth keeping has to be set
    // after this call.
    st->clearMessages();
    dprintfx(D_JOB, "%s Step status changed from %s to %s.\n", sid(),
             Status::stateName(Status::STATE_SUSPENDED), Status::stateName(suspendedFrom));
}

void StatusMgr::stepPreempt() {
    Status* st = statusRec();
    // The guard protects preemptedSaved: a repeated preempt would store PREEMPTED as the state to
    // return to.
    if (!st || st->state() == Status::STATE_PREEMPTED) return;
    preemptedSaved = st->state();
    st->state(Status::STATE_PREEMPTED);
    sendStatusStartd();
}

void StatusMgr::stepUnpreempt() {
    Status* st = statusRec();
    if (!st || st->state() != Status::STATE_PREEMPTED) return;
    st->state(preemptedSaved);
    // A step that ended while preempted gets its final state back here, but no report is sent for
    // it from this place.
    if (!st->isTerminated()) sendStatusStartd();
}

void StatusMgr::stepTerminated(Status::state_code code) {
    // These two steps belong together. For a preempted step the first only stores the code in
    // preemptedSaved, and the second lifts it into the record. Example: PREEMPTED with RUNNING
    // saved, code REMOVED: saved becomes REMOVED, then the state does. In the other order RUNNING
    // would be restored first.
    changeStepState(code);
    Status* st = statusRec();
    if (st && st->state() == Status::STATE_PREEMPTED) st->state(preemptedSaved);
    TaskInstance::state_code ts = TaskInstance::TI_ENDED;
    switch (code) {
    case Status::STATE_REMOVED: ts = TaskInstance::TI_ENDED_REMOVED; break;
    case Status::STATE_REJECTED: ts = TaskInstance::TI_ENDED_REJECTED; break;
    case Status::STATE_BACK_TO_IDLE: ts = TaskInstance::TI_ENDED_VACATED; break;
    case Status::STATE_TERMINATED: ts = TaskInstance::TI_ENDED_TERMINATED; break;
    // Other codes, such as COMPLETED, leave the instances at plain TI_ENDED.
    default: break;
    }
    setTasksStatus(ts);
}

void StatusMgr::stepTerminated(string& message, Status::state_code code) {
    // The message is set after the state change; the log line is written even when there is no
    // status record to hold it.
    stepTerminated(code);
    if (Status* st = statusRec()) st->setMessage(message, Status::MSG_ERROR);
    dprintfx(D_ALWAYS, "%s %s\n", sid(), message.c_str());
}

bool StatusMgr::sendStatusStartd() {
    StarterStatusOutboundTransaction* tx = new StarterStatusOutboundTransaction(step, jobMgr);
    return jobMgr->link.enqueueToStartd(tx) == 1;
}

bool StatusMgr::setupComplete() {
    changeStepState(Status::STATE_READY);
    setTasksStatus(TaskInstance::TI_READY);
    Status* st = statusRec();
    // READY was only parked in preemptedSaved, so there is nothing to report yet; false here means
    // no delivery failed.
    if (st && st->state() == Status::STATE_PREEMPTED) return false;
    return sendStatusStartd();
}

void StatusMgr::stepComplete() {
    Status* st = statusRec();
    if (st) {
        // The starter's own usage and the parked state go into the record before the final report
        // is queued. The report is sent even without a record.
        stepaccess::setStarterRusage(st);
        if (st->state() == Status::STATE_PREEMPTED) st->state(preemptedSaved);
    }
    sendStatusStartd();
}

// ---- task instances ----------------------------------------------------------------------

void StatusMgr::changeTaskState(TaskInstance* ti, TaskInstance::state_code s) {
    // Logged before the assignment, because ti->stateName() must still give the old state.
    dprintfx(D_FULLDEBUG, "%s Task status changed from %s to %s (task id = %d).\n", sid(), ti->stateName(), tiName(s),
             ti->taskId);
    ti->state = s;
}

// Applies to every instance, including those that have already ended, whose end state is replaced.
void StatusMgr::setTasksStatus(TaskInstance::state_code s) {
    for (TaskInstance* ti : taskInstances()) {
        if (ti->state == s)
            dprintfx(D_FULLDEBUG, "%s Task status set to %s (task id = %d).\n", sid(), tiName(s), ti->taskId);
        else
            changeTaskState(ti, s);
    }
}

void StatusMgr::taskStarted(TaskInstance* ti) {
    // Counted up here and down in taskEnd; processStartupFailed reads the count to choose between
    // removal and rejection.
    ++runningTasks;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), runningTasks);
    changeTaskState(ti, TaskInstance::TI_STARTED);
    bool all = true;
    for (TaskInstance* t : taskInstances()) {
        if (t->state != TaskInstance::TI_STARTED) {
            all = false;
            dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n", sid(),
                     t->stateName(), t->taskId);
        }
    }
    // One instance in any state other than STARTED keeps the step at SOME_RUNNING. Example with
    // three instances: the first start gives SOME_RUNNING and a report, the second changes
    // nothing, the third gives RUNNING and a second report.
    Status::state_code code = all ? Status::STATE_RUNNING : Status::STATE_SOME_RUNNING;
    Status* st = statusRec();
    if (st && st->state() != code) {
        changeStepState(code);
        // The state is read again after the change: for a preempted step the new code was only
        // parked, and no report goes out.
        if (st->state() != Status::STATE_PREEMPTED) sendStatusStartd();
    }
}

void StatusMgr::masterRunning(TaskInstance* ti) {
    taskStarted(ti);
    int notify = stepaccess::notification(step);
    // Steps with a tracker get no start-up mail from here. With NOTIFY_ERROR the mail goes out
    // only if a set-up error was flagged.
    if (!stepaccess::hasTracker(step) &&
        (notify == StepVars::NOTIFY_ALWAYS || notify == StepVars::NOTIFY_START ||
         (notify == StepVars::NOTIFY_ERROR && setupErrorFlag)))
        jobMgr->sendStartupMail();
}

// ---- process ends ---------------------------------------------------------------------------

int StatusMgr::prologEnd(StarterProcess* p, Environment* env, bool user) {
    // A wait status holds the signal in its low 7 bits, the core-dump flag in 0x80 and the exit
    // code in the next 8 bits. Example: 0x0100 is exit code 1 without a signal; 0x008b is signal
    // 11 with a core dump.
    int ws = p->exitStatus();
    stepaccess::accumRusage(statusRec(), p->usage);
    dprintfx(D_ALWAYS,
             user ? "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n"
                  : "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n",
             sid(), ws & 0x7f, (ws & 0x80) ? 1 : 0, (ws >> 8) & 0xff);
    int& result = user ? uePrologResult : prologResult;
    Status* st = statusRec();
    // processStartupFailed has noted that the prolog did not start, so its status is not stored as
    // a result, and the step is removed.
    if (result == PROLOG_NOT_STARTED) {
        changeStepState(Status::STATE_REMOVED);
        return 0;
    }
    // Result and exit status are stored before the outcome is judged, so a failed prolog's status
    // reaches the environment and the status file too.
    result = PROLOG_ENDED;
    (user ? uePrologStatus : prologStatus) = ws;
    if (user)
        env->setUePrologExitStatus(ws, statusFile);
    else
        env->setPrologExitStatus(ws, statusFile);
    // The step ended while the prolog ran: its state and messages stay, and 0 is returned even for
    // a prolog that succeeded.
    if (st && st->isTerminated()) return 0;
    // 1 tells the caller that the prolog succeeded, which takes both no signal and exit code 0.
    if ((ws & 0x7f) == 0 && ((ws >> 8) & 0xff) == 0) return 1;
    string path = stepaccess::configValue(user ? "JOB_USER_PROLOG" : "JOB_PROLOG");
    string msg;
    if ((ws & 0x7f) == 0)
        dprintfToBuf(msg, D_ALWAYS, 19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n", prog(),
                     path.c_str(), (ws >> 8) & 0xff);
    else
        dprintfToBuf(msg, D_ALWAYS, 19, 9,
                     user ? "%s: The prolog program, %s, was terminated by a signal %d.\n"
                          : "%s: The prolog program, %s, terminated with a signal %d.\n",
                     prog(), path.c_str(), ws & 0x7f);
    if (st) st->setMessage(msg, Status::MSG_ERROR);
    changeStepState(Status::STATE_REMOVED);
    return 0;
}

int StatusMgr::prologComplete(StarterProcess* p, Environment* env) { return prologEnd(p, env, false); }
int StatusMgr::uePrologComplete(StarterProcess* p, Environment* env) { return prologEnd(p, env, true); }

// The owed mark is cleared first, whatever the epilog's outcome, so a failed epilog no longer
// counts as owed. A failure adds an error message but leaves the step's state alone.
void StatusMgr::epilogEnd(StarterProcess* p, bool user) {
    if (user)
        runUeEpilog(0);
    else
        runEpilog(0);
    int ws = p->exitStatus();
    dprintfx(D_ALWAYS,
             user ? "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n"
                  : "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n",
             sid(), ws & 0x7f, (ws & 0x80) ? 1 : 0, (ws >> 8) & 0xff);
    Status* st = statusRec();
    stepaccess::accumRusage(st, p->usage);
    string path = stepaccess::configValue(user ? "JOB_USER_EPILOG" : "JOB_EPILOG");
    string msg;
    if ((ws & 0x7f) == 0 && ((ws >> 8) & 0xff) != 0)
        dprintfToBuf(msg, D_ALWAYS, 19, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n", prog(),
                     path.c_str(), (ws >> 8) & 0xff);
    else if ((ws & 0x7f) != 0)
        dprintfToBuf(msg, D_ALWAYS, 19, 11, "%s: The epilog program, %s, terminated with a signal %d.\n", prog(),
                     path.c_str(), ws & 0x7f);
    if (!msg.empty() && st) st->setMessage(msg, Status::MSG_ERROR);
}

void StatusMgr::epilogComplete(StarterProcess* p) { epilogEnd(p, false); }
void StatusMgr::ueEpilogComplete(StarterProcess* p) { epilogEnd(p, true); }

// Takes a ready text instead of a process: no exit status is decoded and no usage added, and an
// empty text just clears the mark.
void StatusMgr::epilogComplete(string& message) {
    runEpilog(0);
    if (!message.empty())
        if (Status* st = statusRec()) st->setMessage(message, Status::MSG_ERROR);
}

void StatusMgr::ueEpilogComplete(string& message) {
    runUeEpilog(0);
    if (!message.empty())
        if (Status* st = statusRec()) st->setMessage(message, Status::MSG_ERROR);
}

void StatusMgr::taskEnd(TaskProcess* p, bool master) {
    --runningTasks;
    Status* st = statusRec();
    stepaccess::accumRusage(st, p->usage);
    int ws = p->exitStatus();
    int sig = ws & 0x7f;
    int code = (ws >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), sig, (ws & 0x80) ? 1 : 0,
             code);
    // Set ahead of the early return below, so the step gets the master's raw wait status even if
    // its instance was already marked as ended.
    if (master && st) st->exitStatus = ws;
    TaskInstance* ti = p->taskInstance;
    Status::state_code entry = st ? st->state() : Status::STATE_IDLE;
    // An instance already ended, for example by stepTerminated, keeps its state and adds no
    // message. The count and the usage above have been brought up to date by then.
    if (!ti || ti->isTerminated()) return;
    TaskInstance::state_code next = TaskInstance::TI_ENDED;
    string msg;
    int level = Status::MSG_INFO;
    if (sig == 0) {
        // The master's exit is reported even with code 0, another task's only with a nonzero code.
        if (code != 0 || master)
            dprintfToBuf(msg, D_ALWAYS, 19, 12, "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                         prog(), p->command.c_str(), code);
    } else if (sig == SIGKILL || sig == SIGUSR1) {
    } else if (sig == SIGXCPU) {
        // The flag is set by softLimitExceeded, which has already stored its own message. Without
        // it the limit is reported here and the task counts as plainly ended; with it the end
        // becomes a removal.
        if (!softLimitFlag) {
            long long soft = 0, hard = 0;
            stepaccess::cpuLimits(step, soft, hard);
            dprintfToBuf(msg, D_ALWAYS, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog(),
                         "cpu", soft, hard);
            dprintfx(D_ALWAYS, "%s Soft cpu limit exceeded. Soft limit %lld, Hard limit %lld\n", sid(), soft, hard);
            level = Status::MSG_ERROR;
        } else {
            next = TaskInstance::TI_ENDED_REMOVED;
        }
    } else if (sig == SIGXFSZ) {
        // Exceeding the file limit gives an error message, but next stays TI_ENDED, so a master
        // that ends this way still completes the step.
        long long soft = 0, hard = 0;
        stepaccess::fileLimits(step, soft, hard);
        dprintfToBuf(msg, D_ALWAYS, 19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", prog(),
                     "file", soft, hard);
        dprintfx(D_ALWAYS, "%s Soft file limit exceeded. Soft limit %lld, Hard limit %lld\n", sid(), soft, hard);
        level = Status::MSG_ERROR;
    } else {
        dprintfToBuf(msg, D_ALWAYS, 19, 13, "%s: The program, %s, terminated with a signal %d.\n", prog(),
                     p->command.c_str(), sig);
        level = Status::MSG_ERROR;
    }
    // The second half lets an empty text through for a non-master task that exits with 0. An end
    // by SIGKILL or SIGUSR1 leaves the text empty and sets no message.
    if (st && (!msg.empty() || (sig == 0 && !master))) st->setMessage(msg, (Status::msg_level_code)level);
    if (master) {
        ti->state = next;
        Status::state_code code2 =
            next == TaskInstance::TI_ENDED_REMOVED ? Status::STATE_REMOVED : Status::STATE_COMPLETED;
        // The master's end decides the step's state, unless the step has already ended. Through
        // changeStepState, a preempted step has it parked instead.
        if (st && !st->isTerminated() && code2 != entry) changeStepState(code2);
    } else {
        changeTaskState(ti, next);
    }
}

void StatusMgr::taskCompleted(TaskProcess* p) { taskEnd(p, false); }
void StatusMgr::masterTaskCompleted(TaskProcess* p) { taskEnd(p, true); }

// Returns the state the step should take but does not set it; that is left to the caller.
Status::state_code StatusMgr::processStartupFailed(StarterProcess* p, string& message) {
    switch (p->kind) {
    case StarterProcess::PROLOG:
        // prologEnd looks for this value and then removes the step without recording an exit
        // status.
        prologResult = PROLOG_NOT_STARTED;
        return Status::STATE_REJECTED;
    case StarterProcess::UE_PROLOG:
        uePrologResult = PROLOG_NOT_STARTED;
        return Status::STATE_REJECTED;
    case StarterProcess::MASTER_TASK:
    case StarterProcess::TASK: {
        TaskInstance* ti = static_cast<TaskProcess*>(p)->taskInstance;
        // With more than one task counted as started the step is removed, otherwise rejected.
        // Example: a count of 2 gives REMOVED, a count of 0 or 1 gives REJECTED.
        if (runningTasks > 1) {
            if (ti) ti->state = TaskInstance::TI_ENDED_REMOVED;
            return Status::STATE_REMOVED;
        }
        if (ti) ti->state = TaskInstance::TI_ENDED_REJECTED;
        return Status::STATE_REJECTED;
    }
    case StarterProcess::EPILOG:
    case StarterProcess::UE_EPILOG:
        // An epilog that cannot start does not spoil the step's result: the error is kept as a
        // message and the answer is COMPLETED.
        if (Status* st = statusRec()) st->setMessage(message, Status::MSG_ERROR);
        dprintfx(D_ALWAYS, "%s %s\n", sid(), message.c_str());
        return Status::STATE_COMPLETED;
    default:
        return Status::STATE_REJECTED;
    }
}

void StatusMgr::softLimitExceeded(string& message, int active) {
    // Makes a later SIGXCPU end count as a removal in taskEnd. With active at 0 or below, the
    // message is stored and logged but the flag stays as it is.
    if (active > 0) softLimitFlag = 1;
    if (Status* st = statusRec()) st->setMessage(message, Status::MSG_ERROR);
    dprintfx(D_ALWAYS, "%s %s\n", sid(), message.c_str());
}
