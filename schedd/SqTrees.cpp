// The job and step trees: look-ups, insertion, deletion and job numbers.
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "schedd/SqDaemon.h"
#include "thread/Thread.h"

// ---------------------------------------------------------------- locked wrappers

ScheddStep* SqDaemon::findStep(const string& id, const char* label) {
    ReadLock g(globalScheddTreeLock, label);
    return doFindStep(id, label);
}

ScheddStep* SqDaemon::findStep(SqStep* s, const char* label) {
    if (!s) return nullptr;
    return findStep(s->id(), label);
}

ScheddStep* SqDaemon::getStep(SqStep* s, const char* label) {
    WriteLock g(globalScheddTreeLock, label);
    return doGetStep(s, label);
}

ScheddJob* SqDaemon::findJob(const string& id) {
    WriteLock g(globalScheddTreeLock, "SqDaemon::findJob");
    return doFindJob(id);
}

void SqDaemon::deleteJob(Job* j) {
    if (!j) return;
    ScheddJob* sj = findJob(j->id());
    if (sj) {
        string id = sj->jobId;
        int n = sj->rel_ref(nullptr);
        dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                                : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                 "void SqDaemon::deleteJob(Job*)", id.c_str(), n);
    }
    WriteLock g(globalScheddTreeLock, "SqDaemon::deleteJob");
    doDeleteJob(j);
}

// ---------------------------------------------------------------- with the lock held

ScheddStep* SqDaemon::doFindStep(const string& id, const char*) {
    auto it = _stepTree.find(id.str());
    if (it == _stepTree.end()) return nullptr;
    it->second->get_stepRef("virtual ScheddStep* SqDaemon::doFindStep(const string&, const char*)");
    return it->second;
}

ScheddStep* SqDaemon::doGetStep(SqStep* s, const char*) {
    std::string key = s->id().str();
    auto it = _stepTree.find(key);
    if (it != _stepTree.end()) return it->second;
    ScheddStep* rec = new ScheddStep(s);
    rec->services = &_services;
    _stepTree.emplace(key, rec);
    // The record of the step's job holds the job record while it lives. A step whose job is
    // not in the job tree gets none, and every user of the job pointer checks for it.
    if (s->job()) rec->job = doFindJob(s->job()->id());
    rec->get_stepRef("virtual ScheddStep* SqDaemon::doGetStep(SqStep*, const char*)");
    return rec;
}

ScheddJob* SqDaemon::doFindJob(const string& id) {
    auto it = _jobTree.find(id.str());
    if (it == _jobTree.end()) return nullptr;
    int n = it->second->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* SqDaemon::doFindJob(string&)", id.c_str(), n);
    return it->second;
}

ScheddJob* SqDaemon::doGetJob(SqJob* j) {
    std::string key = j->id().str();
    auto it = _jobTree.find(key);
    if (it != _jobTree.end()) return it->second;
    ScheddJob* rec = new ScheddJob(j, &_services);
    _jobTree.emplace(key, rec);
    int n = rec->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* SqDaemon::doGetJob(SqJob*)", rec->jobId.c_str(), n);
    return rec;
}

void SqDaemon::doDeleteJob(Job* j) {
    std::string key = j->id().str();
    auto jt = _jobTree.find(key);
    if (jt == _jobTree.end()) return;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
        auto st = _stepTree.find(js->id().str());
        if (st == _stepTree.end()) continue;
        ScheddStep* rec = st->second;
        _stepTree.erase(st);
        // The step leaves the counts of the states that follow live steps.
        if (rec->step) {
            WriteLock cl(count_lock, "SqDaemon::doDeleteJob");
            _counts.forget(rec->step->state(), rec->step->holdType);
        }
        rec->rel_stepRef("virtual void SqDaemon::doDeleteJob(Job*)");
    }
    ScheddJob* sj = jt->second;
    _jobTree.erase(jt);
    string id = sj->jobId;
    int n = sj->rel_ref(nullptr);
    dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                            : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             "virtual void SqDaemon::doDeleteJob(Job*)", id.c_str(), n);
    dprintfx(D_FULLDEBUG, "Send BVR_JOB_DELETE_EVENT for job %s.\n", id.c_str());
    auto* ev = new DeleteJobRmEvent();
    ev->schedulerId = static_cast<SqJob*>(j)->schedulerId;
    ev->jobName = id + "@" + j->scheddHost;
    queueRmEvent(ev, "virtual void SqDaemon::doDeleteJob(Job*)");
}

void SqDaemon::queueRmEvent(RmEvent* e, const char* label) {
    WriteLock g(schedulerRegistrationsLock, label);
    schedulerRegistrations.queueEvent(e);
}

int SqDaemon::stepTreeSize() {
    ReadLock g(globalScheddTreeLock, "SqDaemon::stepTreeSize");
    return (int)_stepTree.size();
}

int SqDaemon::jobTreeSize() {
    ReadLock g(globalScheddTreeLock, "SqDaemon::jobTreeSize");
    return (int)_jobTree.size();
}

std::vector<ScheddStep*> SqDaemon::allSteps(const char* label) {
    std::vector<ScheddStep*> v;
    ReadLock g(globalScheddTreeLock, label);
    for (auto& kv : _stepTree) {
        kv.second->get_stepRef(label);
        v.push_back(kv.second);
    }
    return v;
}

// ---------------------------------------------------------------- insertion

int SqDaemon::insertJob(SqJob* job, int recovering) {
    if (!job) return 1;
    string id = job->id();
    {
        WriteLock g(globalScheddTreeLock, "SqDaemon::insertJob");
        ScheddJob* dup = doFindJob(id);
        if (dup) {
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", id.c_str());
            int n = dup->rel_ref(nullptr);
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n",
                     "int SqDaemon::insertJob(SqJob*, int)", id.c_str(), n);
            return 1;
        }
        doGetJob(job);
    }
    if (job->schedulerId.empty()) job->schedulerId = kOwnSchedulerId;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        SqStep* st = dynamic_cast<SqStep*>(js);
        if (!st || !insertStep(st, recovering)) {
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", js->id().c_str());
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Unable to recover from this error. Aborting.\n");
            // The job is taken out again, with the steps already inserted: a job is either
            // whole in the trees or not there at all.
            deleteJob(job);
            return 1;
        }
    }
    return 0;
}

ScheddStep* SqDaemon::insertStep(SqStep* step, int recovering) {
    static const char* label = "ScheddStep* SqDaemon::insertStep(SqStep*, int)";
    ScheddStep* found = findStep(step, label);
    if (found) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().c_str());
        found->rel_stepRef(label);
        return nullptr;
    }
    ScheddStep* rec = getStep(step, label);
    if (recovering) rec->flags |= ScheddStep::RECOVERED;
    rec->Lock(label);
    enqueueStep(rec);
    syncNewStep(rec);
    rec->UnLock(label);
    dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n", rec->stepId.c_str(),
             rec->refCount());
    return rec;
}

int SqDaemon::createCluster(std::string* why) {
    // The job queue hands out its numbers under its own lock; the trees need not wait for
    // the disk meanwhile.
    int n = -1;
    if (!jobQueue) {
        if (why) *why = "it has no job queue";
        return -1;
    }
    {
        // Numbers are taken from the queue in blocks, so that one disk write covers many
        // GetJobid requests; a block cut short by a restart is never handed out again.
        std::lock_guard<std::mutex> g(_clusterLock);
        if (_nextCluster <= 0 || _nextCluster >= _clusterLimit) {
            errno = 0;
            int first = jobQueue->getCluster();
            if (first > 0) {
                _nextCluster = first;
                // Only the number the queue has taken past is given when the block cannot be
                // stored: a restart must never hand out a number again.
                _clusterLimit = jobQueue->setCluster(first + kClusterBlock) == 0 ? first + kClusterBlock : first + 1;
            } else {
                int e = errno ? errno : EIO;
                dprintfx(D_ALWAYS, "%s: Cannot take a new job number from the job queue, errno = %d (%s)\n",
                         "int SqDaemon::createCluster()", e, std::strerror(e));
                if (why) *why = std::string("its job queue cannot store a new job number: ") + std::strerror(e);
            }
        }
        if (_nextCluster > 0 && _nextCluster < _clusterLimit) n = _nextCluster++;
    }
    if (n > 0) {
        std::lock_guard<std::mutex> g(_issuedLock);
        _issued.insert(n);
    }
    return n;
}

int SqDaemon::takeIssuedNumber(int n) {
    std::lock_guard<std::mutex> g(_issuedLock);
    auto it = _issued.find(n);
    if (it == _issued.end()) return 0;
    _issued.erase(it);
    return 1;
}
