// Jobs for another cluster, the submitting cluster's side: the RemoteJob (137) exchange with an
// inbound scheduler daemon of the target cluster, its retries and hand-offs along the inbound
// hosts, the clean-up of the local copy, DistributeFail (183) and SqDaemon::sendRemoteJob.
#include "schedd/SqRemoteJob.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/DaemonWorkers.h"
#include "daemon/JobFiles.h"
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "daemon/RemoteReturn.h"
#include "model/ClusterInfo.h"
#include "model/JobStepsReadLock.h"
#include "model/Machine.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqMoveJob.h"
#include "schedd/SqRemoteCmd.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/RemoteJob.h"

namespace ack = brev::remotejob;

namespace brev {
string assignedToOutboundText(const string& jobId, const string& host) {
    string t;
    dprintfToBuf(t, D_ALWAYS, 2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n", jobId.c_str(), host.c_str());
    return t;
}
// The general text for failures that have no better explanation. It ends with a newline, and
// giveUp in the forwarding exchange relies on that when it appends a reason as a second line.
string remoteJobErrorText(const string& commandName, const string& jobId) {
    string t;
    dprintfToBuf(t, D_ALWAYS, 2, 186, "%1$s: 2512-374 Error occured processing remote job %2$s.\n", commandName.c_str(),
                 jobId.c_str());
    return t;
}
}  // namespace brev

// ---------------------------------------------------------------- the daemon's services

namespace {

using Control = WithControl;  // thread/Thread.h

// The daemon's side of the interface through which the remote job transactions queue, report and
// clean up. It holds the daemon by reference and keeps no state of its own, so several
// transactions can share one object.
class DaemonServices : public RemoteJobServices {
public:
    explicit DaemonServices(SqDaemon& d) : d_(d) {}
    string localName() override { return d_.localNameCopy(); }
    // The result is that of queueToCluster, where 1 means queued; the callers take anything else
    // as a refusal. An unknown cluster leaves the port at 0 and the decision to queueToCluster.
    int queueToInbound(const string& cluster, const string& host, OutboundTransAction* tx) override {
        BvCluster* c = BvConfig::this_cluster;
        BvMCluster* mc = c ? c->getRemoteCluster(cluster) : nullptr;
        int port = mc ? mc->scheddSslPort() : 0;
        if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
        return d_.queueToCluster(cluster, host, port, tx);
    }
    int queueToOutbound(const string& host, OutboundTransAction* tx) override {
        BvCluster* c = BvConfig::this_cluster;
        // The configuration is asked before the machine object is looked up, so a host that is not
        // part of this cluster never gets as far as a queue.
        BvMachine* m = c && c->machine(host) ? dynamic_cast<BvMachine*>(brev::machineByName(host)) : nullptr;
        int port = m ? c->streamPort(brev::DaemonKind::Schedd, c->machine(host)) : 0;
        if (!m || port <= 0) {
            // A refusal must release the transaction just as a refusing queue does. The pair of
            // calls around cancel keeps it alive during the call and then drops it. A caller that
            // wants to try another host therefore needs a reference of its own, as reQueueTx
            // takes.
            tx->get_ref(__PRETTY_FUNCTION__);
            tx->cancel();
            tx->rel_ref(__PRETTY_FUNCTION__);
            return 0;
        }
        return queueTransaction(m, "schedd", port, tx, BV_SOCK_STREAM, 0);
    }
    // Runs the transaction on a worker thread instead of sending it to a machine. The reference
    // taken here belongs to the worker, which releases it when the run is over; if no worker
    // starts, it is released here and the result is 0. After the call the caller must not touch
    // the transaction without a reference of its own.
    int queueLocal(OutboundTransAction* tx) override {
        tx->get_ref(__PRETTY_FUNCTION__);
        int rc = brev::runOnWorker([tx] {
            tx->reExecute();
            // The control is given up before the reference, so that a destructor set off by the
            // release runs without it.
            Thread::loseControl();
            tx->rel_ref("RemoteJobServices::queueLocal");
        });
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot start the local hand-off of a remote job.\n", __PRETTY_FUNCTION__);
            tx->rel_ref(__PRETTY_FUNCTION__);
            return 0;
        }
        return 1;
    }
    int report(Job* job, int returnType, int dataType, int cmd, int rc, const string& text) override {
        return d_.sendSubmitReturnData(job, returnType, dataType, cmd, rc, text);
    }
    void holdJob(const string& jobId, int type) override {
        // The transactions run their exchanges without the thread control, so it is taken here
        // just for the change to the job.
        Control c;
        // The release of a moved job that stays here also clears its move marks.
        if (type == 3)
            sqmove::endFailedMove(d_, jobId, "RemoteJobServices::holdJob");
        else
            d_.holdJob(jobId, type);
    }
    // Gives -1 when the host is empty, is not in this cluster's configuration or has no usable
    // port, and 0 once the order has been handed to its queue. cleanupJob logs the -1.
    int queueRemoveMoved(const string& host, const string& jobId, int rc) override {
        BvCluster* c = BvConfig::this_cluster;
        // Only a scheduler daemon of this cluster is told.
        BvMachine* m = c && !host.empty() && c->machine(host) ? dynamic_cast<BvMachine*>(brev::machineByName(host))
                                                              : nullptr;
        int port = m ? c->streamPort(brev::DaemonKind::Schedd, c->machine(host)) : 0;
        if (!m || port <= 0) return -1;
        queueTransaction(m, "schedd", port, new RemoveMovedJobOutboundTransaction(jobId, rc), BV_SOCK_STREAM, 0);
        return 0;
    }
    void removeJob(Job* job) override {
        // Taking the control can block, so the caller must have given back the job's lock first.
        Control c;
        // The spool directory is cleared while the job is still there to name it; terminateJob
        // comes last because the job may not be used after it.
        d_.clearSpoolDirectory(job, 1);
        d_.terminateJob(job, 0, 0);
    }
    int queueNegotiator(OutboundTransAction* tx) override { return d_.queueNegotiator(tx); }
    string spoolDir() override { return d_.spoolDir(); }
    SqDaemon* daemon() override { return &d_; }

private:
    SqDaemon& d_;
};


}  // namespace

// Each call makes a new object with shared ownership. A transaction copied from another shares its
// services, which stay alive until the last of them is gone.
std::shared_ptr<RemoteJobServices> remoteJobServices(SqDaemon* d) { return std::make_shared<DaemonServices>(*d); }

// ---------------------------------------------------------------- the family's base

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int n, SocketType type, ScheddJob* sj,
                                                           const std::vector<string>& dests, const string& command,
                                                           std::shared_ptr<RemoteJobServices> svc,
                                                           const string& cluster)
    : OutboundTransAction(n, type),
      destinations(dests),
      scheddJob(sj),
      commandName(command),
      destinationCluster(cluster),
      services(std::move(svc)) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_SCHEDD;
    // Takes the reference on the job and fills in the fields derived from it. The copy constructor
    // does the same, so each transaction holds exactly one reference of its own.
    takeJob(__PRETTY_FUNCTION__);
}

// Without a ScheddJob, or with one that has no job, the job fields keep their first values, and
// the exchanges test job before they send anything.
void RemoteJobOutboundTransaction::takeJob(const char* fn) {
    if (scheddJob) {
        int count = scheddJob->get_ref(fn);
        if (scheddJob->job && !scheddJob->job->scheddHost.empty())
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, scheddJob->jobId.c_str(), count);
        if (scheddJob->job) {
            job = scheddJob->job;
            clusterInfo = job->clusterInfo();
            jobId = job->id();
            // Once set, the mark stays. A copy starts with the mark of its original, so a job
            // whose move marks were cleared between the two still counts as moved when the copy
            // cleans up.
            movedWhenTaken = movedWhenTaken || (clusterInfo && clusterInfo->movedJob == 1);
        }
    }
    // Later reports carry the command that brought the job in, or JobArrived when there is no
    // cluster information to tell it.
    reportCommand = clusterInfo ? clusterInfo->originCommand() : transNumber(Trans::JobArrived);
}

// Builds a second transaction for the same job at the same place in the host list. The count of
// tries is not copied. The fields that depend on the job are derived anew by takeJob, which also
// takes a separate reference, so either transaction can be destroyed first.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& o)
    : OutboundTransAction(o.number, o.socketType),
      destinationIndex(o.destinationIndex),
      destinations(o.destinations),
      scheddJob(o.scheddJob),
      movedWhenTaken(o.movedWhenTaken),
      commandName(o.commandName),
      destinationCluster(o.destinationCluster),
      services(o.services) {
    senderKind = o.senderKind;
    receiverKind = o.receiverKind;
    takeJob(__PRETTY_FUNCTION__);
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
    if (!scheddJob) return;
    // Copied before the release, because the ScheddJob may be gone after it and both log lines
    // need the id.
    string id = scheddJob->jobId;
    int n = scheddJob->rel_ref(__PRETTY_FUNCTION__);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", __PRETTY_FUNCTION__, id.c_str(), n);
    else
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", __PRETTY_FUNCTION__, id.c_str(), n);
}

// Gives the control up instead of taking it, so that a slow exchange with another daemon does not
// hold up other threads. The services that change the job take it themselves for as long as they
// need it.
int RemoteJobOutboundTransaction::set_thread_control() {
    Thread::loseControl();
    return 0;
}

// The index passes the end of the list when reQueueTx has used up the hosts, so the empty name is
// a normal result and not an error.
string RemoteJobOutboundTransaction::currentDestination() const {
    return destinationIndex < destinations.size() ? destinations[destinationIndex] : string();
}

// Retries the same host up to the limit, then lets reQueueTx look for another. Only when that
// finds none is the job given up: the submitter is told first, and then the local copy is cleaned
// up.
OutboundTransAction::_reinit_rc RemoteJobOutboundTransaction::reInit(int) {
    if (++tries <= retryLimit) return REINIT_RETRY;
    // Logged before reQueueTx, which moves the index on and resets the count of tries.
    dprintfx(D_ALWAYS, "(MUSTER) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
             jobId.c_str(), currentDestination().c_str(), tries);
    int r = reQueueTx();
    // Any nonzero result is handed to the queue as it is. Zero goes on to the final report below.
    if (r != 0) return (_reinit_rc)r;
    message = string();
    dprintfToBuf(message, D_ALWAYS, 56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                 (commandName + ": ").c_str(), jobId.c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.c_str());
    // Must come before cleanupJob, which may remove the job that the report is addressed by.
    services->report(job, brev::RETURN_DIRECT, 1, reportCommand, -2, message);
    if (!distributeFlag) {
        // A distributed job keeps its local copy, and the central manager is told instead, so that
        // it can act on the failed cluster.
        cleanupJob(-1);
    } else {
        dprintfx(D_MUSTER, "SA: distributing scale across job failed\n");
        reportDistributeFail(clusterName, 0);
    }
    return REINIT_GIVE_UP;
}

// Ends the local copy's part, with code 0 after a hand-over and -1 after a failure. For example, a
// moved job whose scheddHost is another daemon has a RemoveMovedJob with -1 queued to that daemon,
// and the copy here is removed. If scheddHost is this daemon, a failure releases the job here and
// the copy stays. The caller must not hold the job's lock.
void RemoteJobOutboundTransaction::cleanupJob(int code) {
    if (!job) return;
    string host = job->scheddHost;
    // Read before holdJob is called, since the release of a failed move clears the marks this
    // looks at.
    bool moved = clusterInfo && clusterInfo->movedJob == 1;
    bool own = host == services->localName();
    if (code != 0 && moved) {
        if (own) {
            services->holdJob(jobId, 3);
        } else if (services->queueRemoveMoved(host, jobId, -1) < 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", __PRETTY_FUNCTION__,
                     host.c_str());
        }
    }
    // A moved job stays with the daemon that owns it until the outcome of the move reaches it,
    // and after an outcome that came first: a failed move has released it here already.
    if ((moved || movedWhenTaken) && own) return;
    services->removeJob(job);
}

// Does nothing for a job that is not distributed, so the exchange can call it on its failure paths
// without asking first. The job's first step stands for the whole job in the report; a job without
// steps is not reported.
void RemoteJobOutboundTransaction::reportDistributeFail(const string& cluster, int reason) {
    if (!distributeFlag || !job) return;
    Step* first = job->firstStep();
    if (!first) return;
    services->queueNegotiator(new DistributeFailOutboundTransaction(first->id(), cluster, reason));
}

// ---------------------------------------------------------------- RemoteJob (137)

namespace {
// The job's write lock, given back on every way out of the exchange.
struct JobLock {
    ScheddJob* sj;
    bool held = false;
    explicit JobLock(ScheddJob* j) : sj(j) {
        if (sj) {
            sj->Lock("void SubmitRemoteJobOutboundTransaction::do_command()");
            held = true;
        }
    }
    // May be called more than once: held makes the second call, usually the one from the
    // destructor, do nothing.
    void release() {
        if (held) sj->UnLock("void SubmitRemoteJobOutboundTransaction::do_command()");
        held = false;
    }
    ~JobLock() { release(); }
};

// Reads one integer and skips to the end of its record, so that the next read begins at a new one.
// The value means something only when the result is true.
bool readAck(BvStream& s, int& value) {
    s.decode();
    if (!s.route(value)) return false;
    return s.skiprecord() != 0;
}
}  // namespace

// The whole exchange with an inbound scheduler daemon: the job, a first acknowledgement, the
// executables, the job command file, a second acknowledgement, the cluster's input files and, with
// newer receivers, a third acknowledgement. A status of 0 makes the transaction start again from
// the beginning, and 1 ends it for good, whether it succeeded or not. The job's lock is held from
// before the first byte until finish.
void SubmitRemoteJobOutboundTransaction::do_command() {
    const char* me = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";
    remoteSchedd = currentDestination();
    BvStream& s = *stream;
    // Set before anything is encoded, because it governs how the job is written to the stream.
    s.setRouteWord(routeFlag());
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", me, jobId.c_str(), remoteSchedd.c_str());
    if (!job) {
        // Nothing to send: the wrapper lost its job. Final, nothing to clean up.
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s has no job object to send.\n", me, jobId.c_str());
        status = 1;
        return;
    }
    // Clean-ups run after the job's lock is given back: removing the job takes the thread
    // control, which a thread may not wait for while it holds the job's lock.
    int cleanup = 1;  // 1: none; 0 or -1: cleanupJob(code) after the lock
    auto finish = [&](JobLock& lock, int st) {
        lock.release();
        // cleanup still has its first value of 1 on the paths that will be retried, so the job
        // stays here to be sent again. A distributed job is never cleaned up by this exchange.
        if (cleanup != 1 && !distributeFlag) cleanupJob(cleanup);
        status = st;
    };
    // Reads message when it is called, so each failure has to fill in its text first.
    auto failReport = [&](int rc) { services->report(job, brev::RETURN_DIRECT, 1, reportCommand, rc, message); };
    JobLock lock(scheddJob);
    const int version = remoteVersion();
    // Decides two things that must agree with the receiver: the distribute flag in front of the
    // job and the third acknowledgement at the end. A receiver of exactly kDistributeVersion gets
    // neither.
    const bool newer = version > ack::kDistributeVersion;

    s.encode();
    if (newer && !s.route(distributeFlag)) {
        dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n", me, distributeFlag,
                 remoteSchedd.c_str());
        return finish(lock, 0);
    }
    bool sent;
    {
        // The job's lock keeps its steps in the job, their own locks keep each step as it is
        // while it is encoded: a start order of the central manager rewrites a step meanwhile.
        JobStepsReadLock steps(job);
        // The routing call takes a reference to an Element pointer, so the job is passed through a
        // variable of that type.
        Element* e = job;
        sent = s.route(e) != 0;
    }
    if (!sent) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n", me, jobId.c_str(),
                 remoteSchedd.c_str());
        // Nothing has been accepted so far, so the attempt can be repeated in full without leaving
        // a second copy behind.
        return finish(lock, 0);
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", me);
        return finish(lock, 0);
    }
    dprintfx(D_MUSTER, "%s: Receiving first ack.\n", me);
    int value = 1;
    if (!readAck(s, value)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", me,
                 jobId.c_str());
        return finish(lock, 0);
    }
    // A refusal ends the transaction with status 1: the same host is not asked again, and the
    // remaining inbound hosts are not tried either.
    if (value != ack::ACCEPTED) {
        // Passed on to the central manager for a distributed job: 1 when the receiver is drained
        // or could not insert the job, 0 for the other refusals.
        int reason = 0;
        switch (value) {
        case ack::INVALID_COPY:
            dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s received an invalid copy of Job %s.\n", me,
                     remoteSchedd.c_str(), jobId.c_str());
            break;
        case ack::NOT_INSERTED:
            dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n", me,
                     remoteSchedd.c_str(), jobId.c_str());
            reason = 1;
            break;
        case ack::NOT_FOUND:
            dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n",
                     me, remoteSchedd.c_str(), jobId.c_str());
            break;
        case ack::NOT_INBOUND:
            dprintfx(D_ALWAYS, 1, 133, "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                     "bvsubmit", remoteSchedd.c_str());
            break;
        case ack::DRAINED:
            dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s is in the drained state.\n", me, remoteSchedd.c_str());
            reason = 1;
            break;
        default:
            // The receiver tells the submitter of the refusals it explains; of this one nobody
            // would.
            dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s refused Job %s with the unexplained answer %d.\n", me,
                     remoteSchedd.c_str(), jobId.c_str(), value);
            if (!distributeFlag) {
                message = brev::remoteJobErrorText(commandName, jobId);
                failReport(-1);
            }
            break;
        }
        reportDistributeFail(clusterName, reason);
        // With -1 a moved job is released by its owner or the owner is told, before the copy here
        // goes.
        cleanup = -1;
        return finish(lock, 1);
    }
    message = string();
    dprintfToBuf(message, D_ALWAYS, 2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n", jobId.c_str(),
                 remoteSchedd.c_str());
    SqJob* sq = dynamic_cast<SqJob*>(job);
    // The spool names its files by this number, so the executables and the job command file below
    // must both be looked up with the same one.
    int spoolNumber = sq ? sq->clusterNumber() : job->number;
    string spool = services->spoolDir();
    // A distributed job goes without its executables and without the report to the submitter, but
    // its job command file is still sent below.
    if (!distributeFlag) {
        services->report(job, brev::RETURN_DIRECT, 0, transNumber(Trans::RemoteJobCmd), 0, message);
        dprintfx(D_MUSTER, "%s: Sending executables.\n", me);
        // Only a negative result is a failure. The receiver has accepted the job by now, so this
        // is reported and final, and not tried again.
        if (BvNetProcess::sendExecutablesFromSpool(job, &s, spool, spoolNumber,
                                                   sq ? sq->executableCount() : job->executableCount) < 0) {
            message = string();
            dprintfToBuf(message, D_ALWAYS, 56, 13,
                         "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
                         (commandName + ": ").c_str(), remoteSchedd.c_str(), jobId.c_str());
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", me, message.c_str());
            failReport(-1);
            cleanup = -1;
            return finish(lock, 1);
        }
    }
    dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", me);
    string jcf = string(brev::spoolCommandFilePath(spool, spoolNumber).c_str());
    if (sendUsersJCF(jcf, &s) < 0) {
        message = string();
        dprintfToBuf(message, D_ALWAYS, 56, 14,
                     "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                     (commandName + ": ").c_str(), remoteSchedd.c_str(), jobId.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", me, message.c_str());
        if (!distributeFlag) {
            failReport(-1);
            cleanup = -1;
        } else {
            // The local copy of a distributed job stays, so cleanup is left alone and only the
            // central manager hears of the failure.
            reportDistributeFail(clusterName, 0);
        }
        return finish(lock, 1);
    }
    value = 1;
    if (!readAck(s, value)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n", me,
                 jobId.c_str());
        // The receiver's verdict is unknown here, and the exchange is repeated from the start.
        // This differs from the loss of the third acknowledgement, which ends it.
        return finish(lock, 0);
    }
    // The meaning of 0 changes within the exchange: here it is a failure on the receiver's side,
    // while in the third acknowledgement it stands for success.
    if (value == 0) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Received an ack indicating the remote inbound Schedd encountered an error during routing of "
                 "data for remote job %s.\n",
                 me, jobId.c_str());
        reportDistributeFail(clusterName, 0);
        cleanup = -1;
        return finish(lock, 1);
    }
    if (!distributeFlag) {
        dprintfx(D_MUSTER, "%s: Sending cluster input files.\n", me);
        message = string();
        SqDaemon* d = services->daemon();
        auto* sq = dynamic_cast<SqJob*>(job);
        // A job that is no SqJob, or services without a daemon, counts as having no input files to
        // send, with the result 0.
        int rc = d && sq ? sq->sendClusterInputFiles(*d, s, message) : 0;
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: %s", me, message.c_str());
            // For -1 there is no report from here and the connection is left as it is. Any other
            // failure is reported to the submitter, and the descriptor is closed so that the
            // receiver does not wait for the rest of the files.
            if (rc != -1) {
                failReport(-1);
                if (FileDesc* fd = s.fileDesc()) fd->close();
            }
            // The receiver already holds the job at this point, so the copy is cleaned up with
            // code 0, which does not release a moved job or send word to its owner.
            cleanup = 0;
            return finish(lock, 1);
        }
    }
    int st = 1;
    // Uses the same condition as the flag at the start; waiting for this acknowledgement from an
    // older receiver would mean waiting for something it does not send.
    if (newer) {
        dprintfx(D_MUSTER, "%s: Receiving third ack.\n", me);
        value = 1;
        if (!readAck(s, value)) {
            // The receiver had the job and its files: sending it again would make a second copy
            // there, and the local copy goes below. The exchange ends here.
            dprintfx(D_ALWAYS, "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", me,
                     jobId.c_str());
        } else if (value != 0) {
            dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", me,
                     remoteSchedd.c_str(), jobId.c_str());
            // Has an effect only for a distributed job. The transaction ends with status 1 all the
            // same.
            reportDistributeFail(clusterName, 0);
        }
    }
    // The job now belongs to the other cluster. With 0, a moved job owned by this daemon is kept
    // until the outcome of the move arrives, and any other copy is removed.
    cleanup = 0;
    finish(lock, st);
}

// Moves to the next inbound host that takes the transaction. The index goes up before the first
// test, so the host that just failed is not asked again. With hosts A, B and this daemon, a
// failure on A leads to B, and a refusal by B leads to the local hand-off.
int SubmitRemoteJobOutboundTransaction::reQueueTx() {
    string me = services->localName();
    while (++destinationIndex < destinations.size()) {
        const string& host = destinations[destinationIndex];
        if (host != me) {
            // The new host gets the full number of attempts.
            tries = 0;
            // A refusal releases what it was given: the reference taken here keeps the
            // transaction for the next host.
            get_ref(__PRETTY_FUNCTION__);
            int queued = services->queueToInbound(destinationCluster, host, this);
            rel_ref(__PRETTY_FUNCTION__);
            if (queued == 1) return REINIT_QUEUED_ELSEWHERE;
            continue;
        }
        // This daemon is the next inbound host: it takes the job in itself.
        dprintfx(D_MUSTER, "(MUSTER) %s: Job %s is taken in by this Schedd, an inbound Schedd of cluster %s.\n",
                 __PRETTY_FUNCTION__, jobId.c_str(), destinationCluster.c_str());
        // Emptied before the copy is made, because the copy constructor takes over the list and
        // the index. The local transaction then has no other host to go on to.
        destinations.clear();
        destinationIndex = 0;
        auto* local = new RemoteOnLocalOutboundTransaction(*this, dynamic_cast<BvMachine*>(brev::machineByName(me)));
        services->queueLocal(local);
        // This transaction is finished even though nothing was put in a queue for it. The local
        // one has its own reference on the job and carries on alone.
        return REINIT_QUEUED_ELSEWHERE;
    }
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- ForwardRemoteJob (138)

void ForwardRemoteJobOutboundTransaction::do_command() {
    // The job-arrival exchange of a submitting command, with the outbound scheduler daemon of
    // this cluster: the job, its acknowledgement, the executables from the spool, the job
    // command file and the last acknowledgement. Stream failures before the first
    // acknowledgement and a lost last one leave the status false (tried again); every other
    // outcome ends the transaction.
    const char* me = "virtual void ForwardRemoteJobOutboundTransaction::do_command()";
    remoteSchedd = currentDestination();
    dprintfx(D_MUSTER, "(MUSTER) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n", jobId.c_str(),
             remoteSchedd.c_str());
    BvStream& s = *stream;
    s.setRouteWord(routeFlag());
    // The default for every plain return below: the attempt failed and is to be repeated. The
    // final outcomes set 1 themselves.
    status = 0;
    if (!job) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s has no job object to send.\n", me, jobId.c_str());
        status = 1;
        return;
    }
    // Refused or failed for good: the submitter hears it, the local copy goes, the transaction
    // ends (an attempt after this would send a job that is no longer here).
    auto giveUp = [&](const string& why) {
        // A text set by the failing step is kept; otherwise the general one is used.
        if (message.empty()) message = brev::remoteJobErrorText(commandName, jobId);
        if (!why.empty()) message += why + "\n";
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", me, message.c_str());
        // Comes before cleanupJob, since the report needs the job that cleanupJob may remove.
        services->report(job, brev::RETURN_DIRECT, 1, -1, -1, message);
        cleanupJob(-1);
        status = 1;
    };
    // The same object serves every attempt, so a text left over from an earlier one must not reach
    // giveUp.
    message = string();

    s.encode();
    int sent;
    {
        // Held only while the job is encoded, together with the locks of its steps. The later
        // parts run without it, so giveUp can call cleanupJob directly, which takes the thread
        // control.
        JobLock lock(scheddJob);
        JobStepsReadLock steps(job);
        Element* e = job;
        sent = s.route(e);
    }
    if (!sent) {
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending remote job %s to Schedd %s.\n",
                 jobId.c_str(), remoteSchedd.c_str());
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        return;
    }
    int value = 1;
    if (!readAck(s, value)) {
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s from Schedd.\n",
                 jobId.c_str());
        // The outbound daemon's answer is unknown, so the status stays 0 and the job is sent
        // again.
        return;
    }
    if (value != brev::wire::JobArrivalAnswer::Taken) {
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from the Schedd.\n",
                 value);
        return giveUp(string());
    }
    SqJob* sq = dynamic_cast<SqJob*>(job);
    int spoolNumber = sq ? sq->clusterNumber() : job->number;
    string spool = services->spoolDir();
    if (BvNetProcess::sendExecutablesFromSpool(job, &s, spool, spoolNumber,
                                               sq ? sq->executableCount() : job->executableCount) < 0) {
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
        return giveUp(string());
    }
    // Reading the acknowledgement left the stream decoding, so it is turned round before the next
    // record is written.
    s.encode();
    // Tells the receiver that a job command file follows. It goes in a record of its own, ahead of
    // the file.
    if (!brev::wire::CommandFileFlag{1}.encode(s)) {
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n",
                 remoteSchedd.c_str());
        return giveUp(string());
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        return giveUp(string());
    }
    string jcf = string(brev::spoolCommandFilePath(spool, spoolNumber).c_str());
    dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", me);
    dprintfx(D_MUSTER, "(MUSTER) %s: fname =%s\n", me, jcf.c_str());
    if (sendUsersJCF(jcf, &s) < 0) {
        // Fills message, so that giveUp reports this text and not the general one.
        dprintfToBuf(message, D_ALWAYS, 56, 14,
                     "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                     (commandName + ": ").c_str(), remoteSchedd.c_str(), jobId.c_str());
        return giveUp(string());
    }
    value = 1;
    if (!readAck(s, value)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
                 jobId.c_str());
        // Unlike the failures just above, this one leaves the status 0. Everything was sent and
        // only the answer is missing.
        return;
    }
    if (value == brev::wire::JobArrivalAnswer::NotTaken) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from the remote inbound Schedd.\n");
        // No reason comes with this answer, so the submitter gets the general text.
        return giveUp(string());
    }
    if (value == brev::wire::JobArrivalAnswer::Refused) {
        // The outbound daemon's reason follows in a record of its own.
        brev::wire::JobArrivalReason reason;
        // If the reason cannot be read, the refusal still stands and is reported without it.
        string why = reason.decode(s) ? reason.text : string();
        dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Schedd %s refused job %s: %s\n",
                 remoteSchedd.c_str(), jobId.c_str(), why.c_str());
        return giveUp(why);
    }
    // The job belongs to the outbound daemon now; the local copy goes as after RemoteJob.
    cleanupJob(0);
    status = 1;
}

// Moves on to the next outbound host of this cluster. This daemon's own name is skipped, since
// forwarding the job to itself would bring it back to where it is.
int ForwardRemoteJobOutboundTransaction::reQueueTx() {
    string me = services->localName();
    while (++destinationIndex < destinations.size()) {
        if (destinations[destinationIndex] == me) continue;
        tries = 0;
        get_ref(__PRETTY_FUNCTION__);
        int queued = services->queueToOutbound(destinations[destinationIndex], this);
        // Balances the reference taken above, whatever the queue answered. After a refusal it is
        // what had kept the transaction usable for the next host.
        rel_ref(__PRETTY_FUNCTION__);
        if (queued == 1) return REINIT_QUEUED_ELSEWHERE;
    }
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- RemoteOnLocal (137 here)

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(ScheddJob* j, const std::vector<string>& dests,
                                                                   const string& command,
                                                                   std::shared_ptr<RemoteJobServices> svc,
                                                                   BvMachine* own)
    : RemoteJobOutboundTransaction(transNumber(Trans::RemoteJobCmd), BV_SOCK_STREAM, j, dests, command, std::move(svc)),
      ownMachine(own) {}

// Used by reQueueTx when this daemon turns out to be the next inbound host. The base copy takes
// its own job reference, so the transaction it was made from can end while this one runs on a
// worker. own may be null if the machine look-up did not give a BvMachine.
RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& other, BvMachine* own)
    : RemoteJobOutboundTransaction(other), ownMachine(own) {}

// ---------------------------------------------------------------- DistributeFail (183)

DistributeFailOutboundTransaction::DistributeFailOutboundTransaction(const string& step, const string& cluster, int r)
    : OutboundTransAction(Trans::DistributeFail, BV_SOCK_STREAM), stepId(step), clusterName(cluster), reason(r) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_NEGOTIATOR;
}

// Sends the step, the reason and the cluster as one record and waits for an acknowledgement.
void DistributeFailOutboundTransaction::do_command() {
    const char* me = "virtual void DistributeFailOutboundTransaction::do_command()";
    dprintfx(D_MUSTER, "SA:%s:Distributing Step %s failed, report main CM.\n", me, stepId.c_str());
    BvStream& s = *stream;
    s.encode();
    brev::wire::DistributeFailReport r{stepId, reason, clusterName};
    if (!r.encode(s) || !s.endofrecord(TRUE)) {
        dprintfx(D_MUSTER, "SA:%s:can't send step id\n", me);
        status = 0;
        return;
    }
    // Only the arrival of the acknowledgement counts. Its value is not looked at, so any number
    // ends the transaction.
    int value = 0;
    if (!readAck(s, value)) {
        dprintfx(D_MUSTER, "%s:can't receive ack\n", me);
        status = 0;
        return;
    }
    status = 1;
}

// There is just the central manager to tell, so after the limit the report is dropped with a log
// line and no other host is tried.
OutboundTransAction::_reinit_rc DistributeFailOutboundTransaction::reInit(int) {
    if (++tries <= retryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS,
             "SA:(%s): Sched tried to report failue of distribution of job %s to central manager %d times. Giving up.\n",
             "virtual OutboundTransAction::_reinit_rc DistributeFailOutboundTransaction::reInit(int)", stepId.c_str(),
             tries);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- SqDaemon::sendRemoteJob

int SqDaemon::sendRemoteJob(ClusterInfo* info, ScheddJob* sj, string& commandName) {
    Job* job = sj ? sj->job : nullptr;
    // Without cluster information there is no target to look up. The result 1 tells the caller
    // that no transaction was made.
    if (!info || !job) {
        string t = string::format("%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a "
                                  "remote job.\n",
                                  commandName.c_str());
        dprintfx(D_ALWAYS, "(MUSTER)sendRemoteJob: %s", t.c_str());
        return 1;
    }
    // Only the first name in the list is used; an empty list gives an empty target.
    string target = info->clusterList.empty() ? string() : info->clusterList[0];
    dprintfx(D_MUSTER, "(MUSTER)Received request to send job to cluster %s\n", target.c_str());
    string me = localNameCopy();
    // Added before any transaction is made, so that the record travels with the job and shows
    // which daemon sent it out.
    info->outboundScheddHosts.push_back(me);
    BvCluster* c = BvConfig::this_cluster;
    // The job leaves from this cluster: the receiver checks it against the sending gateway.
    if (c) info->sendingCluster = c->clusterName();
    std::vector<string> list;
    string error;
    // Without a cluster object the result is 1 and error stays empty, which the fallback text
    // below covers.
    int rc = c ? c->getRemoteInboundScheddList(target, list, error) : 1;
    if (rc == 0 && (list.empty() || list[0].empty())) {
        error = brev::noInboundHostsText(target);
        rc = 1;
    }
    if (rc != 0) {
        if (error.empty()) error = brev::remoteJobErrorText(commandName, job->id());
        dprintfx(D_ALWAYS, "(MUSTER)sendRemoteJob: %s", error.c_str());
        sendSubmitReturnData(job, brev::RETURN_DIRECT, 1, -1, -4, error);
        // Returned before a transaction exists, so nothing here has taken a reference on the job
        // or cleaned it up.
        return rc;
    }
    // Told before the job leaves, so that it comes before what the exchange reports.
    sendSubmitReturnData(job, brev::RETURN_DIRECT, 0, -1, 0, brev::assignedToOutboundText(job->id(), me));
    auto svc = remoteJobServices(this);
    // Only the first host is compared. If this daemon stands later in the list, the hosts before
    // it are tried first, and reQueueTx makes the local hand-off when its turn comes.
    if (list[0] == me) {
        list.clear();
        auto* tx = new RemoteOnLocalOutboundTransaction(sj, list, commandName, svc,
                                                        dynamic_cast<BvMachine*>(brev::machineByName(me)));
        // Set separately because this constructor takes no target cluster. It has to happen before
        // queueLocal, after which the worker may already be running the transaction.
        tx->destinationCluster = target;
        svc->queueLocal(tx);
    } else {
        auto* tx = new SubmitRemoteJobOutboundTransaction(transNumber(Trans::RemoteJobCmd), BV_SOCK_STREAM, sj, list,
                                                          commandName, svc, target);
        // Set before the queueing, as the exchange can start as soon as a queue has the
        // transaction.
        tx->distributeFlag = commandName == "DistributeJob" ? 1 : 0;
        // A refused queue (no TLS, the gateway gone from the configuration) counts as the
        // first host's failures: the next one is tried, and with none the job is given up.
        tx->get_ref(__PRETTY_FUNCTION__);
        if (svc->queueToInbound(target, list[0], tx) != 1) {
            // Puts the count at the limit, so the increment in reInit goes one past it. That skips
            // the retries on the first host and goes straight to reQueueTx, and to the report and
            // clean-up if no host is left.
            tx->tries = tx->retryLimit;
            tx->reInit(0);
        }
        tx->rel_ref(__PRETTY_FUNCTION__);
    }
    // Also the result when no host took the job: reInit has then already told the submitter and
    // cleaned up, so the caller must not report it again.
    return 0;
}
