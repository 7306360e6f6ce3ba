// CopyOutputFilesCmd (58): a job's output files back to the cluster where it was submitted
// (SqCopyOutput.h).
#include "schedd/SqCopyOutput.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/SenderRule.h"
#include "model/ClusterInfo.h"
#include "model/Credential.h"
#include "model/JobStepsReadLock.h"
#include "schedd/SqDaemon.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"

namespace {

const char* kOut = "virtual void CopyOutputFilesOutboundTx::do_command()";
const char* kReInit = "virtual OutboundTransAction::_reinit_rc CopyOutputFilesOutboundTx::reInit(int)";
const char* kIn = "virtual void CopyOutputFilesInboundTx::do_command()";

using Control = WithControl;  // thread/Thread.h

// The name is copied out before the reference from getMCluster() is given back. Without a cluster
// or its record the result is an empty string.
string thisClusterName() {
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* m = c ? c->getMCluster() : nullptr;
    string name = m ? string(m->name()) : string();
    if (m) m->rel_ref("thisClusterName");
    return name;
}

template <class... A>
string catalogue54(int number, const char* text, A... args) {
    string m;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    dprintfToBuf(m, (uint64_t)0x83, 54, number, text, args...);
#pragma GCC diagnostic pop
    return m;
}

// An acknowledgement, and the rest of its record passed over: the sender's reads leave the
// stream at the start of the next record.
bool readAck(BvStream& s, int& v) {
    s.decode();
    if (!s.route(v)) return false;
    return s.skiprecord() != 0;
}

bool sendAck(BvStream& s, int v) {
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

}  // namespace

// ---------------------------------------------------------------- the sender

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(SqDaemon& d, ScheddJob* sj, const std::vector<string>& list)
    : OutboundTransAction(Trans::CopyOutputFilesCmd, BV_SOCK_STREAM), machines(list), scheddJob(sj), d_(d) {
    static const char* fn = "CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob*, SimpleVector<BvMachine*>&)";
    senderKind = BV_SCHEDD;
    receiverKind = BV_SCHEDD;
    if (!scheddJob) return;
    // This reference is held until the destructor gives it back, and keeps the ScheddJob present
    // through retries and moves to other machines. The job pointer is taken from it without a
    // reference of its own.
    int n = scheddJob->get_ref(fn);
    job = scheddJob->job;
    if (job && !job->scheddHost.empty())
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, scheddJob->jobId.c_str(), n);
    if (job) {
        clusterInfo = job->clusterInfo();
        jobId = job->id();
    }
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() {
    static const char* fn = "virtual CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()";
    if (!scheddJob) return;
    // The id is copied first because the release may delete the ScheddJob, and both log lines
    // still name it afterwards.
    string id = scheddJob->jobId;
    int n = scheddJob->rel_ref(fn);
    if (n == 0) dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", fn, id.c_str(), n);
    else dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", fn, id.c_str(), n);
}

// Thread control is given up for this transaction's network work, so cleanupJob() has to take it
// back through Control before it changes the daemon's jobs.
int CopyOutputFilesOutboundTx::set_thread_control() {
    Thread::loseControl();
    return 0;
}

// Returns 1 only when queueToCluster() answers 1; an index past the list, a missing cluster record
// and other answers come out as 0. An unknown remote cluster still goes on to queueToCluster(),
// with port 0.
int CopyOutputFilesOutboundTx::queueOn(size_t index) {
    if (!clusterInfo || index >= machines.size()) return 0;
    BvCluster* c = BvConfig::this_cluster;
    const string& cluster = clusterInfo->submittingCluster;
    BvMCluster* mc = c ? c->getRemoteCluster(cluster) : nullptr;
    int port = mc ? mc->scheddSslPort() : 0;
    if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
    // A refusal releases what it was given: the reference taken here keeps the transaction.
    get_ref(__PRETTY_FUNCTION__);
    int queued = d_.queueToCluster(cluster, machines[index], port, this);
    rel_ref(__PRETTY_FUNCTION__);
    return queued == 1 ? 1 : 0;
}

void CopyOutputFilesOutboundTx::cleanupJob() {
    if (!job) return;
    Control c;
    d_.clearSpoolDirectory(job, 1);
    d_.terminateJob(job, 0, 0);
}

void CopyOutputFilesOutboundTx::mail(const string& text) {
    if (!job || !clusterInfo) return;
    Control c;
    string cluster = clusterInfo->submittingCluster;
    d_.sendRemoteMail(clusterInfo->submittingUser, job->submitHost, jobId, text, &cluster);
}

// One exchange with the receiver's do_command(): the job goes out, a first acknowledgement comes
// back, the files follow, and a last acknowledgement tells the outcome. Once sending has begun,
// status stays 0 until the first answer is read, then turns 1, and falls back to 0 only when the
// last answer cannot be read.
void CopyOutputFilesOutboundTx::do_command() {
    destination = machineIndex < machines.size() ? machines[machineIndex] : string();
    status = 0;
    if (!job || !clusterInfo || !stream) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s has no job object or cluster record to send.\n", kOut, jobId.c_str());
        status = 1;
        return;
    }
    BvStream& s = *stream;
    string submitting = clusterInfo->submittingCluster;
    string here = thisClusterName();
    s.setRouteWord(routeFlag());
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", kOut, jobId.c_str(), destination.c_str());
    bool clean = false;
    {
        // The job stays write-locked while its files move.
        scheddJob->Lock(kOut);
        // The destructor unlocks on the early returns as well as at the end of the block, and so
        // before cleanupJob() below runs.
        struct Unlock {
            ScheddJob* sj;
            ~Unlock() { sj->UnLock(kOut); }
        } unlock{scheddJob};
        s.encode();
        bool sent;
        {
            // The steps are read-locked only while the job is written to the stream; the lock is
            // gone before the wait for the acknowledgement, which may take long.
            JobStepsReadLock steps(job);
            Element* e = job;
            sent = s.route(e) != 0;
        }
        if (!sent) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n", kOut, jobId.c_str(),
                     destination.c_str());
            return;
        }
        if (!s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", kOut);
            return;
        }
        int first = 0;
        if (!readAck(s, first)) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kOut,
                     jobId.c_str(), destination.c_str());
            return;
        }
        status = 1;
        // The receiver sends 1 to go ahead and 2 to refuse, so a refusal shows up in the mail as
        // "(acknowledgement 2)". It is final for the job, which is cleaned up after the block.
        if (first != 1) {
            // The receiver refused the job (it has no cluster record there, or is not this
            // cluster's to send): no child is started for a transfer that cannot happen.
            message = catalogue54(10, "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
                                  jobId.c_str(), here.c_str(), submitting.c_str(), destination.c_str());
            message += string::format("The Schedd %s refused the job (acknowledgement %d).\n", destination.c_str(), first);
            dprintfx(D_ALWAYS, "%s: %s", kOut, message.c_str());
            mail(message);
            clean = true;
        } else {
            message = string();
            int rc = job->sendClusterOutputFiles(d_, s, message);
            // A result of -1 is logged and cleaned up without mail. Other failures also mail the
            // user, with the reason appended to the general message, and close the connection, as
            // no last acknowledgement will be read.
            if (rc == -1) {
                dprintfx(D_ALWAYS, "%s: %s", kOut, message.c_str());
                clean = true;
            } else if (rc != 0) {
                string text = catalogue54(10, "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
                                          jobId.c_str(), here.c_str(), submitting.c_str(), destination.c_str());
                text += message;
                dprintfx(D_ALWAYS, "%s: %s", kOut, text.c_str());
                mail(text);
                clean = true;
                if (FileDesc* fd = s.fileDesc()) fd->close();
            } else {
                int last = 0;
                if (!readAck(s, last)) {
                    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n",
                             kOut, jobId.c_str(), destination.c_str());
                    // The files went out but nobody confirmed them. Status returns to 0 and clean
                    // stays false, so the job is not cleaned up here.
                    status = 0;
                } else if (last == 0) {
                    dprintfx(D_ALWAYS,
                             "(MUSTER) %s: Received an ack indicating the remote Schedd %s is not able to copy files for job %s.\n",
                             kOut, destination.c_str(), jobId.c_str());
                    clean = true;
                } else {
                    message = catalogue54(11, "The output files for job %s have been successfully copied from cluster %s to cluster %s Schedd %s.\n",
                                          jobId.c_str(), here.c_str(), submitting.c_str(), destination.c_str());
                    dprintfx(D_MUSTER, "(MUSTER) %s: %s", kOut, message.c_str());
                    mail(message);
                    clean = true;
                }
            }
        }
    }
    // Removing the job takes the thread control, which a thread may not wait for while it
    // holds the job's lock.
    if (clean) cleanupJob();
}

OutboundTransAction::_reinit_rc CopyOutputFilesOutboundTx::reInit(int) {
    // Counts the failures on the current machine. With a retryLimit of 3, the first three calls
    // ask for a retry; the fourth makes tries 4 and goes on to the next machine.
    if (++tries <= retryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(MUSTER) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", kReInit,
             jobId.c_str(), machineIndex < machines.size() ? machines[machineIndex].c_str() : "", tries);
    // The increment comes before the test, so the machine that just failed is passed over. One
    // whose queue refuses is logged as having used up its attempts, and the loop goes on. With two
    // machines, a failure on index 1 makes machineIndex 2 and ends the loop.
    while (++machineIndex < machines.size()) {
        tries = 0;
        if (queueOn(machineIndex)) return REINIT_QUEUED_ELSEWHERE;
        dprintfx(D_ALWAYS, "(MUSTER) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", kReInit,
                 jobId.c_str(), machines[machineIndex].c_str(), retryLimit + 1);
    }
    if (job) clusterInfo = job->clusterInfo();
    string cluster = clusterInfo ? clusterInfo->submittingCluster : string();
    message = catalogue54(9, "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster %s.\n",
                          jobId.c_str(), cluster.c_str());
    dprintfx(D_ALWAYS, "%s: %s", kReInit, message.c_str());
    // The mail takes the submitting host from the job, so it has to go before cleanupJob() ends
    // that job.
    mail(message);
    cleanupJob();
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- the receiver

void CopyOutputFilesInboundTx::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    localName_ = d->localNameCopy();
    string peerName = peer ? string(peer->name()) : string("unknown");
    dprintfx(D_MUSTER, "(MUSTER) %s: Receiving remote job from %s.\n", kIn, peerName.c_str());
    stream.decode();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        if (e) disposeElement(e);
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive job from Schedd %s.\n", kIn, peerName.c_str());
        status = 0;
        return;
    }
    auto* job = dynamic_cast<SqJob*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Schedd %s sent a %s where a job belongs.\n", kIn, peerName.c_str(), e->type_name());
        disposeElement(e);
        // An element of the wrong type is refused with 2, like a job that fails the checks below.
        // Status then tells whether the answer went out, not whether the job was accepted.
        status = sendAck(stream, 2);
        return;
    }
    // From here on the Holder gives the job back on whichever return is taken; the refusals and
    // errors below need no release of their own.
    job->get_ref(kIn);
    struct Holder {
        SqJob* j;
        ~Holder() { j->rel_ref(kIn); }
    } holder{job};
    jobId_ = job->id();
    dprintfx(D_TRANSACTION, "@@@ CopyOutputFilesCmd jobid %s\n", jobId_.c_str());
    ClusterInfo* ci = job->clusterInfo();
    // Answers 2 before logging the reason. The sender waits in its first readAck() at this point
    // and, on reading the 2, mails its user that the files were not copied.
    auto refuse = [&](const char* why) {
        status = sendAck(stream, 2);
        dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", jobId_.c_str(),
                 localName_.c_str());
        if (why) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kIn, why);
    };
    if (!ci) return refuse(nullptr);
    // The job's outputs come only from the cluster that ran it, and only home: the cluster the
    // gateway's certificate names must be the job's scheduling cluster, and this cluster the
    // one where it was submitted.
    BvCluster* c = BvConfig::this_cluster;
    const std::string& from = brev::requestCluster();
    // The scheduling cluster counts first, then the first entry of the cluster list. With no
    // scheduling cluster and a list of east and west, a gateway of east passes and one of west is
    // refused.
    string ran = !ci->schedulingCluster.empty() ? ci->schedulingCluster
                                                : (!ci->clusterList.empty() ? ci->clusterList[0] : string());
    // Empty names are refused on their own account, since two missing names would otherwise
    // compare as equal.
    if (from.empty() || ran.empty() || from != ran.str()) {
        string why = string::format("Job %s ran in cluster %s but comes from a gateway of cluster %s.\n", jobId_.c_str(),
                                    ran.empty() ? "(none)" : ran.c_str(), from.empty() ? "(none)" : from.c_str());
        return refuse(why.c_str());
    }
    if (!c || !c->isThisMyLocalCluster(ci->submittingCluster)) {
        string why = string::format("Job %s was submitted in cluster %s, not in this cluster.\n", jobId_.c_str(),
                                    ci->submittingCluster.c_str());
        return refuse(why.c_str());
    }
    // The files are written as this cluster's user the record names as the submitter.
    Credential* owner = Credential::fromName(ci->submittingUser);
    // The name must resolve to a known user here, and a privileged one passes only if the cluster
    // allows root jobs.
    if (!owner || !owner->known() || (owner->isPrivileged() && !c->allowRootJobs())) {
        string why = string::format("The submitting user %s of job %s is %s.\n", ci->submittingUser.c_str(), jobId_.c_str(),
                                    owner && owner->known() ? "root and ALLOW_ROOT_JOBS is not set" : "no user of this cluster");
        delete owner;  // made for this check, held by nobody
        return refuse(why.c_str());
    }
    // The go-ahead has to leave before the files are awaited, because the sender starts them only
    // after reading 1. If it cannot be sent, the job has not yet taken the credential, which is
    // deleted here.
    if (!sendAck(stream, 1)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kIn, jobId_.c_str());
        delete owner;
        status = 0;
        return;
    }
    // The job holds the credential from here on (its only reference).
    job->credential(*owner);
    errorText_ = string();
    int rc = job->receiveClusterOutputFiles(*d, stream, errorText_);
    if (rc == -1) {
        dprintfx(D_ALWAYS, "%s: %s", kIn, errorText_.c_str());
        return;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s", kIn, errorText_.c_str());
        string cluster = ci->submittingCluster;
        d->sendRemoteMail(ci->submittingUser, job->submitHost, jobId_, errorText_, &cluster);
        // No last acknowledgement is sent from here after a failed copy; closing the connection
        // makes a sender still waiting for one fail its read.
        if (FileDesc* fd = stream.fileDesc()) fd->close();
        return;
    }
    // The sender takes this second 1 as proof that the files arrived, then mails success and
    // removes its job, so it must not go out before receiveClusterOutputFiles() has returned 0.
    if (!sendAck(stream, 1))
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kIn, jobId_.c_str());
}

// ---------------------------------------------------------------- at the end of a job's steps

sqcompletion::OutputsAtEnd sq::clusterOutputFilesAtEnd(SqDaemon& d, ScheddJob* sj) {
    using sqcompletion::OutputsAtEnd;
    static const char* fn = "void SqDaemon::stepsHaveTerminated(ScheddJob*)";
    SqJob* job = sj ? sj->job : nullptr;
    if (!job || !job->hasClusterOutputFiles()) return OutputsAtEnd::Done;
    ClusterInfo* ci = job->clusterInfo();
    BvCluster* c = BvConfig::this_cluster;
    string here = thisClusterName();
    // A job submitted in east and run in west has its files sent to east. One submitted in this
    // cluster, or without a cluster record, falls through to the local copy at the end.
    if (ci && ci->submittingCluster != here) {
        std::vector<string> list;
        string error;
        if (c && c->getRemoteInboundScheddList(ci->submittingCluster, list, error) == 0 && !list.empty() &&
            !list[0].empty()) {
            auto* tx = new CopyOutputFilesOutboundTx(d, sj, list);
            // This reference keeps the transaction alive when queueOn() is refused, since tries
            // and reInit() are used on it afterwards.
            tx->get_ref(fn);
            // A refused queue counts as that machine's failures: the next one is tried.
            if (!tx->queueOn(0)) {
                // Setting tries to the limit makes the increment in reInit() pass it at once: with
                // a limit of 3, tries becomes 4 and the next machine is queued without retrying
                // the first.
                tx->tries = tx->retryLimit;
                if (tx->reInit(0) == OutboundTransAction::REINIT_GIVE_UP) {
                    // Given up at once: the job is cleaned up already.
                }
            }
            tx->rel_ref(fn);
            // The job's end now belongs to the transaction, whether it is queued or has already
            // given up and cleaned up, so the caller must not end the job a second time.
            return OutputsAtEnd::TakenOver;
        }
        string text = catalogue54(15,
                                  "Brevane cannot copy output files from cluster %s to cluster %s for job %s because a machine "
                                  "could not be found to send the CopyOutput transaction to in cluster %s.\nOutput files for "
                                  "job %s have not been removed from cluster %s.\n",
                                  here.c_str(), ci->submittingCluster.c_str(), job->id().c_str(),
                                  ci->submittingCluster.c_str(), job->id().c_str(), here.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, text.c_str());
        // The mail goes to the submitting host for the user who submitted the job there, by
        // the name they have there: the owner here is the name the user mapping gave them.
        d.sendRemoteMail(job->ownerAtSubmitHost(), job->submitHost, job->id(), text, nullptr);
        return OutputsAtEnd::EndNow;
    }
    string text;
    // A failed local copy is mailed in any case, a successful one only if jobNotification() says
    // so. Both end in Done, so the caller does not learn of the failure from the result.
    if (job->copyLocalClusterOutputFiles(d, text) != 0) {
        dprintfx(D_ALWAYS, "%s: %s", fn, text.c_str());
        d.sendRemoteMail(job->owner, job->submitHost, job->id(), text, nullptr);
    } else {
        text = catalogue54(16, "All output files specified in the cluster_output_file statements have been copied.\n");
        dprintfx(D_ALWAYS, "%s: %s", fn, text.c_str());
        if (job->jobNotification()) d.sendRemoteMail(job->owner, job->submitHost, job->id(), text, nullptr);
    }
    return OutputsAtEnd::Done;
}
