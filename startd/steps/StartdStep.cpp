#include "startd/steps/StartdStep.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "config/BvConfig.h"
#include "core/UserCache.h"
#include "model/FieldTable.h"
#include "model/Machine.h"
#include "daemon/MachineQueue.h"
#include "startd/steps/ExecuteDir.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/StartdLog.h"
#include "startd/steps/StarterProcess.h"
#include "startd/steps/StepHooks.h"
#include "startd/steps/StepLimitState.h"
#include "startd/steps/StepLimits.h"
#include "startd/steps/StepRules.h"

using namespace startd;

// A step found in the table comes with a reference on its job.
static void releaseFound(StartdStep* s, const char* label) {
    if (s->job()) s->job()->rel_ref(label);
    else s->rel_ref(label);
}

StartdStep::StartdStep(const StartdServices* services)
    : limitState(std::make_unique<StepLimitState>()), services_(services) {
    // The daemon's steps answer fetch and decode as every step does: their values are written
    // from their members, their fields read by the step's table.
    static const bool keeps =
        (Step::fields().keepsFetchOf<StartdStep>(), Step::fields().keepsDecodeOf<StartdStep>(), true);
    (void)keeps;
}

void StartdStep::bindServices(const StartdServices& services) { services_ = &services; }

StepTable& StartdStep::table() const { return *services_->steps; }

StartdStep::~StartdStep() {
    endWallClockWatches(*limitState);
    if (queue_) queue_->rel_ref("StartdStep::~StartdStep");
}

Step* StartdStep::createStartdStep() { return new StartdStep(); }

Status* StartdStep::machineStatus() const {
    Status* s = findStatus(BvConfig::localHostName());
    if (!s && services_) s = findStatus(string(services_->params.hostName.c_str()));
    return s;
}

int StartdStep::initialize() {
    if (!validStepId(stepId())) {
        dprintfx(D_ALWAYS, "JOB_START: Step identifier \"%s\" cannot name a file; the order is refused.\n",
                 stepId().c_str());
        return 0;
    }
    if (!machineStatus()) return 0;
    statusFile = std::make_unique<StepStatusFile>(svc().params.executeDir, stepId());
    return 1;
}

bool StartdStep::isTerminated() const {
    Status* s = machineStatus();
    return s ? s->isTerminated() : true;
}

bool StartdStep::alreadyTerminated() const {
    StepStatusFile old(svc().terminatedDir, stepId());
    if (old.restore() != 0) return false;
    return old.number(StepStatusFile::DISPATCH_TIME, -1) == dispatchTime;
}

int StartdStep::accept_start_job_request() {
    std::string id = stepId();
    StepTable& tbl = table();
    int rc = statusFile->create();
    struct stat there;
    if (rc == 1 && lstat(statusFile->fileName().c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
        !StatusFile::trusted(there)) {
        // Another user's file (the execute directory may be one every user writes in), or one
        // others may write, is no step of this daemon's: it goes, as its owner, and the step's
        // own file is made.
        dprintfx(D_ALWAYS, "The status file %s of step %s is not trusted (owner uid %d, mode %o); it is removed.\n",
                 statusFile->fileName().c_str(), id.c_str(), (int)there.st_uid, (unsigned)(there.st_mode & 07777));
        cleanup_file(statusFile->fileName().c_str(), there.st_uid);
        rc = statusFile->create();
    }
    if (rc == 1) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id.c_str(),
                 timeText(dispatchTime).c_str());
        StartdStep* found = tbl.getEntry(id);
        int otherTime;
        if (found) {
            otherTime = found->dispatchTime;
            releaseFound(found, "accept_start_job_request");
        } else {
            dprintfx(D_ALWAYS,
                     "Unable to find already active step %s in starter table, attempting to reconstruct from status file.\n",
                     id.c_str());
            StepStatusFile old(svc().params.executeDir, id);
            if (old.restore() != 0) return -1;
            otherTime = (int)old.number(StepStatusFile::DISPATCH_TIME, -1);
        }
        dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id.c_str(), timeText(otherTime).c_str());
        if (otherTime == dispatchTime) {
            dprintfx(D_ALWAYS, "Dispatch times for new request and already active step match, start order is ignored.\n");
            return 2;
        }
        dprintfx(D_ALWAYS, "Dispatch times for new request and already active step DO NOT match, start order is rejected.\n");
        return -1;
    }
    Status* st = machineStatus();
    if (rc == 2 || saveToFile() == 2 || !st || st->state(Status::STATE_PENDING) == 2 ||
        statusFile->save(StepStatusFile::STATE, 1) != 0) {
        // The failed write's errno, before the removal of the step's files sets its own.
        int err = errno;
        delete_files();
        dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id.c_str(), err);
        svc().ioError();
        return 0;
    }
    if (alreadyTerminated()) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
                 id.c_str(), timeText(dispatchTime).c_str());
        delete_files();
        return 2;
    }
    deleteStatusFiles(svc().terminatedDir, id);
    return 1;
}

int StartdStep::saveToFile() {
    // The records of the accepted step go to the file with one write.
    return statusFile->core()->saveAtOnce([this] { return saveRecords(); });
}

int StartdStep::saveRecords() {
    StepStatusFile& f = *statusFile;
    // What the step took from its job when it was accepted.
    if (stepVars()) className = stepVars()->className.c_str();
    if (job()) ownerUid = job()->uid;
    initCpuLimits(*limitState, stepVars());
    StepLimitState& ls = *limitState;
    auto failed = [](int r) { return r == StatusFile::IO_ERROR; };
    if (failed(f.save(StatusFile::CLASS_NAME, className)) ||
        failed(f.save(StatusFile::SCHEDD_HOST, std::string(job() ? job()->scheddHost.c_str() : ""))) ||
        failed(f.save(StatusFile::PARENT_NODE, std::string(parentName.c_str()))) ||
        failed(f.save(StatusFile::CHILDREN_COUNT, childCount)) || failed(f.save(StatusFile::TREE_LEVEL, treeLevel)) ||
        failed(f.save(StatusFile::OWNER_UID, ownerUid)) || failed(f.save(StatusFile::TASK_CPU_SOFT_LIMIT, ls.cpuSoft)) ||
        failed(f.save(StatusFile::TASK_CPU_HARD_LIMIT, ls.cpuHard)) ||
        failed(f.save(StatusFile::INITIATOR_COUNT, initiators)) || failed(f.save(StatusFile::JOB_KEY, jobKey)))
        return StatusFile::IO_ERROR;
    f.save(StatusFile::DISPATCH_TIME, dispatchTime);
    f.save(StatusFile::PRIMARY_NODE, isPrimaryNode() ? 1 : 0);
    f.save(StatusFile::HIER_STATUS, hierStatus);
    f.save(StatusFile::ENFORCE_WALLCLOCK, startdEnforceWallClock());
    if (failed(f.save(StatusFile::ADAPTER_PREEMPTABLE, adapter_preemptable))) return StatusFile::IO_ERROR;
    std::string children;
    for (const string& c : allChildrenList) children += std::string(c.c_str()) + " ";
    dprintfx(D_JOB, "The child list stored is %s.\n", children.c_str());
    return f.save(StatusFile::CHILDREN, children);
}

void StartdStep::change_state(int s) {
    localState = s;
    stateTime = (int)time(nullptr);
}

void StartdStep::kill_starter(int sig) {
    if (starterPid <= 0 || starterPid == endedStarterPid) return;
    kill(starterPid, sig);
    dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", sig, starterPid);
}

const char* StartdStep::starterUnixPath() {
    if (starterPath_.empty()) starterPath_ = string(startd::starterUnixPath(svc().params.commDir, starterPid).c_str());
    return starterPath_.c_str();
}

MachineQueue* StartdStep::unixStreamQueue() {
    if (!queue_) queue_ = new MachineStreamQueue(starterUnixPath());
    return queue_;
}

// ---------------------------------------------------------------------------------------------
// Status from the starter

void StartdStep::receive_status() {
    Status* st = machineStatus();
    if (!st) return;
    if (statusFile) statusFile->save(StepStatusFile::STATE, (long long)st->state());
    restoreAcctEvents();
    // A preempted step frees its starters for other steps until it leaves that status.
    int code = st->state();
    if (code == Status::STATE_PREEMPTED && lastReportedCode != Status::STATE_PREEMPTED) table().preemptEntry(this);
    else if (code != Status::STATE_PREEMPTED && lastReportedCode == Status::STATE_PREEMPTED) table().unpreemptEntry(this);
    lastReportedCode = code;
    if (st->isTerminated()) {
        // The starter's final figures, at this machine's speed, are the step's own snapshot:
        // the step's dispatch usage takes them at its end when the daemon's totals have less.
        double speed = services_ ? svc().params.speed : 1.0;
        cpuscaleRusage(st->jobUsage.usage, speed);
        cpuscaleRusage(st->starterUsage.usage, speed);
        const rusage64& j = st->jobUsage.usage;
        const rusage64& r = st->starterUsage.usage;
        dprintfx(D_JOB,
                 "STARTD: cpu usage after scaling received from starter for %s\n starter stime = %d.%06d, utime = "
                 "%d.%06d\n job stime = %d.%06d, utime = %d.%06d\n",
                 stepId().c_str(), (int)r.ru_stime_sec, (int)r.ru_stime_usec, (int)r.ru_utime_sec,
                 (int)r.ru_utime_usec, (int)j.ru_stime_sec, (int)j.ru_stime_usec, (int)j.ru_utime_sec,
                 (int)j.ru_utime_usec);
        {
            std::lock_guard<std::mutex> g(limitState->lock);
            usageSnapshotA = j;
            usageSnapshotB = r;
        }
        step_dies();
        return;
    }
    dprintfx(D_JOB, "receive_status: process status\n");
    processStatus();
    handle_state_change(st->state());
}

void StartdStep::handle_state_change(int code) {
    int next = localStateFor(code, localState);
    if (next != localState) change_state(next);
    bool ready = code == Status::STATE_READY || code == Status::STATE_SOME_RUNNING || code == Status::STATE_RUNNING;
    // A preemption that came before the step was ready is carried out now; a stop that found
    // the step ending suspends its processes once they are there.
    if (ready && preemptPending) {
        preemptPending = 0;
        adapter_preemptable = pendingPreemptable;
        preempt();
    } else if (ready && stopDeferred && stopped) {
        stopStepProcesses();
    }
    if ((code == Status::STATE_SOME_RUNNING || code == Status::STATE_RUNNING) && ckptInterval == 0) startCkptInterval();
    if (!svc().shuttingDown) svc().forceUpdate();
}

void StartdStep::processStatus() {
    Status* st = machineStatus();
    if (!st) return;
    if (st->prevState() == Status::STATE_RUNNING && st->state() == Status::STATE_READY) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
                 stepId().c_str(), job() ? job()->scheddHost.c_str() : "");
        return;
    }
    // A ready status of a tree's step waits until its network tables are loaded.
    if (st->state() == Status::STATE_READY && (treeLevel > 0 || childCount > 0) && !areNetworkTablesLoaded()) {
        processReadyStatus(1);
        return;
    }
    // Steps of a tree report through it; this machine reports directly otherwise.
    if (inTree() && sendUpTree(*st)) return;
    processStatusAlways();
}

void StartdStep::processStatusFinal() { sendCkptStateToSchedd(); }

void StartdStep::validateStatus() {
    Status* st = machineStatus();
    if (!st) return;
    int code = abnormalEndCode(st->state());
    if (code != st->state()) {
        st->state((Status::state_code)code);
        st->setMessage(string("Starter terminated abnormally without reporting status."), Status::MSG_ERROR);
    }
}

void StartdStep::step_dies() {
    // The step's usage as it ends, and its last accounting event.
    set_best_usage();
    last_acct_event();
    // A step that ends leaves the checkpoint-limit and interval queues.
    if (services_) table().stopCkptTimers(this);
    stopCkptInterval();
    processStatus();
}

void StartdStep::reaper(int status) {
    if (WIFSIGNALED(status)) {
        dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", starterPid, WTERMSIG(status));
        dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", starterPid, status & 0x80);
    } else {
        dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", starterPid, WEXITSTATUS(status));
    }
    // A status the starter sent just before it ended may be being read into the step now,
    // which rebuilds the step's statuses: they are looked at under the status lock.
    bool terminated;
    {
        std::lock_guard<std::mutex> g(statusLock);
        terminated = isTerminated();
    }
    if (terminated) return;
    if (!(stepFlags & SF_REATTACHED)) {
        // The step's first starter ended without a final status: a starter in recovery mode
        // takes the step over (during a shutdown the step is left for the next start).
        table().decrShutdownActiveCount();
        std::lock_guard<std::mutex> g(svc().shutdownLock);
        if (svc().shuttingDown) return;
        recover_starter();
        return;
    }
    // The recovery starter ended too: the step ends with what is known of it.
    table().decrShutdownActiveCount();
    std::lock_guard<std::mutex> g(statusLock);
    validateStatus();
    step_dies();
}

std::string StartdStep::ownerGroupsNow() const {
    Job* j = job();
    std::string owner = j ? std::string(j->owner.c_str()) : std::string();
    brev::UserEntry e;
    if (owner.empty() || !brev::userByNameNow(owner, e) || e.name != owner || e.groups.empty()) return {};
    return brev::encodeOwnerGroups(e.name, e.groups);
}

void StartdStep::recover_starter() {
    // The step's first starter is gone: the machine's SMT goes back as the step found it.
    restoreSmt("void StartdStep::recover_starter()");
    StarterProcess sp(svc().params.starterPath, svc().params.commDir, svc().params.starterArgs,
                      [t = &table()](int p, int status) { t->reaper(p, status); });
    stepFlags |= SF_REATTACHED;
    dprintfx(D_JOB, "Step %s: Starting Brev_starter in recovery mode\n", stepId().c_str());
    int pid = sp.spawn(StarterForm::Recovery, stepId(), false);
    if (pid <= 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n", stepId().c_str(), errno);
        std::lock_guard<std::mutex> g(statusLock);
        validateStatus();
        step_dies();
        return;
    }
    table().noteStarterStep(pid, stepId());
    table().incrShutdownActiveCount();
    starterPid = pid;
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n", stepId().c_str(), pid);
    stepFlags |= SF_STARTER_RUNNING;
    change_state(LS_RECOVERING);
    if (statusFile && statusFile->save(StepStatusFile::STARTER_PID, pid) != 0) {
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", stepId().c_str(), errno);
        // A starter whose process id is not in the status file would not be found by the
        // daemon's next start, which would start another for the same step.
        kill_starter(SIGKILL);
        svc().ioError();
    }
}

// ---------------------------------------------------------------------------------------------
// Refusal and clean-up

void StartdStep::rejectJob(int reason, const std::string& text) {
    kill_starter(SIGKILL);
    doRejectJob(reason, text);
}

void StartdStep::doRejectJob(int reason, const std::string& text) {
    if (reason >= 10 && reason <= 13 && services_) table().displayNetworkTables();
    releaseCpu(reason);
    std::lock_guard<std::mutex> g(statusLock);
    Status* st = machineStatus();
    if (st && !st->isTerminated()) {
        st->state(Status::STATE_REJECTED);
        std::string why = rejectReasonText(reason, stepId(), text);
        if (why.empty()) {
            dprintfx(D_ALWAYS, "Job step %s is being rejected.\n", stepId().c_str());
        } else {
            std::string msg = svc().params.hostName + ": " + why;
            dprintfx(D_ALWAYS, "Job step %s is being rejected for the following reason:\n%s\n", stepId().c_str(), msg.c_str());
            st->setMessage(string(msg.c_str()), Status::MSG_ERROR);
        }
    }
    processStatus();
    if (!svc().shuttingDown) svc().forceUpdate();
}

void StartdStep::finish() {
    cleanup_dir();
    move_files();
}

void StartdStep::cleanup_dir() {
    restoreSmt("void StartdStep::cleanup_dir(uid_t)");
    // The step's working directory in the execute directory, removed as its owner.
    std::string dir = svc().params.executeDir + "/" + stepId();
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) startd::cleanup_dir(dir.c_str(), kOwnerOfPath);
}

void StartdStep::move_files() {
    const std::string& exec = svc().params.executeDir;
    const std::string& term = svc().terminatedDir;
    std::string id = stepId();
    for (auto name : {statusFileName, usageFileName}) {
        std::string from = name(exec, id), to = name(term, id);
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) continue;
        if (rename(from.c_str(), to.c_str()) != 0)
            dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", from.c_str(), to.c_str(), errno);
    }
    detachFiles();
}

void StartdStep::delete_files() {
    const std::string& exec = svc().params.executeDir;
    unlink(statusFileName(exec, stepId()).c_str());
    unlink(usageFileName(exec, stepId()).c_str());
    statusFile.reset();
}
