// Jobs from another cluster: RemoteJob (137) at an inbound scheduler daemon, ForwardRemoteJob
// (138) at an outbound one, and the last step of both roads, SqDaemon::processRemoteJob.
#include "schedd/SqRemoteArrival.h"

#include <unistd.h>

#include <cstring>
#include <libgen.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/JobQueue.h"
#include "daemon/RemoteReturn.h"
#include "daemon/SenderRule.h"
#include "model/ClusterInfo.h"
#include "model/Machine.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "schedd/RmEvents.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqTransactions.h"
#include "schedd/SqUserProxy.h"
#include "schedd/arrival/ArrivalFiles.h"
#include "schedd/links/CmReports.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/RemoteJob.h"

namespace {

// The set that goes with each number given to catalogue(). The messages processRemoteJob builds
// itself name their sets, 1 and 2, at the call.
constexpr int kSet = 56;
const char* kFn = "void RemoteJobInboundTransaction::do_command()";

using brev::remotejob::Ack;

// Builds a numbered message and returns it by value. The format is a parameter here, so the format
// warnings are switched off for this one call and each caller must match its arguments to the text
// itself. With prefix "bvsubmit: ", number 16 reads "bvsubmit: 2539-841 The Schedd cannot insert
// job ...". The texts end in a newline, which is why the log lines that print them add none.
template <class... A>
string catalogue(int number, const char* text, A... args) {
    string m;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    dprintfToBuf(m, (uint64_t)0x83, kSet, number, text, args...);
#pragma GCC diagnostic pop
    return m;
}

// The spooled files of a job made durable before the job is stored with them.
void syncAndClose(sq::SpooledFiles& spooled) {
    // The disk may be slow, so the control is given up for the whole loop. The caller must have
    // given up the job's lock first: the control is taken again on return, and a thread that waits
    // for it may hold no job lock.
    WithoutControl w;
    for (auto& f : spooled) {
        if (fsync(f.first->fd()) != 0)
            dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot sync %s, errno = %d.\n", kFn, f.second.c_str(), errno);
        delete f.first;
    }
    // The pointers are deleted by now; emptying the list keeps the destructor's closeAll from
    // deleting them again.
    spooled.clear();
}

// The way out for a job that is not kept: nothing is synced. It may be called again at no cost,
// since the list is empty after the first call.
void closeAll(sq::SpooledFiles& spooled) {
    for (auto& f : spooled) delete f.first;
    spooled.clear();
}

}  // namespace

// Catches the returns that leave spooled files open, such as a refused user mapping. After
// syncAndClose or closeAll there is nothing left to do.
RemoteJobInboundTransaction::~RemoteJobInboundTransaction() { closeAll(spooled_); }

// True when both the value and the end of the record went out, whatever the value was: a refusal
// that is sent still gives status 1. The stream is left encoding, so whoever reads next must call
// decode() first.
bool RemoteJobInboundTransaction::sendAck(int value) {
    stream.encode();
    return stream.route(value) && stream.endofrecord(TRUE);
}

// Sends errorText_, so the text must be set before the call. A distributing job gets no message
// here; its sender learns the outcome from the acknowledgements alone.
void RemoteJobInboundTransaction::tellError(int command) {
    if (distributing_ || !job_) return;
    // A refusal that names the move is its outcome: the daemon that holds the job hears of it.
    d_->sendSubmitReturnData(job_, 0, 1, command, -1, errorText_, true);
}

// The counterpart of tellError for a text that came with success: the same road, with return code
// 0. Callers empty errorText_ afterwards, so that a notice is not sent again as part of a later
// failure.
void RemoteJobInboundTransaction::tellInfo() {
    if (distributing_ || !job_ || errorText_.empty()) return;
    d_->sendSubmitReturnData(job_, 0, 0, originCmd_, 0, errorText_);
}

// For refusals from process() on, when files may already lie in the spool. The refusals before the
// first acknowledgement have received no file and call terminateJob alone. The record's reference
// stays with sj_ until releaseJob.
void RemoteJobInboundTransaction::cleanupJob() {
    if (!job_) return;
    d_->clearSpoolDirectory(job_, 1);
    d_->terminateJob(job_, 0, 0);
}

// Unlocks before dropping the reference, because the last reference takes the record away and its
// lock with it. locked_ has to follow each Lock and UnLock of sj_ in this class, or this would
// unlock twice or not at all. A second call does nothing.
void RemoteJobInboundTransaction::releaseJob() {
    if (locked_) {
        sj_->UnLock(kFn);
        locked_ = false;
    }
    if (!sj_) return;
    int n = sj_->rel_ref(kFn);
    // The count is 0 when the record has just been deleted, so the line uses the copied jobId_ and
    // not the job, and goes to the log at D_ALWAYS.
    dprintfx(n ? D_LOCKING : D_ALWAYS,
             n ? "%s: Job %s, jobRef count decremented to %d.\n" : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             kFn, jobId_.c_str(), n);
    sj_ = nullptr;
}

void RemoteJobInboundTransaction::releaseProxy() {
    if (!proxy_) return;
    int n = proxy_->rel_ref(kFn);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", kFn, n);
    proxy_ = nullptr;
}

// The common end of a failure while the job is being received. errorText_ must be set, and
// tellError comes before cleanupJob because it still reads the job. The caller remains responsible
// for releaseJob.
void RemoteJobInboundTransaction::failReception() {
    status = sendAck(0);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, errorText_.c_str());
    tellError(originCmd_);
    cleanupJob();
}

void RemoteJobInboundTransaction::do_command() {
    d_ = SqDaemon::of(arg);
    ownMachine_ = d_->ownMachine();
    myName_ = d_->localNameCopy();
    string peerName = peer ? string(peer->name()) : string("unknown");
    dprintfx(D_MUSTER | D_JOB, "(MUSTER) %s: Receiving remote job from %s.\n", kFn, peerName.c_str());
    stream.decode();
    int version = remoteVersion();
    int distributing = 0;
    // The integer is on the wire only from senders newer than kDistributeVersion. Reading it from
    // an older one would take the first bytes of the job itself. The same test decides about the
    // third acknowledgement at the end of process().
    if (version > brev::remotejob::kDistributeVersion && !stream.route(distributing)) {
        dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", kFn, peerName.c_str());
        status = 0;
        return;
    }
    Element* e = nullptr;
    int decoded = Element::route_decode(stream, e);
    auto* job = decoded && e ? dynamic_cast<SqJob*>(e) : nullptr;
    // Without a readable element no acknowledgement is sent and the status is 0. A failed decode
    // can still have produced an element, which is disposed of here.
    if (!decoded || !e) {
        if (e) disposeElement(e);
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive job from outbound Schedd %s.\n", kFn, peerName.c_str());
        status = 0;
        return;
    }
    if (!job) {
        // Something else than a job came where the job belongs: the copy is not valid.
        dprintfx(D_ALWAYS, "(MUSTER) %s: Outbound Schedd %s sent a %s where a job belongs.\n", kFn, peerName.c_str(),
                 e->type_name());
        disposeElement(e);
        status = sendAck(Ack::INVALID_COPY);
        return;
    }
    job_ = job;
    job_->get_ref(kFn);
    // Until the trees hold the job, the reference taken here is the only one.
    struct Decoded {
        // A reference to job_ itself, so the count is dropped at whichever return ends do_command.
        // That includes the return from process(), so job_ stays valid there after terminateJob or
        // releaseJob. Nothing that runs after do_command may use job_; the destructor touches only
        // the spooled files.
        SqJob*& j;
        ~Decoded() {
            if (j) j->rel_ref(kFn);
        }
    } holder{job_};
    // Copied, because messages and log lines still need the id when the job is gone.
    jobId_ = job_->id();
    dprintfx(D_TRANSACTION, "@@@ RemoteJobCmd stepid %s\n", jobId_.c_str());
    distributing_ = distributing != 0;
    Step* first = job_->firstStep();
    // The flag from the wire is written into the first step's variables because processRemoteJob
    // receives only the record and reads it back from there.
    if (distributing_ && first && first->stepVars()) first->stepVars()->flags |= StepVars::SV_DISTRIBUTING;

    // Whether the job was moved or submitted is written in the cluster information. Without it the
    // origin is unknown, hence the empty prefix and the command -1.
    ci_ = job_->clusterInfo();
    if (!ci_) {
        status = sendAck(Ack::INVALID_COPY);
        errorText_ = catalogue(15, "%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "",
                               jobId_.c_str(), myName_.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s %s", kFn, errorText_.c_str());
        tellError(-1);
        return;
    }
    // The sending cluster is the one the gateway's certificate and address name: a job that
    // claims to come from another cluster is not taken, and nothing is told to the cluster it
    // names.
    const std::string& from = brev::requestCluster();
    // The test for an empty name counts on its own: a request without a cluster would otherwise
    // match a job whose sending cluster is empty too.
    if (from.empty() || from != ci_->sendingCluster.str()) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s names the sending cluster %s but comes from a gateway of cluster %s.\n", kFn,
                 jobId_.c_str(), ci_->sendingCluster.c_str(), from.empty() ? "(none)" : from.c_str());
        status = sendAck(Ack::NOT_INBOUND);
        return;
    }
    // Replaces whatever the job carried by the name of the machine that is really connected.
    ci_->sendingScheddHost = peerName;
    // Sets the command that later reports are filed under and the prefix of their texts. movedJob
    // 1 gives MoveJobCmd and "bvmovejob: "; other values give JobArrived and "bvsubmit: ".
    if (ci_->movedJob == 1) {
        originCmd_ = transNumber(Trans::MoveJobCmd);
        command_ = "bvmovejob";
    } else {
        originCmd_ = transNumber(Trans::JobArrived);
        command_ = "bvsubmit";
    }
    string prefix = command_ + ": ";
    BvCluster* cluster = BvConfig::this_cluster;

    // A newly submitted scale-across job is taken in by the main scale-across cluster alone. A
    // distributing copy is let through here and tested against isScaleAcrossLocal further down; a
    // moved job is not tested.
    if (originCmd_ == transNumber(Trans::JobArrived) && first && first->stepVars() && (first->stepVars()->flags & StepVars::SV_SCALE_ACROSS) &&
        !distributing_ && !(cluster && cluster->isScaleAcrossMain())) {
        status = sendAck(Ack::INVALID_COPY);
        errorText_ = catalogue(70, "%1$s2539-895 Cluster %2$s and cluster %3$s do not have the same main scale-across cluster configured.\n",
                               "", ci_->sendingCluster.c_str(), ci_->destinationCluster.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s %s", kFn, errorText_.c_str());
        tellError(-1);
        return;
    }

    // The owner as the submitting cluster names it, mapped before the job is taken in.
    string user = job_->owner;
    string fromCluster = ci_->submittingCluster;
    // The mapper runs while no lock of this job is held. Its result is only kept here;
    // mapUserCredential judges it in process(), once the files have come.
    if (d_->userMapperConfigured()) mapRc_ = d_->userMapperProcess(user, fromCluster, mapped_, mapMessage_);

    // The trees did not take the job, so there is nothing to terminate: the reference in holder is
    // dropped on return.
    if (d_->insertJob(job_, 0) != 0) {
        status = sendAck(Ack::NOT_INSERTED);
        errorText_ = catalogue(16, "%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n", prefix.c_str(),
                               jobId_.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s %s", kFn, errorText_.c_str());
        tellError(originCmd_);
        return;
    }
    // The record found carries a reference, which releaseJob gives back. If none is found the job
    // has already been inserted, so terminateJob has to take it out again.
    sj_ = d_->findJob(jobId_);
    if (!sj_) {
        status = sendAck(Ack::NOT_FOUND);
        errorText_ = catalogue(18, "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further processing of the job will occur.\n",
                               prefix.c_str(), jobId_.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, errorText_.c_str());
        tellError(originCmd_);
        d_->terminateJob(job_, 0, 0);
        return;
    }
    sj_->Lock(kFn);
    locked_ = true;

    dprintfx(D_MUSTER, "(MUSTER) %s: Checking if this Schedd is in the drained state.\n", kFn);
    // Read once, so that both comparisons see the same value even if the state changes meanwhile.
    int state = d_->schedulerState.load();
    if (state == 1 || state == 2) {
        status = sendAck(Ack::DRAINED);
        errorText_ = catalogue(19, "%s2539-844 The selected inbound Schedd %s is in the drained state.\n", prefix.c_str(),
                               myName_.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, errorText_.c_str());
        tellError(originCmd_);
        d_->terminateJob(job_, 0, 0);
        releaseJob();
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Checking if this Schedd is an inbound Schedd for the sending cluster, %s, of job %s.\n",
             kFn, ci_->sendingCluster.c_str(), jobId_.c_str());
    bool inbound = cluster && cluster->amIInboundMachine(ci_->sendingCluster);
    // The error is reported here, but the acknowledgement waits until the scale-across test is
    // done. A distributing job that fails both tests is thus answered once, by the first branch
    // that returns.
    if (!inbound) {
        errorText_ = catalogue(20, "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster %s.\n",
                               prefix.c_str(), myName_.c_str(), ci_->sendingCluster.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, errorText_.c_str());
        tellError(originCmd_);
    }
    if (distributing_) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Checking if this Schedd allows scale-across jobs. Job %s.\n", kFn, jobId_.c_str());
        if (!(cluster && cluster->isScaleAcrossLocal())) {
            BvMCluster* m = cluster ? cluster->getMCluster() : nullptr;
            dprintfx(D_ALWAYS, "%s This cluster %s is not configured to allow scale-across jobs.\n", kFn,
                     m ? m->name().c_str() : "unknown");
            // getMCluster hands out a reference; it is dropped only after the name has been
            // logged.
            if (m) m->rel_ref(kFn);
            status = sendAck(Ack::NOT_INBOUND);
            d_->terminateJob(job_, 0, 0);
            releaseJob();
            return;
        }
    }
    if (!inbound) {
        status = sendAck(Ack::NOT_INBOUND);
        d_->terminateJob(job_, 0, 0);
        releaseJob();
        return;
    }

    dprintfx(D_MUSTER, "(MUSTER) %s: Sending first ack.\n", kFn);
    // The answer the sender waits for before the files follow on this connection. If it cannot be
    // sent, no file has arrived yet and terminateJob is enough.
    status = sendAck(ack_);
    if (!status) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn, jobId_.c_str());
        d_->terminateJob(job_, 0, 0);
        releaseJob();
        return;
    }
    process();
}

// From the first acknowledgement on: the files, the owner, the re-parse and the admission.
void RemoteJobInboundTransaction::process() {
    string prefix = command_ + ": ";
    std::string why;
    // The key must exist before any file is received, since the command file's spool path is made
    // from it. The precise reason of a failure stays in this daemon's log; the submitter gets the
    // general text.
    int key = d_->createCluster(&why);
    if (key < 0) {
        errorText_ = catalogue(13, "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
                               prefix.c_str(), myName_.c_str(), jobId_.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: No job-queue key for job %s: %s.\n", kFn, jobId_.c_str(), why.c_str());
        failReception();
        releaseJob();
        return;
    }
    job_->clusterNumber(key);
    dprintfx(D_MUSTER, "(MUSTER) %s: Setting the jobqueue_key for job, %s, to %d.\n", kFn, jobId_.c_str(), key);

    // The files come at the sender's pace. As a submission's, they are awaited without the
    // job's lock and the control (a thread that waits for the control holds no job lock), so
    // that a sender that stops halfway holds only its own connection; both are taken again
    // before the job goes on, and it goes on only while it is still the job tree's. They are
    // made durable once the lock is given up again.
    sq::SpooledFiles& spooled = spooled_;
    enum { Came, NoExecutables, NoCommandFile } files = Came;
    sj_->UnLock(kFn);
    locked_ = false;
    {
        WithoutControl free;
        // A distributing job brings no executables, only its command file. For the others the
        // executables come first, and the command file is not awaited once they have failed.
        if (!distributing_) {
            dprintfx(D_MUSTER, "(MUSTER) %s: Receiving executables.\n", kFn);
            stream.decode();
            // The last acknowledgement left the stream encoding. decode() turns it round and
            // skiprecord() moves to the start of the next record, where the file data begins.
            stream.skiprecord();
            if (!sq::receiveExecutables(
                    stream, job_, [this](int c, int i) { return d_->executablePath(c, i); }, spooled))
                files = NoExecutables;
        }
        if (files == Came) {
            dprintfx(D_MUSTER, "(MUSTER) %s: Receiving users JCF.\n", kFn);
            stream.decode();
            stream.skiprecord();
            if (!sq::receiveCommandFile(stream, job_, d_->jcfPath(key), spooled)) files = NoCommandFile;
        }
    }
    sj_->Lock(kFn);
    locked_ = true;
    // Looks the job up afresh, as it may have been removed while the lock was away. Comparing
    // pointers is enough: the reference in sj_ keeps the old record alive, so a new job under the
    // same id cannot have its address. The extra reference from findJob is dropped at once.
    ScheddJob* now = d_->findJob(jobId_);
    const bool kept = now == sj_;
    if (now) now->rel_ref(kFn);
    if (!kept)
        errorText_ = catalogue(18, "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further processing of the job will occur.\n",
                               prefix.c_str(), jobId_.c_str());
    else if (files == NoExecutables)
        errorText_ = catalogue(13, "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
                               prefix.c_str(), myName_.c_str(), jobId_.c_str());
    else if (files == NoCommandFile)
        errorText_ = catalogue(14, "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                               prefix.c_str(), myName_.c_str(), jobId_.c_str());
    // A job that left the tree outranks a file failure in the text chosen above. The files are
    // closed before failReception clears the spool directory.
    if (!kept || files != Came) {
        closeAll(spooled);
        failReception();
        releaseJob();
        return;
    }

    dprintfx(D_MUSTER, "(MUSTER) %s: Calling mapUserCredential.\n", kFn);
    // A null result means the owner was accepted. Otherwise the string belongs to this caller, who
    // copies and deletes it.
    if (string* refused = d_->mapUserCredential(sj_, mapRc_, mapped_, mapMessage_)) {
        errorText_ = *refused;
        delete refused;
        failReception();
        releaseJob();
        return;
    }
    // The user include and exclude lists of this cluster for jobs of other clusters are not
    // configurable yet: every mapped user passes them.
    ci_->inboundScheddHosts.push_back(myName_);
    if (!distributing_) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Calling resolvePathNames.\n", kFn);
        sj_->resolvePathNames();
    }

    // The lock goes before syncAndClose, which gives up the control, and stays away while the user
    // proxy runs. The reference in sj_ keeps the record meanwhile.
    sj_->UnLock(kFn);
    locked_ = false;
    syncAndClose(spooled);
    dprintfx(D_MUSTER, "(MUSTER) %s: Executing bvuserproxy to reparse user's JCF.\n", kFn);
    string mode = "-w";
    int rc;
    {
        // The job object on the pipes travels in this release's encoding.
        Machine* previous = Thread::setPeer(ownMachine_);
        rc = job_->startUserProxy(*d_, stream, errorText_, &proxy_, mode);
        // Put back at once, because what follows on the stream is again meant for the sending
        // daemon.
        Thread::setPeer(previous);
    }
    // The lock is not held on this path, so releaseJob finds locked_ false and just drops the
    // reference. The proxy may have been started even though the call failed, so it is released as
    // well.
    if (rc != 0) {
        ack_ = 0;
        dprintfx(D_MUSTER, "(MUSTER) %s: Sending ack %d to sender.\n", kFn, ack_);
        status = sendAck(ack_);
        if (distributing_) dprintfx(D_ALWAYS, "%s: %s Job %s is not accepted on this cluster.\n", kFn, errorText_.c_str(), jobId_.c_str());
        else {
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, errorText_.c_str());
            tellError(originCmd_);
        }
        cleanupJob();
        releaseJob();
        releaseProxy();
        return;
    }
    // Text together with return code 0 is a notice. It is passed on and emptied before the next
    // step uses errorText_.
    if (!errorText_.empty()) {
        tellInfo();
        errorText_ = string();
    }
    sj_->Lock(kFn);
    locked_ = true;
    if (!distributing_) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Setting job's scheddHost to %s.\n", kFn, myName_.c_str());
        job_->scheddHost = myName_;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending second ack.\n", kFn);
    // The input files are read from the same stream after this answer, so it has to go out before
    // receiveClusterInputFiles.
    status = sendAck(ack_);
    if (!status) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn, jobId_.c_str());
        sj_->UnLock(kFn);
        locked_ = false;
        cleanupJob();
        releaseJob();
        releaseProxy();
        return;
    }
    if (!distributing_) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Receiving cluster input files.\n", kFn);
        int rc = job_->receiveClusterInputFiles(*d_, proxy_, stream, errorText_);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, errorText_.c_str());
            // Return code -1 is kept apart: no report is sent and the connection is left alone.
            // With another nonzero code, 1 for example, the submitter is told and the connection
            // is closed.
            if (rc != -1) tellError(originCmd_);
            sj_->UnLock(kFn);
            locked_ = false;
            cleanupJob();
            releaseJob();
            if (rc != -1)
                if (FileDesc* fd = stream.fileDesc()) fd->close();
            releaseProxy();
            return;
        }
        if (!errorText_.empty()) {
            tellInfo();
            errorText_ = string();
        }
    }

    // The sense is the reverse of a refusal in the first stages: here 0 says the job was taken in
    // and 1 that it was not, whereas failReception refuses with 0.
    int third = 0;
    if (d_->processRemoteJob(sj_, errorText_) != 0) {
        tellError(originCmd_);
        sj_->UnLock(kFn);
        locked_ = false;
        cleanupJob();
        third = 1;
    } else if (distributing_) {
        // processRemoteJob does not store a distributing job in the job queue, and its record is
        // not kept here either. The references still held let the lines below finish with it.
        d_->deleteJob(job_);
        dprintfx(D_MUSTER, "SA: delete the distributing SA job %s\n", jobId_.c_str());
    }
    releaseJob();
    releaseProxy();
    // Sent after the job and the proxy are released, so a sender that is slow to read it holds
    // neither. An older sender gets no third answer.
    if (remoteVersion() > brev::remotejob::kDistributeVersion) {
        dprintfx(D_FULLDEBUG, "SA %s: Sending third ack.\n", kFn);
        status = sendAck(third);
    }
}

void ForwardRemoteJobInboundTransaction::do_command() { SqDaemon::of(arg)->jobArrivedFromSubmit(stream); }

// ---- the admission of a job from another cluster ------------------------------------------

int SqDaemon::processRemoteJob(ScheddJob* sj, string& message) {
    // Both callers hold the job's lock. On -1 the caller reports the failure, with the text in
    // message if there is one; on 0 the submitter has already been told and message is empty.
    static const char* fn = "int SqDaemon::processRemoteJob(ScheddJob*, String&)";
    SqJob* job = sj ? sj->job : nullptr;
    if (!job) return -1;
    Step* first = job->firstStep();
    bool distributing = first && first->stepVars() && (first->stepVars()->flags & StepVars::SV_DISTRIBUTING);
    dprintfx(D_MUSTER, "(MUSTER) processRemoteJob: Checking job %s for submission.\n", job->id().c_str());
    BvCluster* c = BvConfig::this_cluster;
    string clusterName;
    if (BvMCluster* m = c ? c->getMCluster() : nullptr) {
        // The name is copied before the reference goes. Without a multicluster it stays empty, and
        // an empty name is not taken for the submitter's cluster below.
        clusterName = m->name();
        m->rel_ref(fn);
    }
    ClusterInfo* ci = job->clusterInfo();
    int moved = ci ? ci->movedJob : 0;
    string command = moved == 1 ? "bvmovejob" : "bvsubmit";
    int number = moved == 0 ? transNumber(Trans::JobArrived) : transNumber(Trans::MoveJobCmd);
    // The class and group lists of this cluster for jobs of other clusters are not
    // configurable yet: every class and group passes them.
    if (!distributing) {
        UiLink<JobStep>* cur = nullptr;
        for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
            auto* st = dynamic_cast<SqStep*>(js);
            if (!st) continue;
            // findStep returns a referenced record, so each way out of this iteration, the refusal
            // included, has to call rel_stepRef.
            ScheddStep* rec = findStep(st, fn);
            StepVars* v = st->stepVars();
            // A moved step arrives with the flag word it had before the move marked it.
            if (moved == 1 && v) {
                // Restored before the job is stored, so that the job queue holds the step with its
                // own flags. The saved word is then cleared.
                st->flags = v->savedStepFlags;
                v->savedStepFlags = 0;
            }
            if (v && (v->checkpoint == 3 || v->checkpoint == 5)) {
                Task* master = st->masterTask();
                string program = master && master->taskVars() ? master->taskVars()->executable() : string();
                // The initial directory is kept, also when the program lies in it: the starter
                // changes to it before the step's programs start, and an empty one fails every
                // start of the step. Only a directory the submission marked as the program's
                // own could go, and the step variables carry no such mark.
                if (v->iwd.empty() && ::access(program.c_str(), F_OK) != 0) {
                    dprintfToBuf(message, (uint64_t)0x83, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", command.c_str(),
                                 program.c_str());
                    if (rec) rec->rel_stepRef(fn);
                    return -1;
                }
            }
            if (rec) rec->rel_stepRef(fn);
        }
        // Stored once, after the loop has put each step in order, and before anyone is told. A
        // failure here therefore leaves no success message, negotiator update or event behind.
        if (!jobQueue || jobQueue->store(*job, 1) < 0) {
            dprintfx(D_ALWAYS, "(MUSTER) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job->id().c_str());
            dprintfToBuf(message, (uint64_t)0x83, 2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", "bvsubmit",
                         job->id().c_str());
            return -1;
        }
    }
    dprintfToBuf(message, (uint64_t)0x82, 2, 180, "Job %1$s has been submitted to cluster \"%2$s\"\n", job->id().c_str(),
                 clusterName.c_str());
    if (distributing) {
        dprintfx(D_FULLDEBUG, "SA: Job %s has been submitted to cluster \"%s\"\n", job->id().c_str(), clusterName.c_str());
    } else {
        // A submitter of another cluster hears it through that cluster's gateway; one of this
        // cluster (the job was taken in where it was submitted) straight.
        int kind = ci && !clusterName.empty() && ci->submittingCluster == clusterName ? 1 : 0;
        sendSubmitReturnData(job, kind, 0, number, 0, message, true);
    }
    // Reported: the text is not the caller's to send again.
    message = string();
    // The negotiator hears only of jobs that carry this daemon's own scheduler id; the event below
    // is queued for other jobs too.
    if (job->schedulerId == kOwnSchedulerId) queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(sj));
    dprintfx(D_FULLDEBUG, "Send BVR_JOB_ADD_EVENT for job %s.\n", job->id().c_str());
    auto* ev = new AddJobRmEvent();
    ev->schedulerId = job->schedulerId;
    ev->job(job);
    queueRmEvent(ev, fn);
    return 0;
}

// ---- a job for another cluster that this daemon takes in itself ----------------------------

int sq::processRemoteOnLocal(SqDaemon& d, SqJob* job, BvStream* stream, BvMachine* own, int originCmd,
                             string& errorText) {
    // Takes the steps of RemoteJobInboundTransaction without the wire: the job is already in the
    // tree, so no acknowledgement is sent and no file is received. A failure returns -1 and
    // removes neither the job nor its spool files; that is left to the caller.
    static const char* fn = "virtual void RemoteOnLocalOutboundTransaction::do_command()";
    string inbound = own ? string(own->name()) : d.localNameCopy();
    string jobId = job->id();
    ClusterInfo* ci = job->clusterInfo();
    string user = job->owner, cluster;
    if (ci) {
        cluster = ci->submittingCluster;
        ci->sendingScheddHost = inbound;
    }
    int mapRc = 0;
    string mapped, mapMessage;
    if (d.userMapperConfigured()) mapRc = d.userMapperProcess(user, cluster, mapped, mapMessage);
    ScheddJob* sj = d.findJob(jobId);
    if (!sj) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s is not in the job tree.\n", fn, jobId.c_str());
        return -1;
    }
    // Drops the reference at each return, after the explicit UnLock. It also keeps the record
    // alive while the user proxy runs without the lock.
    struct Ref {
        ScheddJob* sj;
        const char* fn;
        ~Ref() { sj->rel_ref(fn); }
    } ref{sj, fn};
    sj->Lock(fn);
    if (!ci) {
        errorText = catalogue(15, "%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n", "",
                              jobId.c_str(), inbound.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, errorText.c_str());
        d.sendSubmitReturnData(job, 1, 1, -1, -1, errorText);
        sj->UnLock(fn);
        return -1;
    }
    if (string* refused = d.mapUserCredential(sj, mapRc, mapped, mapMessage)) {
        sj->UnLock(fn);
        errorText = *refused;
        delete refused;
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, errorText.c_str());
        d.sendSubmitReturnData(job, 1, 1, originCmd, -1, errorText, true);
        return -1;
    }
    ci->inboundScheddHosts.push_back(inbound);
    sj->resolvePathNames();
    sj->UnLock(fn);
    dprintfx(D_MUSTER, "(MUSTER) %s: Executing bvuserproxy to reparse user's JCF.\n", fn);
    UserProxyProcess* proxy = nullptr;
    int rc;
    {
        // startUserProxy needs a stream object even when there is no connection; this one has an
        // empty buffer behind it.
        datum none{nullptr, 0};
        BvStream unused(&none, XDR_ENCODE);
        Machine* previous = Thread::setPeer(own);
        rc = job->startUserProxy(d, stream ? *stream : unused, errorText, &proxy, string("-rw"));
        Thread::setPeer(previous);
    }
    // Called on each path after the proxy start. It does nothing when no proxy was handed back.
    auto release = [&] {
        if (!proxy) return;
        int n = proxy->rel_ref(fn);
        dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", fn, n);
        proxy = nullptr;
    };
    if (rc != 0) {
        d.sendSubmitReturnData(job, 1, 1, originCmd, -1, errorText, true);
        release();
        return -1;
    }
    if (!errorText.empty()) {
        d.sendSubmitReturnData(job, 1, 0, originCmd, 0, errorText);
        errorText = string();
    }
    // Held from here until processRemoteJob has returned, as that method expects.
    sj->Lock(fn);
    dprintfx(D_MUSTER, "(MUSTER) %s: Setting job's scheddHost to %s.\n", fn, inbound.c_str());
    job->scheddHost = inbound;
    dprintfx(D_MUSTER, "(MUSTER) %s: Copying local cluster input files.\n", fn);
    if (job->copyLocalClusterInputFiles(d, proxy, errorText) != 0) {
        dprintfx(D_ALWAYS, "%s: %s", fn, errorText.c_str());
        d.sendSubmitReturnData(job, 1, 1, originCmd, -1, errorText);
        sj->UnLock(fn);
        release();
        return -1;
    }
    if (!errorText.empty()) {
        d.sendSubmitReturnData(job, 1, 0, originCmd, 0, errorText);
        errorText = string();
    }
    // processRemoteJob returns 0 or -1 and nothing else, so this test and the != 0 in process()
    // agree.
    if (d.processRemoteJob(sj, errorText) < 0) {
        d.sendSubmitReturnData(job, 1, 1, originCmd, -1, errorText, true);
        sj->UnLock(fn);
        release();
        return -1;
    }
    dprintfToBuf(errorText, (uint64_t)0x82, 2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n", jobId.c_str(),
                 inbound.c_str());
    dprintfx(D_MUSTER, "%s: %s", fn, errorText.c_str());
    // A second message on success: processRemoteJob has already reported the submission, and this
    // one names the inbound daemon. The text also stays in errorText for the caller, although 0 is
    // returned.
    d.sendSubmitReturnData(job, 1, 0, -1, 0, errorText);
    sj->UnLock(fn);
    release();
    return 0;
}
