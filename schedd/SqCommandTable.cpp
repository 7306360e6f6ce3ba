// The scheduler daemon's command table and its small inbound handlers.
#include <cstring>

#include "config/BvCluster.h"
#include "core/Log.h"
#include "model/HierarchicalCommunique.h"
#include "net/CommandDriver.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqTransactions.h"
#include "schedd/SqRemove.h"

int SqDaemon::initialize(int argc, char** argv) {
    int rc = BvNetProcess::initialize(argc, argv);
    using R = RefusedInboundTransaction;
    const struct { Trans trans; CommandDriverFn driver; } rows[] = {
        {Trans::MachineFailure, drv<MachineFailureInboundTransaction>()},
        {Trans::JobStart, drv<JobStartInboundTransaction>()},
        {Trans::JobFlags, drv<R>()},
        {Trans::JobPrio, drv<R>()},
        {Trans::JobRemove, drv<JobRemoveInboundTransaction>()},
        {Trans::SendAllJobs, drv<SendAllJobsInboundTransaction>()},
        {Trans::GetJobid, drv<GetJobidInboundTransaction>()},
        {Trans::Query, drv<R>()},
        {Trans::JobArrived, drv<JobArrivedInboundTransaction>()},
        {Trans::JobModify, drv<R>()},
        {Trans::DrainSchedd, drv<R>()},
        {Trans::ResumeSchedd, drv<R>()},
        {Trans::FlushSchedd, drv<R>()},
        {Trans::GetHistory, drv<R>()},
        {Trans::CopyOutputFilesCmd, drv<R>()},
        {Trans::SendExecutable, drv<SendExecutableInboundTransaction>()},
        {Trans::AcctUpdate, drv<AcctUpdateInboundTransaction>()},
        {Trans::JobStatus, drv<StatusUpdateInboundTransaction>()},
        {Trans::JobNotRun, drv<R>()},
        {Trans::CM_Notify, drv<CMnotifyInboundTransaction>()},
        {Trans::Purge, drv<R>()},
        {Trans::JobCheck, drv<R>()},
        {Trans::SendCredentials, drv<SendCredentialsInboundTransaction>()},
        {Trans::SendJobStep, drv<SendJobStepInboundTransaction>()},
        {Trans::CompleteJob, drv<R>()},
        {Trans::CkptUpdate, drv<R>()},
        {Trans::CkptOrder, drv<R>()},
        {Trans::JobPreempt, drv<R>()},
        {Trans::JobResume, drv<R>()},
        {Trans::HierarchicalFailureCmd, drv<HierarchicalFailureIn>()},
        {Trans::SendJobMapCmd, drv<R>()},
        {Trans::LocalResourcesTx, drv<R>()},
        {Trans::ScaleAcrossDispatch, drv<R>()},
        {Trans::ControlAccounting, drv<ControlAccountingCommand>()},
        {Trans::RefetchJobsTx, drv<R>()},
        {Trans::EnableNegotiatorQueue, drv<EnableNegotiatorQueueInboundTransaction>()},
        {Trans::MakeReservationCmd, drv<R>()},
        {Trans::ChangeReservationCmd, drv<R>()},
        {Trans::RemoveReservationCmd, drv<R>()},
        {Trans::JobBindCmd, drv<R>()},
        {Trans::SendAllReservationsCmd, drv<R>()},
        {Trans::JobTerminate, drv<JobTerminateInboundTransaction>()},
        {Trans::RemoteCmd, drv<R>()},
        {Trans::RemoteReturnCmd, drv<R>()},
        {Trans::RemoteJobCmd, drv<R>()},
        {Trans::ForwardRemoteJobCmd, drv<R>()},
        {Trans::RemoteMailCmd, drv<R>()},
        {Trans::QueryMClusterCmd, drv<R>()},
        {Trans::ScheddRemoteCmd, drv<R>()},
        {Trans::MoveJobCmd, drv<R>()},
        {Trans::RemoveMovedJobCmd, drv<R>()},
        {Trans::ControlReservationAccounting, drv<ControlAccountingCommand>()},
        {Trans::RemoteCkptUpdate, drv<R>()},
        {Trans::RemoveDuplicateRemoteJobCmd, drv<R>()},
        {Trans::ForwardMailCmd, drv<R>()},
        {Trans::ClearJobQueueKeyCmd, drv<R>()},
        {Trans::FairShareOrderCmd, drv<R>()},
        {Trans::MoveSpoolJobsCmd, drv<R>()},
        {Trans::HierarchicalStatusCmd, drv<HierarchicalStatusUpdateInboundTransaction>()},
        {Trans::HierarchicalAcctCmd, drv<R>()},
        {Trans::MpichReadyCmd, drv<R>()},
        {Trans::MpichTerminateStepCmd, drv<R>()},
        {Trans::DistributeJobCmd, drv<R>()},
        {Trans::RemoteSendAllJobs, drv<SendAllJobsInboundTransaction>()},
        {Trans::RemoteEnableNegotiatorQueue, drv<EnableNegotiatorQueueInboundTransaction>()},
        {Trans::ClusterFailure, drv<R>()},
        {Trans::RESD_Notify, drv<RESDnotifyInboundTransaction>()},
        {Trans::DeleteJob, drv<R>()},
        {Trans::JobIdle, drv<R>()},
        {Trans::SchedulerRegistrationCmd, CommandDriver<SchedulerRegistrationInboundTransaction>::run},
        {Trans::RmJobStepStartCmd, drv<R>()},
        {Trans::JobControlSigCmd, drv<JobControlSignalInboundTransaction>()},
        {Trans::JobControlResumeCmd, drv<R>()},
        {Trans::JobControlPreempt, drv<R>()},
    };
    for (const auto& r : rows) commands().add(r.trans, r.driver);
    return rc;
}

// ---------------------------------------------------------------- filters

int InboundCmTransAction::commandFilter() {
    SqDaemon* d = SqDaemon::theSqDaemon;
    return (d && d->peerIsCentralManager(peer)) ? 0 : 1;
}

int SendAllJobsInboundTransaction::commandFilter() {
    // 181 comes from another cluster's central manager, which this daemon does not serve
    // yet: it goes through the same filter as 25.
    return InboundCmTransAction::commandFilter();
}

int RefusedInboundTransaction::commandFilter() {
    int n = routeNumber(stream.routeWord());
    brevlog(1, "%s: Transaction %d (%s) is not served by this scheduler daemon.\n",
            dprintf_command(), n, transaction_name(n));
    return 1;
}

int CMnotifyInboundTransaction::commandFilter() {
    SqDaemon* d = SqDaemon::theSqDaemon;
    if (d && d->peerMayNameManager(peer, 0)) return 0;
    brevlog(1, "CM_NOTIFY: Notice from %s refused: not the local master or a central manager candidate.\n",
            peer ? peer->name().c_str() : "an unknown machine");
    return 1;
}

int RESDnotifyInboundTransaction::commandFilter() {
    SqDaemon* d = SqDaemon::theSqDaemon;
    if (d && d->peerMayNameManager(peer, 1)) return 0;
    brevlog(1, "RESD_NOTIFY: Notice from %s refused: not the local master or a resource manager candidate.\n",
            peer ? peer->name().c_str() : "an unknown machine");
    return 1;
}

int ControlAccountingCommand::commandFilter() {
    // Accounting is switched by the masters of the cluster's administrators: only the local
    // master (a connection from this machine) may do it.
    SqDaemon* d = SqDaemon::theSqDaemon;
    if (d && peer && peerIsMachine(peer, d->localName())) return 0;
    brevlog(1, "%s: Accounting order from %s refused.\n", dprintf_command(),
            peer ? peer->name().c_str() : "an unknown machine");
    return 1;
}

// ---------------------------------------------------------------- 67, 193

void CMnotifyInboundTransaction::do_command() {
    string name;
    stream.decode();
    if (!stream.route(name)) {
        brevlog(1, "CM_NOTIFY: Cannot receive CM name from master.\n");
        status = 0;
        return;
    }
    brevlog(0x20000000000ULL, "@@@ CM_Notify\n");
    brevlog(0x100000, "CM_NOTIFY: Received new central manager %s.\n", name.c_str());
    SqDaemon* d = SqDaemon::theSqDaemon;
    d->cmChange(name);
    d->updateCentralManager();
    status = 1;
}

void RESDnotifyInboundTransaction::do_command() {
    string name;
    stream.decode();
    if (!stream.route(name)) {
        brevlog(1, "RESD_NOTIFY: Cannot receive Resource Manager name from master.\n");
        status = 0;
        return;
    }
    brevlog(0x20000000000ULL, "@@@ RESD_Notify\n");
    brevlog(0x100000, "RESD_NOTIFY: Received new resource manager %s.\n", name.c_str());
    SqDaemon* d = SqDaemon::theSqDaemon;
    d->resdChange(name);
    d->updateResourceManager();
    status = 1;
}

// ---------------------------------------------------------------- 30

void GetJobidInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::theSqDaemon;
    int st = d->schedulerState.load();
    bool drained = st == 1 || st == 2;
    string host = drained ? string("Drained") : d->localName();
    int n = drained ? -1 : d->createCluster();
    stream.encode();
    if (!stream.route(host)) {
        brevlog(1, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), n);
        status = 0;
        return;
    }
    if (!stream.route(n) || !stream.endofrecord(TRUE)) {
        brevlog(1, "GET_JOBID: Error routing jobid %d.\n", n);
        status = 0;
        return;
    }
    if (drained) {
        brevlog(1, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        brevlog(1, "GET_JOBID: Returned jobid %d.\n", n);
        brevlog(0x20000000000ULL, "@@@ GetJobid jobid %d\n", n);
    }
    status = 1;
}

// ---------------------------------------------------------------- 34

void JobArrivedInboundTransaction::do_command() {
    brevlog(0x20000000000ULL, "@@@ JobArrived\n");
    SqDaemon::theSqDaemon->jobArrivedFromSubmit(stream);
    status = 1;
}

// ---------------------------------------------------------------- 118, 182

void EnableNegotiatorQueueInboundTransaction::do_command() {
    brevlog(0x20000000000ULL, "@@@ EnableNegotiatorQueue\n");
    // The central manager waits for the acknowledgement before it sends on.
    stream.encode();
    int ack = 1;
    status = stream.route(ack) && stream.endofrecord(TRUE);
    if (!status)
        brevlog(1, "%s: Failed to send acknowledgement to %s.\n",
                "virtual void EnableNegotiatorQueueInboundTransaction::do_command()",
                peer ? peer->name().c_str() : "");
    if (MachineQueue* q = SqDaemon::theSqDaemon->negotiatorQueue()) q->unBlockQueue(nullptr);
}

// ---------------------------------------------------------------- 25

void SendAllJobsInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::theSqDaemon;
    brevlog(0x20000000000ULL, "@@@ SEND_ALL_JOBS from CM\n");
    d->drainNegotiator();
    int count = d->sendAllJobs(stream);
    int tag = 29;
    stream.encode();
    if (stream.route(tag) && stream.route(count) && stream.endofrecord(TRUE)) {
        brevlog(1, "%s: %s completed, sent %d jobs.\n",
                "virtual void SendAllJobsInboundTransaction::do_command()", "SendAllJobs", count);
        status = 1;
    } else {
        brevlog(1, "%s: Error encountered routing job list to %s, for transaction %s.\n",
                "virtual void SendAllJobsInboundTransaction::do_command()",
                peer ? peer->name().c_str() : "", "SendAllJobs");
        status = 0;
    }
}

// ---------------------------------------------------------------- 113, 145

void ControlAccountingCommand::do_command() {
    int n = routeNumber(stream.routeWord());
    bool reservation = n == transNumber(Trans::ControlReservationAccounting);
    if (!reservation) brevlog(0x20000000000ULL, "@@@ ControlAccounting\n");
    stream.decode();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        brevlog(1, "%s: Error routing control value for %s\n",
                "virtual void ControlAccountingCommand::do_command()",
                reservation ? "ControlReservationAccountingCommand" : "ControlAccountingCommand");
        status = 0;
        return;
    }
    int v = 0;
    if (e->type() == BV_INTEGER && e->to_int(v)) {
        SqDaemon* d = SqDaemon::theSqDaemon;
        int bit = reservation ? 0x8 : 0x1;
        brevlog(1, v == 0 ? (reservation ? "Request received to disable reservation accounting\n"
                                         : "Request received to disable accounting\n")
                          : (reservation ? "Request received to resume reservation accounting\n"
                                         : "Request received to resume accounting\n"));
        if (v == 0) d->accountingOn &= ~bit;
        else d->accountingOn |= bit;
    }
    disposeElement(e);
    stream.encode();
    int one = 1;
    status = stream.route(one) && stream.endofrecord(TRUE);
}
