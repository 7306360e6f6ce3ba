#pragma once
// Jobs for another cluster, the submitting cluster's side: the outbound scheduler daemon hands
// the job, its executables and its job command file to an inbound scheduler daemon of the
// target cluster (RemoteJob 137, over TLS), tries each inbound host six times in turn, takes
// the job in itself when its own machine is the next inbound host, and once the job's fate is
// known removes the local copy. A scale-across distribution that fails is reported to the
// central manager (DistributeFail 183).
#include <memory>
#include <vector>

#include "core/String.h"
#include "daemon/TransAction.h"

class BvMachine;
class ClusterInfo;
class Job;
class ScheddJob;
class SqDaemon;

// What the remote job transactions use of the daemon. The daemon's form (made by
// remoteJobServices) takes the thread control for the calls that touch the daemon's trees;
// tests give their own.
class RemoteJobServices {
public:
    virtual ~RemoteJobServices() = default;
    // This daemon's machine name.
    virtual string localName() = 0;
    // The transaction onto the multicluster (TLS) queue of an inbound host of the cluster;
    // takes it over; 1 queued, 0 refused (the transaction was released).
    virtual int queueToInbound(const string& cluster, const string& host, OutboundTransAction* tx) = 0;
    // The transaction onto the queue of the scheduler daemon of a machine of this cluster;
    // takes it over; 1 queued, 0 refused or no such machine.
    virtual int queueToOutbound(const string& host, OutboundTransAction* tx) = 0;
    // The transaction run by this daemon itself (its local queue); takes it over; 1 queued.
    virtual int queueLocal(OutboundTransAction* tx) = 0;
    // BvNetProcess::sendSubmitReturnData.
    virtual int report(Job* job, int returnType, int dataType, int cmd, int rc, const string& text) = 0;
    // SqDaemon::holdJob.
    virtual void holdJob(const string& jobId, int type) = 0;
    // RemoveMovedJob (144) with the job id and result to the scheduler daemon of `host`; -1
    // when that host is no machine here (nothing queued).
    virtual int queueRemoveMoved(const string& host, const string& jobId, int rc) = 0;
    // The local copy goes: spool files cleared, job terminated.
    virtual void removeJob(Job* job) = 0;
    // The transaction to this cluster's central manager; takes it over.
    virtual int queueNegotiator(OutboundTransAction* tx) = 0;
    // This daemon's spool directory.
    virtual string spoolDir() = 0;
    // The daemon itself, for the work it does on a job it takes in; null where there is none
    // (tests).
    virtual SqDaemon* daemon() { return nullptr; }
};

std::shared_ptr<RemoteJobServices> remoteJobServices(SqDaemon* d);

// The family's base: the job (one reference on its wrapper for the transaction's life), the
// inbound hosts in order of preference, the retry count and the report texts.
class RemoteJobOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;

    RemoteJobOutboundTransaction(int number, SocketType type, ScheddJob* job, const std::vector<string>& destinations,
                                 const string& commandName, std::shared_ptr<RemoteJobServices> services,
                                 const string& destinationCluster = string());
    // The local hand-off copy: number, type, destination index, wrapper, command name and
    // destinations of the other transaction; tries, distribute flag and texts fresh.
    RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& other);
    ~RemoteJobOutboundTransaction() override;

    void do_command() override = 0;
    // 1 the same host again, 2 handed to the next host, 0 given up (reported, cleaned up).
    _reinit_rc reInit(int attempt) override;
    // The hand-off to the next destination: 0 none left, 2 handed on.
    virtual int reQueueTx() { return 0; }
    // 0 once the destination has the job, -1 when the job stays with this cluster (a moved
    // job's owner is told to release it).
    void cleanupJob(int code);
    // A failed scale-across distribution to the central manager (nothing without the flag).
    void reportDistributeFail(const string& cluster, int reason);

    // The exchanges send the job over the network: they run without the thread control; the
    // services take it where they touch the daemon.
    int set_thread_control() override;

    int tries = 0;
    int retryLimit = kRetryLimit;
    size_t destinationIndex = 0;
    std::vector<string> destinations;
    ScheddJob* scheddJob = nullptr;
    Job* job = nullptr;
    ClusterInfo* clusterInfo = nullptr;
    // Whether the job was being moved to another cluster when this transaction took it: the
    // move's outcome can reach this daemon, and clear the job's move marks, before the
    // transaction has read its last answer.
    bool movedWhenTaken = false;
    string commandName;
    string message;
    string jobId;
    string remoteSchedd;
    int reportCommand = transNumber(Trans::JobArrived);
    int distributeFlag = 0;
    string clusterName;
    // The cluster of the destinations (the job's target cluster).
    string destinationCluster;
    std::shared_ptr<RemoteJobServices> services;

protected:
    // The host the transaction addresses now.
    string currentDestination() const;

private:
    // Both constructors: a reference on the job's record, and the job's id, record and report
    // command from it.
    void takeJob(const char* fn);
};

// RemoteJob (137) to an inbound scheduler daemon of the target cluster.
class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    int reQueueTx() override;
};

// ForwardRemoteJob (138) to an outbound scheduler daemon of this cluster.
class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    int reQueueTx() override;
};

// RemoteJob (137) taken in by this daemon, when its own machine is the inbound scheduler
// daemon of the target cluster (SqRemoteOnLocal.cpp).
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    RemoteOnLocalOutboundTransaction(ScheddJob* job, const std::vector<string>& destinations,
                                     const string& commandName, std::shared_ptr<RemoteJobServices> services,
                                     BvMachine* ownMachine);
    RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& other, BvMachine* ownMachine);
    void do_command() override;
    int set_thread_control() override { return TransAction::set_thread_control(); }
    // This daemon's own machine (its BvMachine record, when it has one).
    BvMachine* ownMachine = nullptr;
};

// DistributeFail (183) to the central manager: the job's first step, the reason, the cluster.
class DistributeFailOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    DistributeFailOutboundTransaction(const string& stepId, const string& cluster, int reason);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

    string stepId;
    string clusterName;
    int reason;
    int tries = 0;
    int retryLimit = kRetryLimit;
};

namespace brev {
// "Job %1$s assigned to local outbound Schedd %2$s.\n"
string assignedToOutboundText(const string& jobId, const string& host);
// "%1$s: 2512-374 Error occured processing remote job %2$s.\n"
string remoteJobErrorText(const string& commandName, const string& jobId);
}  // namespace brev
