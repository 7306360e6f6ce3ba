// The end of a step and of a job, the API process's CompleteJob and JobCheck, and the
// spool clean-up.
#include "schedd/completion/ScheddCompletion.h"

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

#include "core/Log.h"
#include "core/NlsTime.h"
#include "daemon/DaemonWorkers.h"
#include "daemon/JobFiles.h"
#include "daemon/JobQueue.h"
#include "schedd/SqMail.h"
#include "schedd/SqTransactions.h"
#include "schedd/fairshare/ScheddFairShare.h"
#include "schedd/links/CmReports.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/trees/ScheddTrees.h"
#include "thread/Thread.h"

namespace sqcompletion {

void dropJob(ScheddJob* j, const char* handler) {
    string id = j->jobId;
    int n = j->rel_ref(handler);
    dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                                         : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             handler, id.c_str(), n);
}

ScheddCompletion::ScheddCompletion(CompletionActions& actions, ScheddTrees& trees, CmReports& reports,
                                   ScheddFairShare& fairShare, JobQueue* const& jobQueue, const string& spool)
    : _a(actions), _trees(trees), _reports(reports), _fairShare(fairShare), _jobQueue(jobQueue), _spool(spool) {}

string ScheddCompletion::jcfPath(int cluster) const { return string(brev::spoolCommandFilePath(_spool, cluster)); }
string ScheddCompletion::executablePath(int cluster, int index) const {
    return string(brev::spoolExecutablePath(_spool, cluster, index));
}
string ScheddCompletion::checkpointPath(int cluster, int index) const {
    return string(brev::spoolCheckpointPath(_spool, cluster, index));
}

// ---------------------------------------------------------------- completion

void ScheddCompletion::storeCompleteStepStatus(Step* step, int state) {
    SqStep* st = static_cast<SqStep*>(step);
    int remembered = st->state();
    if (state != remembered) st->state((Step::state_code)state);
    if (_jobQueue && _jobQueue->update(*st, JobQueue::OnFailure::RETRY) < 0)
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 st->id().c_str(), errno, std::strerror(errno));
    if (st->state() != remembered) st->state((Step::state_code)remembered);
}

bool ScheddCompletion::completeStep(ScheddStep* s, int state) {
    SqStep* st = s->step;
    // While a requester waits for the step's checkpoint the completion waits for its outcome.
    if (st->ckptPort >= 0) {
        if (st->vacateAfterCkpt || st->holdAfterCkpt || st->removeAfterCkpt) return false;
        st->completeAfterCkpt = 1;
        st->completeAfterCkptState = state;
        dprintfx(D_JOB, "%s Completion put off until the outcome of its checkpoint is known.\n", s->stepId.c_str());
        return false;
    }
    st->completionTime = (int)time(nullptr);
    storeCompleteStepStatus(st, state);
    if (state == Step::REMOVED) {
        _a.notifyUser(s, SqMail::JOB_COMPLETION, Step::REMOVED);
        if (!(s->flags & ScheddStep::NOT_RUN)) _reports.tellCM(s, Step::REMOVED);
    } else if (state == Step::NOT_RUN) {
        _a.notifyUser(s, SqMail::JOB_NOT_RUNNABLE, Step::NOT_RUN);
    } else if (state == Step::COMPLETED) {
        _a.notifyUser(s, SqMail::JOB_COMPLETION, Step::COMPLETED);
        if (!(s->flags & ScheddStep::NOT_RUN)) {
            dprintfx(D_JOB, "%s: Telling CM that step %s is complete.\n",
                     "void SqDaemon::completeStep(ScheddStep*, Step::state_code)", s->stepId.c_str());
            _reports.tellCMCompletion(s, Step::COMPLETED, st->completionCode);
        }
    }
    std::vector<string> hosts;
    for (int i = 0; i < st->machineCount(); i++)
        if (st->machineAt(i)) hosts.push_back(st->machineAt(i)->name());
    int dt = st->dispatchTime;
    _a.requeueStep(s, state);
    _a.recordHistory(s);
    if (!hosts.empty()) _a.sendHierJobCmd(s->stepId, transNumber(Trans::RmStartdFilesTx), hosts, dt);
    SqJob* job = s->job ? s->job->job : nullptr;
    if (job && job->kind == 1 && !(st->flags & 0x20000)) _a.tellAPI(s);
    _fairShare.addStep(s, "SqDaemon::completeStep", 0);
    return true;
}

void ScheddCompletion::completeNonRestartableJob(ScheddStep* s, int mail) {
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", s->stepId.c_str());
    s->step->completionTime = (int)time(nullptr);
    _a.notifyUser(s, mail, Step::REMOVED);
    _reports.tellCM(s, Step::REMOVED);
    _a.doJobRemoveCommand(s);
}

void ScheddCompletion::setStepMessages(ScheddStep* s, int index) {
    Status* x = (index >= 0 && index < (int)s->statuses.size()) ? s->statuses[index] : nullptr;
    if (!x || x->messages().empty()) {
        dprintfx(D_JOB, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (const string& m : x->messages()) s->step->messages(m);
}

// ---------------------------------------------------------------- job termination

int ScheddCompletion::startStepsTerminatedThread(ScheddJob* j) {
    if (!j) return -1;
    j->get_ref("int SqDaemon::startStepsTerminatedThread(ScheddJob*)");
    // One of the daemon's workers completes it; the worker names itself in the line.
    int rc = brev::runOnWorker([this, j] {
        dprintfx(D_JOB, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
                 "int SqDaemon::startStepsTerminatedThread(ScheddJob*)", Thread::self()->number(),
                 j->jobId.c_str());
        stepsHaveTerminated(j);
        j->rel_ref("static void SqDaemon::stepsTerminatedThread(void*)");
    });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n",
                 "int SqDaemon::startStepsTerminatedThread(ScheddJob*)", j->jobId.c_str(), rc);
        j->rel_ref("int SqDaemon::startStepsTerminatedThread(ScheddJob*)");
    }
    return rc;
}

void ScheddCompletion::stepsHaveTerminated(ScheddJob* j) {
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
        ScheddStep* s = _trees.findStep(id, "SqDaemon::stepsHaveTerminated");
        if (!s) continue;
        s->Lock("SqDaemon::stepsHaveTerminated");
        s->UnLock("SqDaemon::stepsHaveTerminated");
        s->rel_stepRef("SqDaemon::stepsHaveTerminated");
    }
    // The output files go home first. The copy gives the control up while the child works,
    // so it runs before the job is locked.
    OutputsAtEnd outputs = _a.clusterOutputFilesAtEnd(j);
    if (outputs == OutputsAtEnd::TakenOver) return;
    j->Lock("void SqDaemon::stepsHaveTerminated(ScheddJob*)");
    // Outputs that cannot go home end the job here, whoever schedules it: a run at its
    // reservation's next occurrence would overwrite them. The copies of its inputs go with the
    // spool; the outputs were never sent, so they stay.
    if (outputs == OutputsAtEnd::EndNow) {
        clearSpoolDirectory(job, 1);
        terminateJob(job, 1, 0);
        j->UnLock("void SqDaemon::stepsHaveTerminated(ScheddJob*)");
        return;
    }
    // A job of a recurring reservation runs again at its next occurrence: its files stay.
    if (_a.runAgainForReservation(j)) {
        j->UnLock("void SqDaemon::stepsHaveTerminated(ScheddJob*)");
        return;
    }
    if (job->schedulerId.empty() || job->schedulerId == kOwnSchedulerId) clearSpoolDirectory(job, 1);
    terminateJob(job, 1, 1);
    j->UnLock("void SqDaemon::stepsHaveTerminated(ScheddJob*)");
}

int ScheddCompletion::terminateJob(Job* j, int, int ownOnly) {
    SqJob* job = static_cast<SqJob*>(j);
    dprintfx(D_JOB, "TERMINATE_JOB: Job %s is terminating.\n", job->id().c_str());
    if (ownOnly && job->schedulerId != kOwnSchedulerId) return 0;
    int rc = removeFromQueue(job);
    if (rc < 0)
        dprintfx(D_ALWAYS, "terminateJob: Job %s cannot be removed from the Job Queue, errno = %d (%s)\n",
                 job->id().c_str(), errno, std::strerror(errno));
    _trees.deleteJob(job);
    return rc;
}

std::vector<std::string> ScheddCompletion::arrivedFiles(Job* j) const {
    SqJob* job = static_cast<SqJob*>(j);
    int n = job->clusterNumber();
    std::vector<std::string> paths{jcfPath(n).str()};
    for (int i = 0; i < job->executableCount(); i++) paths.push_back(executablePath(n, i).str());
    return paths;
}

// The files the job's arrival kept with its record in the queue go with the job: a crash
// after this does not bring them back. A removal the queue cannot write now is kept by it and
// made once it can: the job is gone here, and must not come back after a restart.
int ScheddCompletion::removeFromQueue(Job* j) {
    return _jobQueue ? _jobQueue->terminate(*j, arrivedFiles(j), JobQueue::OnFailure::RETRY) : 0;
}

static void removeIfThere(const string& path, const char* what, const string& who) {
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) return;
    dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: %s %s removing %s.\n", who.c_str(), what, path.c_str());
    unlink(path.c_str());
}

void ScheddCompletion::clearSpoolDirectory(Job* j, int) {
    SqJob* job = static_cast<SqJob*>(j);
    int n = job->clusterNumber();
    // Executables are named by their spool index, so every index of the job goes, whatever
    // step uses it; checkpoint files are named by the step's position.
    int execs = job->executableCount();
    UiLink<JobStep>* c = nullptr;
    int index = 0;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c), index++) {
        ScheddStep* s = _trees.findStep(js->id(), "void SqDaemon::clearSpoolDirectory(Job*, int)");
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
    _a.deleteClusterFiles(job);
}

// The spool files of a job read from the job queue that is not kept (its arrival was cut
// short): every file its number names.
void ScheddCompletion::removeJobFiles(Job* j, const char* why) {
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
int ScheddCompletion::removeJobFilesFromSpool(const std::unordered_set<int>& owned) {
    static const char* fn = "int SqDaemon::removeJobFilesFromSpool()";
    string pattern = _spool + "/job*";
    glob_t g;
    int rc = glob(pattern.c_str(), 0, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
        globfree(&g);
        return -1;
    }
    if (rc == GLOB_NOMATCH) {
        dprintfx(D_FULLDEBUG | D_JOBFILES, "%s: No job files were found in the %s directory.\n", fn,
                 _spool.c_str());
        globfree(&g);
        return 0;
    }
    int issued = _jobQueue ? _jobQueue->storedCluster() : 0;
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
        if (owned.count(number) || (_jobQueue && _jobQueue->holdsJob(number))) continue;
        orphans.emplace_back(string(path), number);
        highest = std::max(highest, number);
    }
    globfree(&g);
    if (orphans.empty()) return 0;
    std::string distrust;
    if (!_jobQueue || issued <= 0) distrust = "has never given a job number";
    else if (owned.empty()) distrust = "holds no job";
    else if (_jobQueue->recordsLost() > 0) distrust = "lost records when it was repaired";
    else if (highest >= issued) distrust = "never gave the job number " + std::to_string(highest);
    if (!distrust.empty()) {
        dprintfx(D_ALWAYS,
                 "%s: %d files of the spool directory %s belong to no job of the job queue, which %s: they are kept. "
                 "Restore the job queue, or move the files away.\n",
                 fn, (int)orphans.size(), _spool.c_str(), distrust.c_str());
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

// ---------------------------------------------------------------- the API process's requests

void ScheddCompletion::clearJobQueueKey(int key) {
    if (_jobQueue && key >= 1) _jobQueue->clearJobQueueKey(key);
}

int ScheddCompletion::jobCheck(const string& jobId, time_t submitted) {
    static const char* fn = "int SqDaemon::jobCheckCommand(string&, time_t)";
    ScheddJob* j = _trees.findJob(jobId);
    if (!j) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    int rc = -1;
    char when[64];
    if (!j->job) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    } else if (j->job->submitTime == submitted) {
        dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
                 NLS_Time_r(when, sizeof when, submitted));
        rc = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 NLS_Time_r(when, sizeof when, j->job->submitTime));
    }
    dropJob(j, fn);
    return rc;
}

int ScheddCompletion::completeJob(const string& jobId, time_t submitted) {
    static const char* fn = "int SqDaemon::completeJobCommand(string&, time_t)";
    ScheddJob* j = _trees.findJob(jobId);
    if (!j) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    if (j->completing) {
        dprintfx(D_JOB, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        dropJob(j, fn);
        return -1;
    }
    SqJob* job = j->job;
    if (!job) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
        dropJob(j, fn);
        return -1;
    }
    char when[64];
    if (submitted != 0 && submitted != job->submitTime) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 NLS_Time_r(when, sizeof when, job->submitTime));
        dropJob(j, fn);
        return -1;
    }
    dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
             NLS_Time_r(when, sizeof when, job->submitTime));
    j->completing = 1;
    // The job's steps now count towards its end as they end (the job waited for its API).
    j->completionRequested = 1;
    j->stopHeartbeat();

    bool api = job->kind == Job::JOB_API;
    bool terminated = false;
    // An ended step counts once; the job goes when its last step is counted.
    auto count = [&](ScheddStep* st) {
        if (st) {
            if (st->flags & ScheddStep::COMPLETION_COUNTED) return;
            st->flags |= ScheddStep::COMPLETION_COUNTED;
        }
        if (j->incrementCompletedCount() == 0) {
            clearSpoolDirectory(job, 1);
            terminateJob(job, 1, 0);
            terminated = true;
        }
    };
    std::vector<string> ids;
    UiLink<JobStep>* c = nullptr;
    int size = job->stepCount();
    for (JobStep* js = job->getFirstJobStep(c); js && (int)ids.size() < size; js = job->getNextJobStep(c))
        ids.push_back(js->id());
    int result = 0;
    for (const string& sid : ids) {
        if (terminated) break;
        ScheddStep* st = _trees.findStep(sid, fn);
        if (!st) {
            // A step the trees do not know has ended for them: the others are still
            // completed, and the job can end.
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", sid.c_str());
            result = -1;
            count(nullptr);
            continue;
        }
        int state = st->step->state();
        if (state == Step::REMOVED || state == Step::REMOVE_PENDING || state == Step::COMPLETED ||
            state == Step::NOT_RUN) {
            if (api && (state == Step::NOT_RUN || state == Step::REMOVED)) _a.tellAPI(st);
            // A Completed step has nothing left to remove: it is counted as a Removed one is.
            if (state == Step::REMOVED || state == Step::COMPLETED) count(st);
            else _a.removeStep(st);
        } else {
            st->Lock(fn);
            _a.requeueStep(st, Step::COMPLETE_PENDING);
            int n = st->machineCount();
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", sid.c_str(), n);
            if (n == 0) completeStep(st, Step::REMOVED);
            for (int i = 0; i < n; i++) {
                BvMachine* m = st->machines[i];
                if (!_a.queueCompleteJob(st, i)) {
                    dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                             m ? m->name().c_str() : "");
                    continue;
                }
                dprintfx(D_JOB, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().c_str());
            }
            st->UnLock(fn);
        }
        st->rel_stepRef(fn);
    }
    dropJob(j, fn);
    return result;
}

}  // namespace sqcompletion
