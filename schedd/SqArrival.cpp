// Job arrival: the job object, its checks, the trees and the job queue, the executables and
// the job command file into the spool, and the announcement to the central manager.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/BvNetProcess.h"
#include "wire/RequestCredential.h"
#include "model/Credential.h"
#include "daemon/JobQueue.h"
#include "daemon/RemoteReturn.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "model/ClusterInfo.h"
#include "core/Log.h"
#include "model/Machine.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "schedd/arrival/ArrivalFiles.h"
#include "schedd/arrival/ArrivalStore.h"
#include "schedd/arrival/JobArrival.h"
#include "schedd/SqDaemon.h"
#include "schedd/links/CmCommands.h"
#include "schedd/SqTransactions.h"
#include "thread/Thread.h"
#include "wire/ManagerMessages.h"

static const char* kArrival = "void SqDaemon::jobArrivedFromSubmit(BvStream&)";

void SqDaemon::putJobOnUserHold(Job* job) {
    dprintfx(D_ALWAYS, "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
             "void SqDaemon::putJobOnUserHold(Job*)", job->id().c_str(), job->name().c_str());
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        SqStep* st = dynamic_cast<SqStep*>(js);
        if (!st) continue;
        st->holdType = 1;
        st->flags |= 0x10;
        st->lastHoldTime = time(nullptr);
        if (jobQueue) jobQueue->update(*st);
    }
    if (jobQueue && jobQueue->update(*job) < 0)
        dprintfx(D_ALWAYS, "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n",
                 "void SqDaemon::putJobOnUserHold(Job*)", job->id().c_str(), job->name().c_str());
}

void SqDaemon::dontRun(Job* job, const string& text) {
    dprintfx(D_ALWAYS, "%s: %s\n", "void SqDaemon::dontRun(Job*, String&)", text.c_str());
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        SqStep* st = dynamic_cast<SqStep*>(js);
        if (!st) continue;
        st->messages(text);
        st->startTime = 0;
        CmCommands::setNotRunInPlace(st);
        st->completionCode = 1002;
        if (ScheddStep* s = findStep(st->id(), "void SqDaemon::dontRun(Job*, String&)")) {
            s->flags |= ScheddStep::NOT_RUN;
            tellAPI(s);
            s->rel_stepRef("void SqDaemon::dontRun(Job*, String&)");
        }
    }
}

namespace {

// One arrival from its check to its answer: the daemon's steps around the arrival part's.
struct Arrival {
    SqDaemon& d;
    BvStream& s;
    SqJob* job;
    std::string refusal;  // why the job is not taken (told after its files); empty when it is
    sq::ArrivalStore store;
    // The job's spool files, open until they are synced with the removal of the mark.
    sq::SpooledFiles spooled;
    // A job for another cluster: it passes through here on its way out and is not stored in
    // the job queue.
    bool remote = false;

    Arrival(SqDaemon& daemon, BvStream& stream, SqJob* j) : d(daemon), s(stream), job(j), store(daemon.jobQueue, j) {}
    ~Arrival() {
        for (auto& f : spooled) delete f.first;
    }

    // check: the job's credentials, its place in the trees and its number; false when it was
    // refused (answered). What the arrival part's checks refuse is told after the files.
    bool check() {
        if (deCryption(job) < 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                     job->submitHost.c_str(), job->number, job->owner.c_str());
            sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
            return false;
        }
        // The daemon that owns the job is this one; execution daemons and starters report here.
        if (job->scheddHost.empty()) job->scheddHost = d.localName();
        // A step whose job command file asks for a hold arrives on user hold, from now on.
        sq::holdOnArrival(job, (int)time(nullptr));
        // A job already in the queue is a duplicate whatever its number.
        if (d.insertJob(job, 0) != 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                     job->submitHost.c_str(), job->number);
            sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
            return false;
        }
        remote = sq::jobIsForAnotherCluster(job, BvConfig::this_cluster);
        if (remote) dprintfx(D_MUSTER, "(MUSTER)JOB_ARRIVED: Processing remote job %s.\n", job->id().c_str());
        if (remote && job->submitHost != d.localName()) {
            // Submitted on another host: its files here are named by a number of this daemon's.
            int n = d.createCluster();
            if (n < 0) {
                dprintfx(D_ALWAYS, "JOB_ARRIVED: No job queue key for remote job %s.\n", job->id().c_str());
                d.deleteJob(job);
                sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
                return false;
            }
            job->clusterNumber(n);
            dprintfx(D_MUSTER, "(MUSTER)JOB_ARRIVED: Getting new job queue key %d for job to use for executable file names.\n", n);
        } else if (!d.takeIssuedNumber(job->clusterNumber())) {
            // The spool files are named by the job number: only a number this daemon handed out
            // and that no job uses yet is taken, so one job never writes over another job's files.
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d refused: job number %d was not issued by this Schedd or is in use.\n",
                     job->submitHost.c_str(), job->number, job->clusterNumber());
            d.deleteJob(job);
            sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
            return false;
        }
        refusal = sq::arrivalRefusal(job, [](const string& user) { return requestMayActFor(user) != 0; });
        if (job->kind == 1) {
            int now = (int)time(nullptr);
            UiLink<JobStep>* c = nullptr;
            for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
                if (Step* st = dynamic_cast<Step*>(js)) st->startTime = now;
        }
        return true;
    }

    // Taking the job out again: from the job queue when it was stored there, and its mark.
    void drop() {
        if (remote) d.deleteJob(job);
        else if (refusal.empty()) d.terminateJob(job, 1, 0);
        else d.deleteJob(job);
        store.unmark();
    }
    void fail(const char* why) {
        dprintfx(D_ALWAYS, "%s", why);
        d.clearSpoolDirectory(job, 1);
        drop();
        sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
    }
    void storeFailed() {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Cannot store job %s in JobQueue, errno = %d (%s). No further processing will occur.\n",
                 job->id().c_str(), store.error(), std::strerror(store.error()));
    }

    // files: the executables and the job command file, at the submitter's pace; null when
    // all came, else what failed.
    const char* receiveFiles() {
        s.decode();
        s.skiprecord();
        if (!sq::receiveExecutables(
                s, job, [this](int cluster, int index) { return d.executablePath(cluster, index); }, spooled))
            return "JOB_ARRIVED: Cannot receive executables from request.\n";
        Machine* peer = Thread::peer();
        int version = peer ? peer->getLastKnownVersion() : 0;
        if (version == 0) version = 203;
        if (version < 100) return nullptr;
        s.decode();
        s.skiprecord();
        brev::wire::CommandFileFlag flag;
        if (!flag.decode(s)) return "JOB_ARRIVED: Cannot receive JCF flag from request.\n";
        if (!flag.follows) return nullptr;
        dprintfx(D_JOBFILES, "(MUSTER)JOB_ARRIVED: Receiving users JCF.\n");
        s.skiprecord();
        if (!sq::receiveCommandFile(s, job, d.jcfPath(job->clusterNumber()), spooled))
            return "JOB_ARRIVED: Cannot receive users JCF from request.\n";
        return nullptr;
    }

    // store and files: from the store to the synced end of the arrival nothing needs the
    // daemon's trees, so it is one stretch without the control, taken again only to go on with
    // the job or to take it out. Once every file is in the spool the job is the queue's, before
    // the submitter hears that it was accepted, so an accepted job never comes back without its
    // files. The wait for the disk comes before the first step is locked: a thread that waits
    // for the control must hold no step lock. False when the arrival ended here (answered).
    bool storeAndReceive() {
        int stored = 0, kept = -1;
        bool answered = false;
        const char* failure = nullptr;
        {
            WithoutControl w;
            if (refusal.empty() && !remote) stored = store.store();
            if (stored == 0) answered = sq::arrivalReply(s, brev::wire::JobArrivalAnswer::Taken);
            if (answered && job->kind != 1) failure = receiveFiles();
            if (answered && !failure && refusal.empty() && remote) kept = 0;
            else if (answered && !failure && refusal.empty() && d.jobQueue) kept = store.keep(spooled);
        }
        if (stored < 0) {
            storeFailed();
            store.unmark();
            sq::arrivalRefuse(s, sq::arrivalStoreFailure(job, store.error()));
            d.deleteJob(job);
            return false;
        }
        if (!answered) {
            drop();
            return false;
        }
        if (failure) {
            fail(failure);
            return false;
        }
        if (!refusal.empty()) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: %s\n", refusal.c_str());
            d.clearSpoolDirectory(job, 1);
            drop();
            if (!sq::arrivalReply(s, brev::wire::JobArrivalAnswer::Refused) ||
                !brev::wire::JobArrivalReason{string(refusal.c_str())}.encode(s) || !s.endofrecord(TRUE))
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot send the reason for refusing job %s to the request.\n",
                         job->id().c_str());
            return false;
        }
        if (kept != 0) {
            storeFailed();
            d.clearSpoolDirectory(job, 1);
            drop();
            sq::arrivalRefuse(s, sq::arrivalStoreFailure(job, store.error()));
            return false;
        }
        return true;
    }

    // answer: the submitter hears the job was accepted (under its first step's lock), and the
    // central manager and the registered schedulers are told of it.
    // answer of a job for another cluster: the submitter hears the job was accepted, and the job
    // goes on its way out of this cluster.
    void answerRemote() {
        if (!sq::arrivalReply(s, brev::wire::JobArrivalAnswer::Taken)) {
            d.clearSpoolDirectory(job, 1);
            d.deleteJob(job);
            return;
        }
        const int origin = job->clusterInfo()->originCommand();
        if (job->credential() && job->credential()->receiveExportedCreds() < 0) {
            string text = string::format("Unable to forward credentials for Job %s.\n", job->id().c_str());
            dprintfx(D_ALWAYS, "%s", text.c_str());
            d.sendSubmitReturnData(job, brev::RETURN_DIRECT, 1, origin, -1, text);
            d.clearSpoolDirectory(job, 1);
            d.deleteJob(job);
            return;
        }
        ScheddJob* sj = d.findJob(job->id());
        if (!sj) {
            string text = string::format(
                "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                job->id().c_str(), job->name().c_str());
            dprintfx(D_ALWAYS, "%s", text.c_str());
            d.clearSpoolDirectory(job, 1);
            d.sendSubmitReturnData(job, brev::RETURN_DIRECT, 1, origin, -1, text);
            d.deleteJob(job);
            return;
        }
        int rc;
        if (job->clusterInfo()->metricRequest) {
            // The installation exit chooses the cluster on a thread of its own, which routes
            // the job or rejects it.
            dprintfx(D_MUSTER, "(MUSTER) JOB_ARRIVED: Job has made a metric request, calling processClusterMetric.\n");
            string text;
            rc = d.processClusterMetric(sj, text);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "(MUSTER) %s: %s.\n", kArrival, text.c_str());
                d.sendSubmitReturnData(job, brev::RETURN_DIRECT, 1, origin, -1, text);
            }
        } else {
            string command("bvsubmit");
            rc = d.sendRemoteJob(job->clusterInfo(), sj, command);
        }
        if (rc != 0) {
            d.clearSpoolDirectory(job, 1);
            d.deleteJob(job);
        }
        string id = sj->jobId;
        int n = sj->rel_ref(kArrival);
        dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                                : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                 kArrival, id.c_str(), n);
    }

    void answer() {
        if (remote) return answerRemote();
        Step* firstStep = job->firstStep();
        ScheddStep* first = firstStep ? d.findStep(firstStep->id(), kArrival) : nullptr;
        if (!first) {
            dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
                     kArrival, firstStep ? firstStep->id().c_str() : "", job->id().c_str());
            d.clearSpoolDirectory(job, 1);
            drop();
            sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
            return;
        }
        // The input files whose two paths differ are copied as the owner before the job is
        // accepted; a copy that fails refuses it. The copy runs before the step is locked: it
        // gives the control up while the child works, and a thread that waits for the control
        // must hold no step lock (nothing else knows the job yet).
        if (job->hasClusterInputFiles()) {
            string error;
            if (job->copyLocalClusterInputFiles(d, nullptr, error) != 0) {
                dprintfx(D_ALWAYS, "(MUSTER)%s: %s", kArrival, error.c_str());
                first->rel_stepRef(kArrival);
                d.clearSpoolDirectory(job, 1);
                d.terminateJob(job, 1, 0);
                if (!sq::arrivalReply(s, brev::wire::JobArrivalAnswer::Refused) ||
                    !brev::wire::JobArrivalReason{error}.encode(s) || !s.endofrecord(TRUE))
                    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot send the reason for refusing job %s to the request.\n",
                             job->id().c_str());
                return;
            }
        }
        first->Lock(kArrival);
        dprintfx(D_ARRIVAL, "AR: %s: step %s is locked.\n", kArrival, first->stepId.c_str());
        auto release = [&] {
            first->UnLock(kArrival);
            dprintfx(D_ARRIVAL, "AR: %s: step %s is unlocked.\n", kArrival, first->stepId.c_str());
            first->rel_stepRef(kArrival);
        };
        if (!sq::arrivalReply(s, brev::wire::JobArrivalAnswer::Taken)) {
            release();
            d.clearSpoolDirectory(job, 1);
            d.terminateJob(job, 1, 0);
            return;
        }
        // Exported credentials are not kept with the job by this daemon: the job as stored at
        // the first answer is the job, and nothing needs to be written again.
        if (job->credential() && job->credential()->receiveExportedCreds() > 0) {
            dprintfx(D_JOBQUEUE, "(%s)Spooling credentials\n", job->id().c_str());
            // Written under the control: this thread holds the first step's lock, and a thread
            // that waits for the control while it holds a step lock can wait for ever.
            if (d.jobQueue->update(*job) < 0)
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue.\n", job->id().c_str());
            dprintfx(D_JOBQUEUE, "(%s)Spooled credentials\n", job->id().c_str());
        }

        ScheddJob* sj = d.findJob(job->id());
        if (!sj) {
            dprintfx(D_ALWAYS, "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                     job->id().c_str(), job->name().c_str());
            release();
            d.clearSpoolDirectory(job, 1);
            d.terminateJob(job, 1, 0);
            return;
        }
        if (job->schedulerId == kOwnSchedulerId)
            d.queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(sj));
        dprintfx(D_FULLDEBUG, "Send BVR_JOB_ADD_EVENT for job %s.\n", job->id().c_str());
        {
            auto* ev = new AddJobRmEvent();
            ev->schedulerId = job->schedulerId;
            ev->job(job);
            d.queueRmEvent(ev, kArrival);
        }
        string id = sj->jobId;
        int n = sj->rel_ref(kArrival);
        dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                                : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                 kArrival, id.c_str(), n);
        release();
    }
};

}  // namespace

// decode, check, store, files, answer.
void SqDaemon::jobArrivedFromSubmit(BvStream& s) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    SqJob* job = sq::decodeArrival(s);
    if (!job) return;
    dprintfx(D_TRANSACTION, "@@@ JOB_ARRIVED from bvsubmit jobid %d sched %s\n", job->number,
             job->submitHost.c_str());
    struct Holder {
        SqJob* j;
        ~Holder() { j->rel_ref(kArrival); }
    } holder{job};
    Arrival a(*this, s, job);
    if (!a.check()) return;
    if (!a.storeAndReceive()) return;
    a.answer();
}
