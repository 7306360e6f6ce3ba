// Insertion into the job and step trees (trees/), and job numbers.
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "schedd/SqDaemon.h"
#include "schedd/trees/ScheddTrees.h"
#include "thread/Thread.h"

// ---------------------------------------------------------------- the trees (trees/)

ScheddStep* SqDaemon::findStep(const string& id, const char* label) { return _trees->findStep(id, label); }

ScheddStep* SqDaemon::findStep(SqStep* s, const char* label) {
    if (!s) return nullptr;
    return findStep(s->id(), label);
}

ScheddStep* SqDaemon::getStep(SqStep* s, const char* label) { return _trees->getStep(s, label); }
ScheddJob* SqDaemon::findJob(const string& id) { return _trees->findJob(id); }
void SqDaemon::deleteJob(Job* j) { _trees->deleteJob(j); }
int SqDaemon::stepTreeSize() { return _trees->stepCount(); }
int SqDaemon::jobTreeSize() { return _trees->jobCount(); }
std::vector<ScheddStep*> SqDaemon::allSteps(const char* label) { return _trees->allSteps(label); }

void SqDaemon::queueRmEvent(RmEvent* e, const char* label) {
    WriteLock g(schedulerRegistrationsLock, label);
    schedulerRegistrations.queueEvent(e);
}

// ---------------------------------------------------------------- insertion

int SqDaemon::insertJob(SqJob* job, int recovering) {
    if (!job) return 1;
    string id = job->id();
    {
        WriteLock g(globalScheddTreeLock, "SqDaemon::insertJob");
        ScheddJob* dup = _trees->doFindJob(id);
        if (dup) {
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", id.c_str());
            int n = dup->rel_ref(nullptr);
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n",
                     "int SqDaemon::insertJob(SqJob*, int)", id.c_str(), n);
            return 1;
        }
        _trees->doGetJob(job);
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
