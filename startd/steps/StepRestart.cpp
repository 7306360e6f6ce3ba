// What a step's status file gives back after a restart of the daemon: the step's records read
// again, the step that cannot be taken back reported as vacated, a terminated step rebuilt from
// the terminated directory, and the removal of a terminated step's two files.
#include <pwd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <unistd.h>

#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/MachineQueue.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "startd/Startd.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdOutbound.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepLimits.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepStatusFile.h"
#include "startd/steps/StepTransactions.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"

using namespace startd;

namespace {

// One record read into `out`; the core file's result (0 read, 4 absent, 2 failure).
int readInt(StatusFile& f, int code, int& out) { return f.restore(code, &out); }

int readLong(StatusFile& f, int code, long long& out) { return f.restore(code, &out); }

int readText(StatusFile& f, int code, std::string& out) {
    string v;
    int rc = f.restore(code, &v);
    if (rc == 0) out = v.c_str();
    return rc;
}

}  // namespace

int StartdStep::startdEnforceWallClock() const {
    if (!isPrimaryNode() || !stepVars()) return 0;
    const BvLimit& wc = stepVars()->wallClockLimit;
    auto armed = [](long long v) { return v >= 0 && v <= INT_MAX; };
    return armed(wc.soft) || armed(wc.hard) ? 1 : 0;
}

int StartdStep::restoreFromFile() {
    if (!statusFile) return StatusFile::IO_ERROR;
    StatusFile& f = *statusFile->core();
    StepLimitState& ls = *limitState;
    std::string schedd;
    int rc;
    // The records the full save writes when the step is accepted, and the starter's pid: each
    // must be there.
    if ((rc = readText(f, StatusFile::CLASS_NAME, className)) != 0) return rc;
    if ((rc = readText(f, StatusFile::SCHEDD_HOST, schedd)) != 0) return rc;
    if (job()) job()->scheddHost = string(schedd.c_str());
    std::string parent;
    if ((rc = readText(f, StatusFile::PARENT_NODE, parent)) != 0) return rc;
    parentName = string(parent.c_str());
    if ((rc = readInt(f, StatusFile::OWNER_UID, ownerUid)) != 0) return rc;
    ownerName.clear();
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r((uid_t)ownerUid, &pw, buf, sizeof buf, &found) == 0 && found) ownerName = found->pw_name;
    if ((rc = readLong(f, StatusFile::TASK_CPU_SOFT_LIMIT, ls.cpuSoft)) != 0) return rc;
    if ((rc = readLong(f, StatusFile::TASK_CPU_HARD_LIMIT, ls.cpuHard)) != 0) return rc;
    if ((rc = readInt(f, StatusFile::STARTER_PID, starterPid)) != 0) return rc;
    if ((rc = readInt(f, StatusFile::INITIATOR_COUNT, initiators)) != 0) return rc;
    if ((rc = readInt(f, StatusFile::JOB_KEY, jobKey)) != 0) return rc;
    if ((rc = readInt(f, StatusFile::DISPATCH_TIME, dispatchTime)) != 0) return rc;
    // The checkpoint records are the starter's, written only once the step checkpointed, and
    // the later records came with later versions: a file without them restores.
    struct Optional {
        int code;
        int* into;
    } optional[] = {{StatusFile::CKPT_IN_PROGRESS, &checkpointing},
                    {StatusFile::CKPT_START_TIME, &ckptStartTime},
                    {StatusFile::CKPT_END_TIME, &ckptEndTime},
                    {StatusFile::CKPT_RETURN_CODE, &ckptReturnCode},
                    {StatusFile::PRIMARY_NODE, &primaryNode},
                    {StatusFile::CHILDREN_COUNT, &childCount},
                    {StatusFile::TREE_LEVEL, &treeLevel},
                    {StatusFile::HIER_STATUS, &hierStatus},
                    {StatusFile::ENFORCE_WALLCLOCK, &enforceWallClock},
                    {StatusFile::ADAPTER_PREEMPTABLE, &adapter_preemptable}};
    for (const Optional& o : optional) {
        int v = *o.into;
        rc = readInt(f, o.code, v);
        if (rc == StatusFile::IO_ERROR) return rc;
        if (rc == 0) *o.into = v;
    }
    std::string children;
    if ((rc = readText(f, StatusFile::CHILDREN, children)) != 0) return rc;
    allChildrenList.clear();
    std::istringstream names(children);
    for (std::string n; names >> n;) {
        allChildrenList.push_back(string(n.c_str()));
        dprintfx(D_JOB, "The child host restored is %s.\n", n.c_str());
    }
    if (job()) job()->uid = ownerUid;
    return 0;
}

void StartdStep::failedRecovery() {
    static const char* why = "Startd could not read Job Status File or reach the Starter.";
    {
        std::lock_guard<std::mutex> g(statusLock);
        Status* st = machineStatus();
        // A step that had run goes back to idle; one that never ran is rejected, so that the
        // scheduler daemon does not count a run that did not happen; a final status (the
        // starter's last report came in before the daemon stopped) is not undone.
        // A file that lost its records cannot tell a step that never ran from one that ran
        // for hours: such a step is reported vacated, so that it does not run twice.
        int code = Status::STATE_BACK_TO_IDLE;
        if (st && st->isTerminated()) code = st->state();
        else if (st && !recordsLost &&
                 (st->state() == Status::STATE_PENDING || st->state() == Status::STATE_READY))
            code = Status::STATE_REJECTED;
        if (st && code != st->state()) {
            st->state((Status::state_code)code);
            st->setMessage(string(why), Status::MSG_ERROR);
        }
        if (statusFile) {
            statusFile->save(StepStatusFile::STATE, (long long)code);
            statusFile->save(StatusFile::FAILURE_TEXT, std::string(why));
        }
        processStatus();
    }
    if (services_ && !svc().shuttingDown) svc().forceUpdate();
}

void StartdStep::queueDeferredStatus() {
    Semaphore done(0, 0, "StartdStep::queueDeferredStatus");
    unixStreamQueue()->enQueue(new PingOutboundTransaction(this, &done), nullptr);
    // The queue's thread runs the ping under the thread control: give it up meanwhile.
    bool had = Thread::haveControl();
    if (had) Thread::loseControl();
    done.p();
    done.v();
    if (had) Thread::gainControl();
}

void StartdStep::detachFiles() {
    if (Status* st = machineStatus(); st && statusFile && st->statusFile() == statusFile->core()) st->statusFile(nullptr);
    statusFile.reset();
}

namespace startd {

void deleteStatusFiles(const std::string& terminatedDir, const std::string& stepId) {
    std::string status = statusFileName(terminatedDir, stepId), usage = usageFileName(terminatedDir, stepId);
    dprintfx(D_JOB, "Removing status files:\n%s\n%s\n", status.c_str(), usage.c_str());
    if (unlink(status.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        dprintfx(D_ALWAYS, 32, 20, "%1$s: 2539-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), status.c_str(), e, strerror(e));
    }
    if (unlink(usage.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        dprintfx(D_ALWAYS, 32, 23, "%1$s: 2539-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), usage.c_str(), e, strerror(e));
    }
}

}  // namespace startd

void Startd::delete_status_files(const std::string& stepId) { deleteStatusFiles(terminatedDir, stepId); }

int Startd::reconstruct_terminated_step(const std::string& id, int from_hic, const char* schedd_host) {
    auto file = std::make_unique<StepStatusFile>(terminatedDir, id);
    if (file->restore() != 0) return 0;
    Job* job = Job::createNew();
    job->get_ref("Startd::reconstruct_terminated_step");
    auto* step = new StartdStep(&services);
    step->stepFlags = SF_TERMINATED_STEP;
    job->addStep(step);
    step->id(string(id.c_str()));
    // The host to report to, whatever else the file gives back.
    job->scheddHost = string(file->text(StepStatusFile::SCHEDD_HOST).c_str());
    step->dispatchTime = (int)file->number(StepStatusFile::DISPATCH_TIME, 0);
    BvMachine* here = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName()));
    Status* st = step->addMachine(here, new Status());
    int code = (int)file->number(StepStatusFile::STATE, Status::STATE_NONE);
    st->state((Status::state_code)code);
    step->statusFile = std::move(file);
    int result = 0;
    std::shared_lock<std::shared_mutex> hic(table.hicLock);
    int restored = step->restoreFromFile();
    if (schedd_host) {
        job->scheddHost = string(schedd_host);
        step->stepFlags |= SF_TERMINATED_WITH_SCHEDD;
        dprintfx(D_JOB, "%s: Schedd host of job %s is changed to %s.\n", "Startd::reconstruct_terminated_step",
                 job->name().c_str(), schedd_host);
    }
    if (restored != 0 || !st->isTerminated()) {
        // A file that does not give a terminated step: the step is reported as not taken
        // back, and its files go.
        dprintfx(D_ALWAYS, "Step %s could not be rebuilt as a terminated step (status %s); reporting it vacated.\n",
                 id.c_str(), st->stateName());
        step->failedRecovery();
        step->statusFile.reset();
        delete_status_files(id);
    } else {
        step->starterPid = 0;
        bool recollecting = false;
        {
            std::lock_guard<std::mutex> g(step->childrenStatusLock);
            if (!from_hic) {
                dprintfx(D_JOB, "%s: Recontruct request is not from HIC .\n", "Startd::reconstruct_terminated_step");
                recollecting = step->reCollectHierStatus() != 0;
                if (recollecting) step->verifyPending = 1;
            } else {
                step->hierStatus = Status::STATE_NONE;
                table.addHicEntry(step);
                step->stepFlags |= SF_TERMINATED_LISTED;
                dprintfx(D_ALWAYS, "Step %s rebuilt from its status file with status %s for the tree.\n", id.c_str(),
                         st->stateName());
            }
        }
        if (!recollecting) {
            dprintfx(D_JOB, "%s: Recontruct request is from HIC or recollection is not required .\n",
                     "Startd::reconstruct_terminated_step");
            std::lock_guard<std::mutex> g(step->statusLock);
            if (step->inTree() || from_hic) {
                step->processStatus();
            } else if (Machine* schedd = Machine::get_machine(job->scheddHost)) {
                // The step's final status and accounting again; its files go once the
                // scheduler daemon has the status.
                dprintfx(D_ALWAYS, "Step %s rebuilt from its status file with status %s; reporting it to %s.\n",
                         id.c_str(), st->stateName(), job->scheddHost.c_str());
                queueToSchedd(services, schedd, new AcctUpdateCommand(id, st));
                auto* tx = new SendStatusOutboundTransaction(id, step->dispatchTime, st, false);
                tx->removeFilesWhenAnswered = 1;
                queueToSchedd(services, schedd, tx);
            }
        }
        result = 1;
    }
    hic.unlock();
    job->rel_ref("Startd::reconstruct_terminated_step");
    return result;
}
