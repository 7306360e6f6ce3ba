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
#include "core/Log.h"
#include "model/Machine.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "schedd/arrival/ArrivalFiles.h"
#include "schedd/arrival/JobArrival.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqTransactions.h"
#include "thread/Thread.h"
#include "wire/ManagerMessages.h"

static const char* kArrival = "void SqDaemon::jobArrivedFromSubmit(BvStream&)";

int SqDaemon::receiveSubmitUsersJCF(BvStream& s, SqJob* job, SpooledFiles& spooled) {
    return sq::receiveCommandFile(s, job, jcfPath(job->clusterNumber()), spooled);
}

int SqDaemon::receiveSubmitExecutables(BvStream& s, SqJob* job, SpooledFiles& spooled) {
    return sq::receiveExecutables(
        s, job, [this](int cluster, int index) { return executablePath(cluster, index); }, spooled);
}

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
        setNotRunInPlace(st);
        st->completionCode = 1002;
        if (ScheddStep* s = findStep(st->id(), "void SqDaemon::dontRun(Job*, String&)")) {
            s->flags |= ScheddStep::NOT_RUN;
            tellAPI(s);
            s->rel_stepRef("void SqDaemon::dontRun(Job*, String&)");
        }
    }
}

// The mark of a job whose arrival has not ended: it is written with the job and taken away only
// when every file of the job is in the spool, just before the submitter is told the job was
// accepted. A job that still carries it when the daemon starts was never accepted.
static std::string arrivalMark(int number) { return "A:" + std::to_string(number); }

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

    if (deCryption(job) < 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 job->submitHost.c_str(), job->number, job->owner.c_str());
        sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
        return;
    }
    // The daemon that owns the job is this one; execution daemons and starters report here.
    if (job->scheddHost.empty()) job->scheddHost = localName();
    // A step whose job command file asks for a hold arrives on user hold, from now on.
    sq::holdOnArrival(job, (int)time(nullptr));
    // A job already in the queue is a duplicate whatever its number.
    if (insertJob(job, 0) != 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                 job->submitHost.c_str(), job->number);
        sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
        return;
    }
    // The spool files are named by the job number: only a number this daemon handed out and
    // that no job uses yet is taken, so one job never writes over another job's files.
    if (!takeIssuedNumber(job->clusterNumber())) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d refused: job number %d was not issued by this Schedd or is in use.\n",
                 job->submitHost.c_str(), job->number, job->clusterNumber());
        deleteJob(job);
        sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
        return;
    }
    // A job this daemon cannot take is told so after its files, with the reason (answer 2);
    // it is never stored.
    std::string refusal = sq::arrivalRefusal(job, [](const string& user) { return requestMayActFor(user) != 0; });
    const std::string mark = arrivalMark(job->number);
    bool marked = false;
    auto unmark = [&] {
        if (!marked) return;
        WithoutControl w;
        if (jobQueue) jobQueue->removeRecord(mark, 1);
        marked = false;
    };
    // Taking the job out again: from the job queue when it was stored there, and its mark.
    auto dropJob = [&] {
        if (refusal.empty()) terminateJob(job, 1, 0);
        else deleteJob(job);
        unmark();
    };
    auto fail = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s", why);
        clearSpoolDirectory(job, 1);
        dropJob();
        sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
    };
    // The job's spool files, open until they are synced with the removal of the mark.
    SpooledFiles spooled;
    struct Closer {
        SpooledFiles& v;
        ~Closer() {
            for (auto& f : v) delete f.first;
        }
    } closer{spooled};
    // The files come at the submitter's pace; other transactions go on meanwhile.
    auto receiveFiles = [&]() -> const char* {
        s.decode();
        s.skiprecord();
        if (!receiveSubmitExecutables(s, job, spooled)) return "JOB_ARRIVED: Cannot receive executables from request.\n";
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
        if (!receiveSubmitUsersJCF(s, job, spooled)) return "JOB_ARRIVED: Cannot receive users JCF from request.\n";
        return nullptr;
    };
    if (job->kind == 1) {
        int now = (int)time(nullptr);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
            if (Step* st = dynamic_cast<Step*>(js)) st->startTime = now;
    }
    // From the store to the synced end of the arrival, nothing needs the daemon's trees: it
    // is one stretch without the control, taken again only to go on with the job or to take
    // it out. The mark goes first. Neither it nor the job waits for the disk: the journal
    // keeps them in order, and the synced removal of the mark at the end takes both there
    // with it; a job lost in a crash before that was never accepted. Once every file is in
    // the spool, the job is the queue's, before the submitter hears that it was accepted:
    // the files are made durable in the same commit as the removal of the mark (they travel
    // in the job queue's journal), so an accepted job never comes back without them. The
    // wait for the disk comes before the first step is locked: a thread that waits for the
    // control must hold no step lock.
    int stored = 0, kept = -1;
    int storeErrno = 0;
    bool answered = false;
    const char* failure = nullptr;
    {
        WithoutControl w;
        if (refusal.empty()) {
            errno = 0;
            if (!jobQueue) stored = -1;
            else if ((stored = jobQueue->storeRecord(mark, job->id().str(), 0)) == 0) {
                marked = true;
                stored = jobQueue->store(*job, 0);
            }
            if (stored < 0) storeErrno = errno ? errno : EIO;
        }
        if (stored == 0) answered = sq::arrivalReply(s, brev::wire::JobArrivalAnswer::Taken);
        if (answered && job->kind != 1) failure = receiveFiles();
        if (answered && !failure && refusal.empty() && jobQueue) {
            std::vector<JobQueue::WrittenFile> files;
            for (auto& f : spooled) files.push_back({f.first->fd(), f.second.str()});
            errno = 0;
            kept = jobQueue->removeRecord(mark, files);
            if (kept != 0) storeErrno = errno ? errno : EIO;
        }
    }
    if (stored < 0) {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Cannot store job %s in JobQueue, errno = %d (%s). No further processing will occur.\n",
                 job->id().c_str(), storeErrno, std::strerror(storeErrno));
        unmark();
        sq::arrivalRefuse(s, sq::arrivalStoreFailure(job, storeErrno));
        deleteJob(job);
        return;
    }
    if (!answered) {
        dropJob();
        return;
    }
    if (failure) {
        fail(failure);
        return;
    }

    if (!refusal.empty()) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: %s\n", refusal.c_str());
        clearSpoolDirectory(job, 1);
        dropJob();
        if (!sq::arrivalReply(s, brev::wire::JobArrivalAnswer::Refused) ||
            !brev::wire::JobArrivalReason{string(refusal.c_str())}.encode(s) || !s.endofrecord(TRUE))
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot send the reason for refusing job %s to the request.\n",
                     job->id().c_str());
        return;
    }
    if (kept != 0) {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Cannot store job %s in JobQueue, errno = %d (%s). No further processing will occur.\n",
                 job->id().c_str(), storeErrno, std::strerror(storeErrno));
        clearSpoolDirectory(job, 1);
        dropJob();
        sq::arrivalRefuse(s, sq::arrivalStoreFailure(job, storeErrno));
        return;
    }
    marked = false;

    Step* firstStep = job->firstStep();
    ScheddStep* first = firstStep ? findStep(firstStep->id(), kArrival) : nullptr;
    if (!first) {
        dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
                 kArrival, firstStep ? firstStep->id().c_str() : "", job->id().c_str());
        clearSpoolDirectory(job, 1);
        dropJob();
        sq::arrivalReply(s, brev::wire::JobArrivalAnswer::NotTaken);
        return;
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
        clearSpoolDirectory(job, 1);
        terminateJob(job, 1, 0);
        return;
    }
    // Exported credentials are not kept with the job by this daemon: the job as stored at
    // the first answer is the job, and nothing needs to be written again.
    if (job->credential() && job->credential()->receiveExportedCreds() > 0) {
        dprintfx(D_JOBQUEUE, "(%s)Spooling credentials\n", job->id().c_str());
        // Written under the control: this thread holds the first step's lock, and a thread
        // that waits for the control while it holds a step lock can wait for ever.
        if (jobQueue->update(*job) < 0)
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot update job %s in JobQueue.\n", job->id().c_str());
        dprintfx(D_JOBQUEUE, "(%s)Spooled credentials\n", job->id().c_str());
    }

    ScheddJob* sj = findJob(job->id());
    if (!sj) {
        dprintfx(D_ALWAYS, "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
                 job->id().c_str(), job->name().c_str());
        release();
        clearSpoolDirectory(job, 1);
        terminateJob(job, 1, 0);
        return;
    }
    if (job->schedulerId == kOwnSchedulerId)
        queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(sj));
    dprintfx(D_FULLDEBUG, "Send BVR_JOB_ADD_EVENT for job %s.\n", job->id().c_str());
    {
        auto* ev = new AddJobRmEvent();
        ev->schedulerId = job->schedulerId;
        ev->job(job);
        queueRmEvent(ev, kArrival);
    }
    string id = sj->jobId;
    int n = sj->rel_ref(kArrival);
    dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                            : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             kArrival, id.c_str(), n);
    release();
}
