// The scheduler daemon's command table and its small inbound handlers.
#include "schedd/SqCommandTable.h"

#include <cstring>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/MachineQueue.h"
#include "daemon/SenderRule.h"
#include "daemon/ClusterContact.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/LogControlCommands.h"
#include "daemon/ManagerNotice.h"
#include "daemon/ProtocolResetCommand.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "schedd/SqAdmin.h"
#include "schedd/SqCkpt.h"
#include "schedd/SqClusterFailure.h"
#include "schedd/SqClusterMail.h"
#include "schedd/SqCmCommands.h"
#include "schedd/SqCopyOutput.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqFairShare.h"
#include "schedd/SqGetHistory.h"
#include "schedd/SqHierAcct.h"
#include "schedd/SqJobControl.h"
#include "schedd/SqMoveSpool.h"
#include "schedd/SqJobModify.h"
#include "schedd/SqJobStart.h"
#include "schedd/SqMpich.h"
#include "schedd/SqMoveJob.h"
#include "schedd/SqMulticluster.h"
#include "schedd/SqQuery.h"
#include "schedd/SqRemoteArrival.h"
#include "schedd/SqRemoteCkpt.h"
#include "schedd/SqRemoteCmd.h"
#include "schedd/SqRemoteTarget.h"
#include "schedd/SqRemove.h"
#include "schedd/SqReservations.h"
#include "schedd/SqScaleAcross.h"
#include "schedd/SqTransactions.h"

namespace {
using R = RefusedInboundTransaction;
constexpr Threads G = Threads::Global;
constexpr Threads Own = Threads::Own;
constexpr Sender ClusterDaemon = Sender::Cluster;  // a daemon of any machine of the cluster
constexpr Sender Cm = Sender::CentralManager;
constexpr Sender Master = Sender::LocalMaster;
constexpr Sender User = Sender::AnyUser;

// Numbers with the refusing handler are part of the daemon's vocabulary but not served yet;
// their rows say who will be allowed to send them.
const CommandRow kRows[] = {
    {Trans::MachineFailure, drv<MachineFailureInboundTransaction>(), G, Cm},
    {Trans::JobStart, drv<JobStartInboundTransaction>(), G, Cm},
    {Trans::JobFlags, drv<JobFlagsInboundTransaction>(), G, Cm},
    {Trans::JobPrio, drv<JobPrioInboundTransaction>(), G, Cm},
    {Trans::JobRemove, drv<JobRemoveInboundTransaction>(), G, Cm},
    {Trans::SendAllJobs, drv<SendAllJobsInboundTransaction>(), G, Cm},
    // Job numbers come from their own lock: no control.
    {Trans::GetJobid, drv<GetJobidInboundTransaction>(), Own, User},
    // The handler checks that the user the query names is the sender.
    {Trans::Query, drv<QueryInboundTransaction>(), G, User},
    {Trans::JobArrived, drv<JobArrivedInboundTransaction>(), G, User},
    {Trans::JobModify, drv<JobModifyInboundTransaction>(), G, Cm},
    // The master of this machine passes a peer's protocol reset on.
    {Trans::ProtocolReset, drv<InProtocolResetCommand>(), G, Master},
    {Trans::DrainSchedd, drv<DrainInboundTransaction>(), G, Master},
    {Trans::ResumeSchedd, drv<ResumeInboundTransaction>(), G, Master},
    {Trans::FlushSchedd, drv<FlushInboundTransaction>(), G, Master},
    // Any user may ask; the handler answers -3 to one who is not an administrator.
    {Trans::GetHistory, drv<GetHistoryInboundTransaction>(), G, User},
    // A job's output files come home from the cluster that ran it: a gateway of another
    // cluster over TLS (the handler checks that it is the job's).
    {Trans::CopyOutputFilesCmd, drv<CopyOutputFilesInboundTx>(), G, Sender::RemoteGateway},
    // The starter asks as the step's owner; the handler checks the owner.
    {Trans::SendExecutable, drv<SendExecutableInboundTransaction>(), G, User},
    {Trans::AcctUpdate, drv<AcctUpdateInboundTransaction>(), G, ClusterDaemon},
    {Trans::JobStatus, drv<StatusUpdateInboundTransaction>(), Own, ClusterDaemon},
    // Not Run ends a step: only the central manager decides it.
    {Trans::JobNotRun, drv<JobNotrunInboundTransaction>(), G, Cm},
    {Trans::CM_Notify, drv<ManagerNoticeIn>(), G, Master},
    // The handler checks the administrator, so that a refused purge is answered as refused.
    {Trans::Purge, drv<ControlInboundTransaction>(), G, User},
    // The API process of the job: only from the job's API host (the handler checks).
    {Trans::JobCheck, drv<JobCheckInboundTransaction>(), G, User},
    {Trans::SendCredentials, drv<SendCredentialsInboundTransaction>(), G, ClusterDaemon},
    {Trans::SendJobStep, drv<SendJobStepInboundTransaction>(), G, ClusterDaemon},
    {Trans::CompleteJob, drv<CompleteJobInboundTransaction>(), G, User},
    // Checkpoints (SqCkpt.cpp): the step's execution daemons report; a user, or an execution
    // daemon of the step (checked by the handler), orders.
    {Trans::CkptUpdate, drv<ScheddCkptUpdateInboundTransaction>(), G, ClusterDaemon},
    {Trans::CkptOrder, drv<ScheddCkptOrderInboundTransaction>(), G, User},
    {Trans::JobPreempt, drv<JobPreemptInboundTransaction>(), G, Cm},
    {Trans::JobResume, drv<JobResumeInboundTransaction>(), G, Cm},
    {Trans::HierarchicalFailureCmd, drv<HierarchicalFailureIn>(), G, ClusterDaemon},
    // Scale-across steps (SqScaleAcross.h): the buffers and the start order come from the
    // central manager; a cluster's machines from that cluster's central manager over TLS (the
    // handler takes them only for the cluster the gateway belongs to).
    {Trans::SendJobMapCmd, drv<SendJobMapInboundTransaction>(), G, Cm},
    {Trans::LocalResourcesTx, drv<LocalResourcesInboundTransaction>(), G, Sender::RemoteGateway},
    {Trans::ScaleAcrossDispatch, drv<JobStartInboundTransaction>(), G, Cm},
    // The master's switches of this daemon's log (daemon/LogControlCommands.h).
    // They touch only the log, under its own lock: no control.
    {Trans::ControlLogging, drv<ControlLoggingCommand>(), Own, Master},
    {Trans::ControlSavelogs, drv<ControlSavelogsCommand>(), Own, Master},
    {Trans::ControlAccounting, drv<ControlAccountingCommand>(), G, Master},
    // Clusters that fail and come back (SqClusterFailure.h): only this cluster's central manager.
    {Trans::RefetchJobsTx, drv<RefetchJobsInboundTx>(), G, Cm},
    // The enable touches only the queue to the central manager, under the queues' lock: no
    // control, so that the reports waiting in that queue go out while other handlers run.
    {Trans::EnableNegotiatorQueue, drv<EnableNegotiatorQueueInboundTransaction>(), Own, ClusterDaemon},
    // Reservations: a user asks; the central manager alone changes, removes and binds.
    {Trans::MakeReservationCmd, drv<MakeReservationInboundTransaction>(), G, User},
    {Trans::ChangeReservationCmd, drv<ChangeReservationInboundTransaction>(), G, Cm},
    {Trans::RemoveReservationCmd, drv<RemoveReservationInboundTransaction>(), G, Cm},
    {Trans::JobBindCmd, drv<JobBindInboundTransaction>(), G, Cm},
    // The exchange waits on the central manager: it runs outside the global control, which
    // it takes only to store what it received.
    {Trans::SendAllReservationsCmd, drv<SendAllReservationsInboundTransaction>(), Own, Cm},
    {Trans::JobTerminate, drv<JobTerminateInboundTransaction>(), G, Cm},
    // Commands for another cluster (SqRemoteCmd.h): a user's command process on a machine of
    // this cluster sends them out; their answers come back only from the gateways of other
    // clusters over TLS.
    {Trans::RemoteCmd, drv<RemoteCmdInboundTransaction>(), G, User},
    {Trans::RemoteReturnCmd, drv<RemoteReturnInboundTransaction>(), G, Sender::RemoteGateway},
    // Only a gateway of another cluster over TLS sends jobs for this cluster; the handler
    // takes them only from the cluster the gateway's certificate names.
    {Trans::RemoteJobCmd, drv<RemoteJobInboundTransaction>(), G, Sender::RemoteGateway},
    {Trans::ForwardRemoteJobCmd, drv<ForwardRemoteJobInboundTransaction>(), G, ClusterDaemon},
    // Mail between clusters (SqClusterMail.h): mail for a user here comes only from the
    // gateways of other clusters; mail to be carried to another cluster only from this one.
    // Neither touches the daemon's state: no control.
    {Trans::RemoteMailCmd, drv<RemoteMailInboundTransaction>(), Own, Sender::RemoteGateway},
    // Machines of the cluster (the inbound daemon that carries a remote command) and the
    // gateways of other clusters over TLS: the answer is the whole multicluster configuration.
    {Trans::QueryMClusterCmd, drv<QueryMClusterCmdInboundTransaction>(), G, Sender::ClusterOrGateway},
    // Commands from another cluster (SqRemoteTarget.h): only from its gateways over TLS; the
    // handler takes them only for the cluster the gateway belongs to.
    {Trans::ScheddRemoteCmd, drv<ScheddRemoteCmdInboundTransaction>(), G, Sender::RemoteGateway},
    // Moves (SqMoveJob.h): only this cluster's central manager moves a job. The outcome of a
    // move comes back to the job's daemon from a scheduler daemon of this cluster (the one that
    // heard the other cluster's answer, or that failed to hand the job on), never straight from
    // another cluster: no gateway rule.
    {Trans::MoveJobCmd, drv<MoveJobInboundTransaction>(), G, Cm},
    {Trans::RemoveMovedJobCmd, drv<RemoveMovedJobInboundTransaction>(), G, ClusterDaemon},
    {Trans::ControlReservationAccounting, drv<ControlAccountingCommand>(), G, Master},
    // A checkpoint's progress for a command of another cluster: only from the scheduler
    // daemons of this cluster (the job's), relayed to the issuing cluster's gateway.
    {Trans::RemoteCkptUpdate, drv<ScheddRemoteCkptUpdateInboundTransaction>(), G, ClusterDaemon},
    // No program of the system sends it: a daemon of a machine of this cluster only.
    {Trans::RemoveDuplicateRemoteJobCmd, drv<RemoveDuplicateRemoteJobInboundTransaction>(), G, ClusterDaemon},
    {Trans::ForwardMailCmd, drv<ForwardMailInboundTransaction>(), Own, ClusterDaemon},
    {Trans::ClearJobQueueKeyCmd, drv<ClearJobQueueKeyInboundTransaction>(), G, Sender::ThisMachine},
    {Trans::FairShareOrderCmd, drv<FairShareOrderInboundTransaction>(), G, Cm},
    // A lost daemon's jobs, adopted with their credentials: only an administrator on a machine
    // of this cluster moves them here (SqMoveSpool.h).
    {Trans::MoveSpoolJobsCmd, drv<MoveSpoolJobsInboundTransaction>(), G, Sender::Administrator},
    {Trans::HierarchicalStatusCmd, drv<HierarchicalStatusUpdateInboundTransaction>(), Own, ClusterDaemon},
    {Trans::HierarchicalAcctCmd, drv<HierarchicalAcctUpdateInboundTransaction>(), Own, ClusterDaemon},
    // The master starter of an MPICH step (the handlers take it only from the step's first
    // machine).
    {Trans::MpichReadyCmd, drv<MpichReadyInboundTransaction>(), G, ClusterDaemon},
    {Trans::MpichTerminateStepCmd, drv<MpichTerminateStepInboundTransaction>(), G, ClusterDaemon},
    {Trans::Dumplogs, drv<DumplogsCommandIn>(), Own, Master},
    {Trans::DistributeJobCmd, drv<DistributeJobInboundTransaction>(), G, Cm},
    // The central managers of other clusters over TLS: the share of the scale-across jobs of
    // the cluster the certificate names (the handler compares), and the queue to that
    // cluster's central manager unblocked after it.
    {Trans::RemoteSendAllJobs, drv<SendAllJobsInboundTransaction>(), G, Sender::RemoteCentralManager},
    {Trans::RemoteEnableNegotiatorQueue, drv<EnableNegotiatorQueueInboundTransaction>(), Own,
     Sender::RemoteCentralManager},
    {Trans::ClusterFailure, drv<ClusterFailureInboundTransaction>(), G, Cm},
    {Trans::RESD_Notify, drv<ManagerNoticeIn>(), G, Master},
    // Outside schedulers' API processes act for the job's owner by name (SqJobControl.h);
    // JobControlPreempt names nobody and is taken only from a registered scheduler's host.
    {Trans::DeleteJob, drv<JobDeleteInboundTransaction>(), G, User},
    {Trans::JobIdle, drv<JobIdleInboundTransaction>(), G, User},
    // Registrations change only on the word of the resource manager.
    {Trans::SchedulerRegistrationCmd, drv<SchedulerRegistrationInboundTransaction>(), G, Sender::ResourceManager},
    // An external scheduler starts steps only from its registered host (the handler's filter).
    {Trans::RmJobStepStartCmd, drv<RmStartJobStepInboundTransaction>(), G, ClusterDaemon},
    {Trans::JobControlSigCmd, drv<JobControlSignalInboundTransaction>(), G, ClusterDaemon},
    {Trans::JobControlResumeCmd, drv<JobControlResumeInboundTransaction>(), G, User},
    {Trans::JobControlPreempt, drv<JobControlPreemptInboundTransaction>(), G, User},
    // Another cluster asks which central manager this one has now.
    {Trans::RemoteCMContact, drv<RemoteCMContactIn>(), G, Sender::RemoteGateway},
};
}  // namespace

const CommandRow* scheddCommandRows(std::size_t& count) {
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

const CommandRow* scheddCommandRow(Trans t) {
    for (const CommandRow& r : kRows)
        if (r.trans == t) return &r;
    return nullptr;
}

int SqDaemon::initialize(int argc, char** argv) {
    int rc = BvNetProcess::initialize(argc, argv);
    commands().add(kRows);
    return rc;
}

int RefusedInboundTransaction::commandFilter() {
    int n = routeNumber(stream.routeWord());
    dprintfx(D_ALWAYS, "%s: Transaction %d (%s) is not served by this scheduler daemon.\n",
             dprintf_command(), n, transaction_name(n));
    return 1;
}

// ---------------------------------------------------------------- CM_Notify, RESD_Notify

void SqDaemon::managerNamed(ManagerRole role, const string& name, Machine*) {
    if (role == ManagerRole::Central) {
        dprintfx(D_TRANSACTION, "@@@ CM_Notify\n");
        cmChange(name);
        updateCentralManager();
    } else if (role == ManagerRole::Resource) {
        dprintfx(D_TRANSACTION, "@@@ RESD_Notify\n");
        resdChange(name);
        updateResourceManager();
    }
}

// ---------------------------------------------------------------- GetJobid

void GetJobidInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    brev::wire::JobIdRequest().decode(stream);
    int st = d->schedulerState.load();
    bool drained = st == 1 || st == 2;
    std::string why;
    brev::wire::JobIdAnswer answer{drained ? string("Drained") : d->localNameCopy(), drained ? -1 : d->createCluster(&why), string()};
    int n = answer.number;
    // A daemon that takes jobs but cannot give a number says why.
    if (!drained && n < 0) answer.reason = string(why.empty() ? "it cannot give a job number now" : why.c_str());
    stream.encode();
    if (!answer.encode(stream)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", answer.host.c_str(), n);
        status = 0;
        return;
    }
    if (!stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", n);
        status = 0;
        return;
    }
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else if (n < 0) {
        dprintfx(D_ALWAYS, "GET_JOBID: No jobid returned: %s.\n", answer.reason.c_str());
    } else {
        dprintfx(D_ALWAYS, "GET_JOBID: Returned jobid %d.\n", n);
        dprintfx(D_TRANSACTION, "@@@ GetJobid jobid %d\n", n);
    }
    status = 1;
}

// ---------------------------------------------------------------- JobArrived

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ JobArrived\n");
    SqDaemon::of(arg)->jobArrivedFromSubmit(stream);
    status = 1;
}

// ---------------------------------------------------------------- EnableNegotiatorQueue, RemoteEnableNegotiatorQueue

void EnableNegotiatorQueueInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ EnableNegotiatorQueue\n");
    brev::wire::EnableQueueRequest().decode(stream);
    // The central manager waits for the acknowledgement before it sends on.
    stream.encode();
    status = brev::wire::EnableQueueAnswer{1}.encode(stream) && stream.endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n",
                 __PRETTY_FUNCTION__,
                 peer ? peer->name().c_str() : "");
    SqDaemon* d = SqDaemon::of(arg);
    if (routeNumber(stream.routeWord()) != transNumber(Trans::RemoteEnableNegotiatorQueue)) {
        d->unblockNegotiator();
        return;
    }
    // The queue to the central manager of the cluster the peer belongs to; none: nothing.
    BvCluster* c = BvConfig::this_cluster;
    if (BvMCluster* mc = c ? c->getRemoteCluster(string(brev::requestCluster().c_str())) : nullptr) {
        if (MachineQueue* q = d->clusterCMQueue(mc)) q->unBlockQueue(nullptr);
        mc->rel_ref(__PRETTY_FUNCTION__);
    }
}

// ---------------------------------------------------------------- SendAllJobs, RemoteSendAllJobs

void SendAllJobsInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    dprintfx(D_TRANSACTION, "@@@ SEND_ALL_JOBS from CM\n");
    if (routeNumber(stream.routeWord()) == transNumber(Trans::RemoteSendAllJobs)) {
        remoteSendAllJobs();
        return;
    }
    brev::wire::SendAllJobsRequest().decode(stream);
    d->drainNegotiator();
    int count = d->sendAllJobs(stream);
    stream.encode();
    if (count >= 0 && brev::wire::JobListAnswer::encodeEnd(stream, count) && stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: %s completed, sent %d jobs.\n",
                 __PRETTY_FUNCTION__, "SendAllJobs", count);
        status = 1;
    } else {
        dprintfx(D_ALWAYS, "%s: Error encountered routing job list to %s, for transaction %s.\n",
                 __PRETTY_FUNCTION__,
                 peer ? peer->name().c_str() : "", "SendAllJobs");
        status = 0;
    }
}

// ---------------------------------------------------------------- ControlAccounting, ControlReservationAccounting

void ControlAccountingCommand::do_command() {
    int n = routeNumber(stream.routeWord());
    bool reservation = n == transNumber(Trans::ControlReservationAccounting);
    if (!reservation) dprintfx(D_TRANSACTION, "@@@ ControlAccounting\n");
    stream.decode();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for %s\n",
                 __PRETTY_FUNCTION__,
                 reservation ? "ControlReservationAccountingCommand" : "ControlAccountingCommand");
        status = 0;
        return;
    }
    int v = 0;
    if (e->type() == BV_INTEGER && e->to_int(v)) {
        SqDaemon* d = SqDaemon::of(arg);
        int bit = reservation ? 0x8 : 0x1;
        dprintfx(D_ALWAYS, v == 0 ? (reservation ? "Request received to disable reservation accounting\n"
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
