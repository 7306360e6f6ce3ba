// Recovery of the jobs of the job queue at start-up.
#include <malloc.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "schedd/SqDaemon.h"
#include "schedd/completion/ScheddCompletion.h"
#include "thread/Thread.h"

int SqDaemon::jobFromSpool(Job* j) {
    spoolJobList.push_back(j);
    return 1;
}

void SqDaemon::readJobQueue() {
    dprintfx(D_TRANSACTION, "Reading job queue\n");
    spoolJobList.clear();
    std::vector<std::string> marks;
    std::set<int> unfinished = unfinishedArrivals(marks);
    std::unordered_set<int> owned;
    // The decoding threads grow their heaps by tens of megabytes at a time while the jobs are
    // made, not by the default 128 KB: each growth stops the other threads' page faults.
    mallopt(M_TOP_PAD, 32 << 20);
    // A line or two for each job: written together, not one by one on the way of the jobs.
    std::optional<HeldLog> held(std::in_place);
    // Each job is recovered as the scan hands it on, while the scan decodes the jobs after it.
    // Which spool files belong to a job is decided by the jobs the scan gave, as before; the
    // files of no job go once every job is in.
    if (jobQueue)
        jobQueue->scan([&](Job* j) {
            if (unfinished.count(j->queueKey())) {
                dropUnfinishedArrival(j);
                return 1;
            }
            if (SqJob* sj = dynamic_cast<SqJob*>(j)) owned.insert(sj->clusterNumber());
            doScanQueueJob(j);
            return 1;
        });
    mallopt(M_TOP_PAD, 128 << 10);
    for (const std::string& m : marks) jobQueue->removeRecord(m, 1);
    if (_completion->removeJobFilesFromSpool(owned) != 0)
        dprintfx(D_ALWAYS, "%s: Error during recovery processing of jcf and executable files.\n",
                 "void SqDaemon::readJobQueue()");
    dprintfx(D_TRANSACTION, "Done reading job queue\n");
    requeueAllSteps();
    dprintfx(D_TRANSACTION, "Done requeuing all steps\n");
    held.reset();
    // The records read and the decoders' scratch are freed; give the pages back.
    malloc_trim(0);
    dprintfx(D_ALWAYS, "%s: %d jobs recovered from the job queue.\n", "void SqDaemon::readJobQueue()",
             jobTreeSize());
}

// A job whose arrival was cut short (the daemon ended before all its files were in the spool)
// still carries its arrival mark: its submitter was never told it was accepted, so it leaves
// the job queue, and its spool files go with the other files no job owns.
std::set<int> SqDaemon::unfinishedArrivals(std::vector<std::string>& marks) {
    std::set<int> unfinished;
    if (!jobQueue) return unfinished;
    for (auto& [key, value] : jobQueue->scan_all("A:")) {
        marks.push_back(key);
        char* end = nullptr;
        long n = std::strtol(key.c_str() + 2, &end, 10);
        if (end && *end == '\0' && n > 0 && n <= INT_MAX) unfinished.insert((int)n);
    }
    return unfinished;
}

void SqDaemon::dropUnfinishedArrival(Job* j) {
    static const char* fn = "void SqDaemon::dropUnfinishedArrivals()";
    dprintfx(D_ALWAYS, "%s: Job %s did not arrive completely; it is removed from the job queue.\n", fn, j->id().c_str());
    if (_completion->removeFromQueue(j) < 0) {
        // Its files stay while the queue still holds it.
        dprintfx(D_ALWAYS, "%s: Job %s cannot be removed from the Job Queue, errno = %d (%s)\n", fn, j->id().c_str(), errno,
                 std::strerror(errno));
    } else {
        _completion->removeJobFiles(j, "did not arrive completely");
    }
    disposeElement(j);
}

void SqDaemon::doScanQueueJob(Job* j) {
    static const char* label = "void SqDaemon::doScanQueueJob(Job*)";
    SqJob* job = dynamic_cast<SqJob*>(j);
    if (!job) {
        disposeElement(j);
        return;
    }
    job->get_ref(label);
    if (insertJob(job, 1) != 0) {
        // A duplicate (or a job that could not be entered whole) is not kept twice.
        dprintfx(D_ALWAYS, "doScanQueueJob: Job %s from the job queue is not recovered.\n", job->id().c_str());
        job->rel_ref(label);
        return;
    }
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        SqStep* st = dynamic_cast<SqStep*>(js);
        if (!st) continue;
        ScheddStep* rec = findStep(st->id(), label);
        int s = st->state();
        if (rec) {
            rec->Lock(label);
            rec->reattachDispatchUsage();
            for (int i = 0; i < st->machineCount(); i++) {
                Status* x = st->statusAt(i);
                if (!x || !x->pendingUpdate) continue;
                rec->get_stepRef("doScanQueueJob");
                BvMachine* m = st->machineAt(i);
                int rc = Thread::startFn([rec, m] { SqDaemon::startJobStatusCommand(rec, m); },
                                         "startJobStatusCommand");
                if (rc < 0) {
                    dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                             rec->stepId.c_str(), rc);
                    rec->rel_stepRef("doScanQueueJob");
                }
            }
            dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", rec->stepId.c_str(), st->stateName());
            if ((s >= Step::PENDING && s <= Step::VACATE_PENDING) || (s >= Step::PREEMPTED && s <= Step::RESUME_PENDING)) {
                verifyJobStatus(rec);
            } else if ((s == Step::COMPLETED || s == Step::REMOVED) && st->machineCount() > 0) {
                std::vector<string> hosts;
                for (int i = 0; i < st->machineCount(); i++)
                    if (st->machineAt(i)) hosts.push_back(st->machineAt(i)->name());
                sendHierJobCmd(rec->stepId, transNumber(Trans::RmStartdFilesTx), hosts, st->dispatchTime);
            }
            rec->UnLock(label);
            rec->rel_stepRef("doScanQueueStep");
        }
        if (st->stepType == 1 && job->schedulerId != kOwnSchedulerId && st->jobKey >= 0)
            jobKeys.recordJobKey(st, (unsigned)st->jobKey);
    }
    job->rel_ref(label);
}
