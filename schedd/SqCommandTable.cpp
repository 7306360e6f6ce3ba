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

namespace {

struct Row {
    int number;
    const char* name;
    CommandDriverFn driver;
};

template <class T>
constexpr CommandDriverFn drv() {
    return &CommandDriver<T>::run;
}

}  // namespace

int SqDaemon::initialize(int argc, char** argv) {
    int rc = BvNetProcess::initialize(argc, argv);
    using R = RefusedInboundTransaction;
    const Row rows[] = {
        {2, "MachineFailure", drv<MachineFailureInboundTransaction>()},
        {3, "JobStart", drv<JobStartInboundTransaction>()},
        {4, "JobFlags", drv<R>()},
        {5, "JobPrio", drv<R>()},
        {6, "JobRemove", drv<JobRemoveInboundTransaction>()},
        {25, "SendAllJobs", drv<SendAllJobsInboundTransaction>()},
        {30, "GetJobid", drv<GetJobidInboundTransaction>()},
        {31, "Query", drv<R>()},
        {34, "JobArrived", drv<JobArrivedInboundTransaction>()},
        {35, "JobModify", drv<R>()},
        {45, "DrainSchedd", drv<R>()},
        {46, "ResumeSchedd", drv<R>()},
        {47, "FlushSchedd", drv<R>()},
        {49, "GetHistory", drv<R>()},
        {58, "CopyOutputFilesCmd", drv<R>()},
        {59, "SendExecutable", drv<SendExecutableInboundTransaction>()},
        {60, "AcctUpdate", drv<AcctUpdateInboundTransaction>()},
        {63, "JobStatus", drv<StatusUpdateInboundTransaction>()},
        {65, "JobNotRun", drv<R>()},
        {67, "CM_Notify", drv<CMnotifyInboundTransaction>()},
        {71, "Purge", drv<R>()},
        {72, "JobCheck", drv<R>()},
        {81, "SendCredentials", drv<SendCredentialsInboundTransaction>()},
        {88, "SendJobStep", drv<SendJobStepInboundTransaction>()},
        {89, "CompleteJob", drv<R>()},
        {93, "CkptUpdate", drv<R>()},
        {94, "CkptOrder", drv<R>()},
        {95, "JobPreempt", drv<R>()},
        {96, "JobResume", drv<R>()},
        {102, "HierarchicalFailureCmd", drv<HierarchicalFailureIn>()},
        {108, "SendJobMapCmd", drv<R>()},
        {109, "LocalResourcesTx", drv<R>()},
        {110, "ScaleAcrossDispatch", drv<R>()},
        {113, "ControlAccounting", drv<ControlAccountingCommand>()},
        {116, "RefetchJobsTx", drv<R>()},
        {118, "EnableNegotiatorQueue", drv<EnableNegotiatorQueueInboundTransaction>()},
        {123, "MakeReservationCmd", drv<R>()},
        {124, "ChangeReservationCmd", drv<R>()},
        {125, "RemoveReservationCmd", drv<R>()},
        {126, "JobBindCmd", drv<R>()},
        {131, "SendAllReservationsCmd", drv<R>()},
        {133, "JobTerminate", drv<JobTerminateInboundTransaction>()},
        {135, "RemoteCmd", drv<R>()},
        {136, "RemoteReturnCmd", drv<R>()},
        {137, "RemoteJobCmd", drv<R>()},
        {138, "ForwardRemoteJobCmd", drv<R>()},
        {139, "RemoteMailCmd", drv<R>()},
        {141, "QueryMClusterCmd", drv<R>()},
        {142, "ScheddRemoteCmd", drv<R>()},
        {143, "MoveJobCmd", drv<R>()},
        {144, "RemoveMovedJobCmd", drv<R>()},
        {145, "ControlReservationAccounting", drv<ControlAccountingCommand>()},
        {146, "RemoteCkptUpdate", drv<R>()},
        {148, "RemoveDuplicateRemoteJobCmd", drv<R>()},
        {149, "ForwardMailCmd", drv<R>()},
        {152, "ClearJobQueueKeyCmd", drv<R>()},
        {155, "FairShareOrderCmd", drv<R>()},
        {156, "MoveSpoolJobsCmd", drv<R>()},
        {158, "HierarchicalStatusCmd", drv<HierarchicalStatusUpdateInboundTransaction>()},
        {160, "HierarchicalAcctCmd", drv<R>()},
        {164, "MpichReadyCmd", drv<R>()},
        {166, "MpichTerminateStepCmd", drv<R>()},
        {173, "DistributeJobCmd", drv<R>()},
        {181, "RemoteSendAllJobs", drv<SendAllJobsInboundTransaction>()},
        {182, "RemoteEnableNegotiatorQueue", drv<EnableNegotiatorQueueInboundTransaction>()},
        {187, "ClusterFailure", drv<R>()},
        {193, "RESD_Notify", drv<RESDnotifyInboundTransaction>()},
        {204, "DeleteJob", drv<R>()},
        {205, "JobIdle", drv<R>()},
        {210, "SchedulerRegistrationCmd", CommandDriver<SchedulerRegistrationInboundTransaction>::run},
        {217, "RmJobStepStartCmd", drv<R>()},
        {220, "JobControlSigCmd", drv<JobControlSignalInboundTransaction>()},
        {221, "JobControlResumeCmd", drv<R>()},
        {222, "JobControlPreempt", drv<R>()},
    };
    for (const Row& r : rows) commands().add(r.number, r.name, r.driver);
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
    bool reservation = n == 145;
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
