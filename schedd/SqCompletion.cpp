// Step completion, the step actions that end a step on its machines (remove, reject,
// vacate), job termination and the spool clean-up.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/BvCluster.h"
#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "schedd/RmEvents.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqFairShare.h"
#include "schedd/SqHistory.h"
#include "schedd/SqHold.h"
#include "schedd/SqJobCommands.h"
#include "thread/Thread.h"

// ---------------------------------------------------------------- orders to the machines

void SqDaemon::sendHierJobCmd(const string& stepId, int command, const std::vector<string>& dest,
                              int dispatchTime) {
    SqJobCommands::sendHierJobCmd(&services(), stepId, command, dest, nullptr, dispatchTime, nullptr);
}

int SqDaemon::sendCommands(ScheddStep* s, SqStep* st, int command, int* arg) {
    return SqJobCommands::sendCommands(s, st, command, arg);
}

// ---------------------------------------------------------------- step actions

void SqDaemon::removeStep(ScheddStep* s, int* sig) {
    SqStep* st = s->step;
    int state = st->state();
    switch (state) {
    case Step::COMPLETED:
    case Step::REMOVED: return;
    case Step::NOT_RUN: requeueStep(s, Step::REMOVED); return;
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING: requeueStep(s, Step::REMOVE_PENDING); break;
    case Step::REMOVE_PENDING: break;
    default:
        requeueStep(s, Step::REMOVE_PENDING);
        if (!(s->flags & ScheddStep::PURGING)) {
            s->flags |= ScheddStep::PURGING;
            int n = s->activeTransactionCount();
            if (n) dprintfx(D_JOB, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                            s->stepId.c_str(), n);
            else dprintfx(D_JOB, "REMOVE_STEP: Step %s no transactions to be purged.\n", s->stepId.c_str());
            s->purgeTransActions();
            s->flags &= ~ScheddStep::PURGING;
        }
        break;
    }
    if (sendCommands(s, st, transNumber(Trans::KillJob), sig)) completeStep(s, Step::REMOVED);
}

void SqDaemon::doJobRemoveCommand(ScheddStep* s, int* r) {
    dprintfx(D_JOB, "REMOVE_STEP: Step %s starting remove.\n", s->stepId.c_str());
    int state = s->step->state();
    if (state == Step::COMPLETED || state == Step::REMOVED || state == Step::REMOVE_PENDING || state == Step::NOT_RUN) {
        dprintfx(D_JOB, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                 s->stepId.c_str());
        return;
    }
    if (s->job && s->job->job && s->job->job->kind == 1 && (s->step->flags & 0x20000)) SqApi::tellISS(s);
    if (state != Step::RUNNING) s->flags |= ScheddStep::NO_MAIL;
    removeStep(s, r);
}

void SqDaemon::holdStep(ScheddStep* s, int type) { SqHold::holdStep(this, s, type); }

bool SqDaemon::rejectLimit(ScheddStep* s) {
    if (maxRejects < 0 || s->rejectCount < maxRejects) return false;
    if (actionAtMaxRejects == 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n", s->stepId.c_str(),
                 s->rejectCount);
        completeNonRestartableJob(s, SqMail::JOB_MAX_REJECTS);
        return true;
    }
    holdStep(s, SqMail::holdKind == 1 ? 1 : 0);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", s->stepId.c_str(),
             s->rejectCount);
    notifyUser(s, SqMail::JOB_MAX_REJECTS, Step::REJECTED);
    s->rejectCount = 0;
    return false;
}

void SqDaemon::rejectStep(ScheddStep* s, int index) {
    SqStep* st = s->step;
    Status* why = index >= 0 && index < st->machineCount() ? st->statusAt(index) : nullptr;
    string because;
    if (why && !why->messages().empty()) {
        string reasons;
        for (const string& m : why->messages()) {
            reasons += string("\t") + m;
            string line = m;
            while (!line.empty() && (line[line.length() - 1] == '\n' || line[line.length() - 1] == ' '))
                line = line.substr(0, line.length() - 1);
            if (line.empty()) continue;
            if (!because.empty()) because += " ";
            because += line;
        }
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: %s\n", s->stepId.c_str(),
                 s->rejectCount, reasons.c_str());
    }
    if (s->rejectMachineIndex < 0) {
        s->rejectMachineIndex = index;
        if (index >= 0 && index < st->machineCount() && st->machineAt(index))
            s->rejectMachineName = st->machineAt(index)->name();
    }
    if (!sendCommands(s, st, transNumber(Trans::VacateJob), nullptr)) return;
    // The reject limit acts on the steps of this cluster's own scheduling only.
    SqJob* job = s->job ? s->job->job : nullptr;
    bool own = !job || job->schedulerId.empty() || job->schedulerId == kOwnSchedulerId;
    int rejects = s->rejectCount;
    if (own && rejectLimit(s)) return;
    std::vector<string> hosts;
    for (int i = 0; i < st->machineCount(); i++)
        if (st->machineAt(i)) hosts.push_back(st->machineAt(i)->name());
    string machine;
    if (s->rejectMachineIndex >= 0 && s->rejectMachineIndex < st->machineCount() &&
        st->machineAt(s->rejectMachineIndex))
        machine = st->machineAt(s->rejectMachineIndex)->name();
    else
        machine = s->rejectMachineName;
    int dt = st->dispatchTime;
    // The step's listing says why it waits: a step that every machine rejects goes round
    // again and again.
    if (index >= 0 || !because.empty())
        st->rejectReason = string::format("Rejected %d time(s), last on %s: %s", rejects,
                                          machine.empty() ? "an unknown machine" : machine.c_str(),
                                          because.empty() ? "no reason given" : because.c_str());
    requeueStep(s, Step::IDLE);
    tellCMRejected(s, machine);
    if (st->ckptPort >= 0) tellCkptAPI(s);
    storeStep(s, __PRETTY_FUNCTION__);
    if (!st->rejectReason.empty()) {
        // The resource manager's copy of the step, which the queries read, learns why too.
        auto* ev = new UpdateStepRmEvent();
        ev->schedulerId = job ? job->schedulerId : string("");
        ev->step(st);
        queueRmEvent(ev, __PRETTY_FUNCTION__);
    }
    if (!hosts.empty()) sendHierJobCmd(s->stepId, transNumber(Trans::RmStartdFilesTx), hosts, dt);
}

void SqDaemon::vacateStep(ScheddStep* s, int* sig) {
    SqStep* st = s->step;
    requeueStep(s, Step::VACATE_PENDING);
    if (!sendCommands(s, st, transNumber(Trans::VacateJob), sig)) return;
    StepVars* v = st->stepVars();
    if (!(v && (v->flags & 0x1))) {
        completeNonRestartableJob(s, SqMail::COMPLETE_NONRESTARTABLE);
        return;
    }
    // Usage of a vacated run is counted here only for steps of type 4; the completion counts
    // every dispatch of the others.
    if (FairShare::isOn.load() && st->startTime != 0 && st->stepType == 4)
        _fairShare->addStep(s, "vacateStep", 1);
    st->ckptOrderKind5 = st->ckptOrderKind3 = 0;
    std::vector<string> hosts;
    for (int i = 0; i < st->machineCount(); i++)
        if (st->machineAt(i)) hosts.push_back(st->machineAt(i)->name());
    int dt = st->dispatchTime;
    requeueStep(s, Step::IDLE);
    tellCM(s, Step::VACATED);
    storeStep(s, __PRETTY_FUNCTION__);
    if (!hosts.empty()) sendHierJobCmd(s->stepId, transNumber(Trans::RmStartdFilesTx), hosts, dt);
}

// ---------------------------------------------------------------- completion

void SqDaemon::storeCompleteStepStatus(Step* step, int state) {
    SqStep* st = static_cast<SqStep*>(step);
    int remembered = st->state();
    if (state != remembered) st->state((Step::state_code)state);
    if (jobQueue && jobQueue->update(*st) < 0)
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 st->id().c_str(), errno, std::strerror(errno));
    if (st->state() != remembered) st->state((Step::state_code)remembered);
}

void SqDaemon::completeStep(ScheddStep* s, int state) {
    SqStep* st = s->step;
    if (st->ckptMarker >= 0) {
        if (st->ckptOrderKind5 || st->ckptOrderKind3 || st->removeAfterCkpt) return;
        st->completeAfterCkpt = 1;
        st->completeAfterCkptState = state;
        return;
    }
    st->completionTime = (int)time(nullptr);
    storeCompleteStepStatus(st, state);
    if (state == Step::REMOVED) {
        notifyUser(s, SqMail::JOB_COMPLETION, Step::REMOVED);
        if (!(s->flags & ScheddStep::NOT_RUN)) tellCM(s, Step::REMOVED);
    } else if (state == Step::NOT_RUN) {
        notifyUser(s, SqMail::JOB_NOT_RUNNABLE, Step::NOT_RUN);
    } else if (state == Step::COMPLETED) {
        notifyUser(s, SqMail::JOB_COMPLETION, Step::COMPLETED);
        if (!(s->flags & ScheddStep::NOT_RUN)) {
            dprintfx(D_JOB, "%s: Telling CM that step %s is complete.\n",
                     "void SqDaemon::completeStep(ScheddStep*, Step::state_code)", s->stepId.c_str());
            tellCMCompletion(s, Step::COMPLETED, st->completionCode);
        }
    }
    std::vector<string> hosts;
    for (int i = 0; i < st->machineCount(); i++)
        if (st->machineAt(i)) hosts.push_back(st->machineAt(i)->name());
    int dt = st->dispatchTime;
    requeueStep(s, state);
    SqHistory::recordStep(this, s);
    if (!hosts.empty()) sendHierJobCmd(s->stepId, transNumber(Trans::RmStartdFilesTx), hosts, dt);
    SqJob* job = s->job ? s->job->job : nullptr;
    if (job && job->kind == 1 && !(st->flags & 0x20000)) tellAPI(s);
    _fairShare->addStep(s, "SqDaemon::completeStep", 0);
}

void SqDaemon::completeNonRestartableJob(ScheddStep* s, int mail) {
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", s->stepId.c_str());
    s->step->completionTime = (int)time(nullptr);
    notifyUser(s, mail, Step::REMOVED);
    tellCM(s, Step::REMOVED);
    doJobRemoveCommand(s, nullptr);
}

void SqDaemon::setStepMessages(ScheddStep* s, int index) {
    Status* x = (index >= 0 && index < (int)s->statuses.size()) ? s->statuses[index] : nullptr;
    if (!x || x->messages().empty()) {
        dprintfx(D_JOB, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (const string& m : x->messages()) s->step->messages(m);
}

// ---------------------------------------------------------------- job termination

int SqDaemon::startStepsTerminatedThread(ScheddJob* j) {
    if (!j) return -1;
    j->get_ref("int SqDaemon::startStepsTerminatedThread(ScheddJob*)");
    int rc = Thread::startFn(
        [this, j] {
            stepsHaveTerminated(j);
            j->rel_ref("static void SqDaemon::stepsTerminatedThread(void*)");
        },
        "stepsTerminatedThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n",
                 "int SqDaemon::startStepsTerminatedThread(ScheddJob*)", j->jobId.c_str(), rc);
        j->rel_ref("int SqDaemon::startStepsTerminatedThread(ScheddJob*)");
    } else {
        dprintfx(D_JOB, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
                 "int SqDaemon::startStepsTerminatedThread(ScheddJob*)", rc, j->jobId.c_str());
    }
    return rc;
}

void SqDaemon::stepsHaveTerminated(ScheddJob* j) {
    SqJob* job = j->job;
    if (!job) return;
    // The last step's end started this thread while that step's state change was still being
    // made under its lock; the change is published (its event to the resource manager queued)
    // before the lock goes. Each step's lock is passed through first, so the job's deletion
    // event follows the last state change of every step: a deletion that overtook it would
    // reach a resource manager that still saw a step running, which keeps the job listed.
    std::vector<string> ids;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) ids.push_back(js->id());
    for (const string& id : ids) {
        ScheddStep* s = findStep(id, "SqDaemon::stepsHaveTerminated");
        if (!s) continue;
        s->Lock("SqDaemon::stepsHaveTerminated");
        s->UnLock("SqDaemon::stepsHaveTerminated");
        s->rel_stepRef("SqDaemon::stepsHaveTerminated");
    }
    j->Lock("void SqDaemon::stepsHaveTerminated(ScheddJob*)");
    // A job of a recurring reservation runs again at its next occurrence: its files stay.
    if (runAgainForReservation(j)) {
        j->UnLock("void SqDaemon::stepsHaveTerminated(ScheddJob*)");
        return;
    }
    if (job->schedulerId.empty() || job->schedulerId == kOwnSchedulerId) clearSpoolDirectory(job, 1);
    terminateJob(job, 1, 1);
    j->UnLock("void SqDaemon::stepsHaveTerminated(ScheddJob*)");
}

int SqDaemon::terminateJob(Job* j, int, int ownOnly) {
    SqJob* job = static_cast<SqJob*>(j);
    dprintfx(D_JOB, "TERMINATE_JOB: Job %s is terminating.\n", job->id().c_str());
    if (ownOnly && job->schedulerId != kOwnSchedulerId) return 0;
    int rc = jobQueue ? jobQueue->terminate(*job) : 0;
    if (rc < 0)
        dprintfx(D_ALWAYS, "terminateJob: Job %s cannot be removed from the Job Queue, errno = %d (%s)\n",
                 job->id().c_str(), errno, std::strerror(errno));
    deleteJob(job);
    return rc;
}

static void removeIfThere(const string& path, const char* what, const string& who) {
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) return;
    dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: %s %s removing %s.\n", who.c_str(), what, path.c_str());
    unlink(path.c_str());
}

void SqDaemon::clearSpoolDirectory(Job* j, int) {
    SqJob* job = static_cast<SqJob*>(j);
    int n = job->clusterNumber();
    // Executables are named by their spool index, so every index of the job goes, whatever
    // step uses it; checkpoint files are named by the step's position.
    int execs = job->executableCount();
    UiLink<JobStep>* c = nullptr;
    int index = 0;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c), index++) {
        ScheddStep* s = findStep(js->id(), "void SqDaemon::clearSpoolDirectory(Job*, int)");
        if (!s) continue;
        s->step->executableLock().p();
        removeIfThere(checkpointPath(n, index), "checkpoint file", job->id());
        s->step->executableLock().v();
        s->rel_stepRef("void SqDaemon::clearSpoolDirectory(Job*, int)");
    }
    for (int i = 0; i < execs; i++) {
        removeIfThere(executablePath(n, i), "executable", job->id());
        removeIfThere(executablePath(n, i) + ".tmp", "executable", job->id());
    }
    removeIfThere(jcfPath(n), "user's JCF", job->id());
}

// The spool files of a job read from the job queue that is not kept (its arrival was cut
// short): every file its number names.
void SqDaemon::removeJobFiles(Job* j, const char* why) {
    static const char* fn = "void SqDaemon::removeJobFiles(Job*, const char*)";
    SqJob* job = dynamic_cast<SqJob*>(j);
    if (!job) return;
    int n = job->clusterNumber();
    std::vector<string> paths{jcfPath(n)};
    for (int i = 0; i < job->executableCount(); i++) {
        paths.push_back(executablePath(n, i));
        paths.push_back(executablePath(n, i) + ".tmp");
    }
    int steps = 0;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) paths.push_back(checkpointPath(n, steps++));
    for (const string& p : paths) {
        struct stat sb;
        if (lstat(p.c_str(), &sb) != 0) continue;
        dprintfx(D_ALWAYS, "%s: Job %s %s; removing file %s.\n", fn, job->id().c_str(), why, p.c_str());
        if (unlink(p.c_str()) != 0)
            dprintfx(D_ALWAYS, "%s: Cannot remove %s, errno = %d (%s)\n", fn, p.c_str(), errno, std::strerror(errno));
    }
}

// Files of no job are removed only where the job queue can be trusted to know every job: a
// queue that gave no job number, holds no job, lost records in a repair, or never gave the
// number a file carries is not the queue those files were made with.
int SqDaemon::removeJobFilesFromSpool(const std::unordered_set<int>& owned) {
    static const char* fn = "int SqDaemon::removeJobFilesFromSpool()";
    string pattern = spoolDir() + "/job*";
    glob_t g;
    int rc = glob(pattern.c_str(), 0, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
        globfree(&g);
        return -1;
    }
    if (rc == GLOB_NOMATCH) {
        dprintfx(D_FULLDEBUG | D_JOBFILES, "%s: No job files were found in the %s directory.\n", fn,
                 spoolDir().c_str());
        globfree(&g);
        return 0;
    }
    int issued = jobQueue ? jobQueue->storedCluster() : 0;
    std::vector<std::pair<string, int>> orphans;
    int highest = 0;
    for (size_t i = 0; i < g.gl_pathc; i++) {
        const char* path = g.gl_pathv[i];
        const char* base = std::strrchr(path, '/');
        base = base ? base + 1 : path;
        if (!std::strcmp(base, "job_queue.dir") || !std::strcmp(base, "job_queue.pag")) continue;
        if (!std::strncmp(base, "job_queue", 9)) continue;
        dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", fn, base);
        // The spool files are named by the cluster number: "job%06d...".
        int number = std::atoi(base + 3);
        if (owned.count(number) || (jobQueue && jobQueue->holdsJob(number))) continue;
        orphans.emplace_back(string(path), number);
        highest = std::max(highest, number);
    }
    globfree(&g);
    if (orphans.empty()) return 0;
    std::string distrust;
    if (!jobQueue || issued <= 0) distrust = "has never given a job number";
    else if (owned.empty()) distrust = "holds no job";
    else if (jobQueue->recordsLost() > 0) distrust = "lost records when it was repaired";
    else if (highest >= issued) distrust = "never gave the job number " + std::to_string(highest);
    if (!distrust.empty()) {
        dprintfx(D_ALWAYS,
                 "%s: %d files of the spool directory %s belong to no job of the job queue, which %s: they are kept. "
                 "Restore the job queue, or move the files away.\n",
                 fn, (int)orphans.size(), spoolDir().c_str(), distrust.c_str());
        for (auto& [path, number] : orphans) dprintfx(D_FULLDEBUG, "%s: Keeping %s.\n", fn, path.c_str());
        return 0;
    }
    for (auto& [path, number] : orphans) {
        dprintfx(D_ALWAYS, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn,
                 path.c_str());
        if (unlink(path.c_str()) != 0)
            dprintfx(D_ALWAYS, "%s: Cannot remove %s, errno = %d (%s)\n", fn, path.c_str(), errno, std::strerror(errno));
    }
    return 0;
}
