// Every transaction the central manager serves: its handler, how the handler runs and who
// may send it. Its senders are the scheduler daemons, execution daemons and masters of the
// whole cluster; a report that names its machine is compared with the sender in its handler.
#include "negotiator/NegotiatorCommandTable.h"

#include "negotiator/NegotiatorCommands.h"
#include "negotiator/NegotiatorMoveSpool.h"
#include "negotiator/NegotiatorMove.h"
#include "negotiator/NegotiatorRemoteCmds.h"
#include "negotiator/NegotiatorScaleAcross.h"
#include "daemon/LogControlCommands.h"
#include "daemon/ProtocolResetCommand.h"

namespace {

using namespace negotiator;

const CommandRow kRows[] = {
    {Trans::CMJobArrived, drv<JobArrivedIn>(), Threads::Global, Sender::Cluster},
    {Trans::CMJobStatus, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::JobStarted, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::CMCompletion, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::CMReject, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::JobVacated, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::JobPreempted, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::JobResumed, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::JobPending, drv<StepReportIn>(), Threads::Global, Sender::Cluster},
    {Trans::ScheddInfo, drv<ScheddInfoIn>(), Threads::Global, Sender::Cluster},
    {Trans::CkptUpdate, drv<CkptUpdateIn>(), Threads::Global, Sender::Cluster},
    {Trans::StartdInfo, drv<StartdInfoIn>(), Threads::Global, Sender::Cluster},
    {Trans::ResetCM, drv<ResetCMIn>(), Threads::Global, Sender::Cluster},
    {Trans::ScheddShutdown, drv<ShutdownIn>(), Threads::Global, Sender::Cluster},
    {Trans::StartdShutdown, drv<ShutdownIn>(), Threads::Global, Sender::Cluster},
    {Trans::SendAllAdapters, drv<DiscardIn>(), Threads::Global, Sender::Cluster},
    // A master of the cluster passes a peer's protocol reset on.
    {Trans::ProtocolReset, drv<InProtocolResetCommand>(), Threads::Global, Sender::Cluster},
    {Trans::ScheddHold, drv<ScheddHoldIn>(), Threads::Global, Sender::Cluster},
    {Trans::HeartbeatStatus, drv<AckIn>(), Threads::Global, Sender::Cluster},
    {Trans::GetActiveSchedds, drv<ActiveScheddsIn>(), Threads::Global, Sender::ThisMachine},
    // Sent by a master, but nothing here flushes a machine: refused with a line that says so.
    {Trans::FlushSchedd, drv<NotServedCommand>(), Threads::Global, Sender::Cluster},
    {Trans::DrainClass, drv<ClassOrderIn>(), Threads::Global, Sender::Cluster},
    {Trans::ResumeClass, drv<ClassOrderIn>(), Threads::Global, Sender::Cluster},
    // The switches of this daemon's log, from the master of a machine whose file systems fill up.
    {Trans::ControlLogging, drv<ControlLoggingCommand>(), Threads::Global, Sender::Cluster},
    {Trans::ControlSavelogs, drv<ControlSavelogsCommand>(), Threads::Global, Sender::Cluster},
    // Reservations, the runs-here notice and recurring jobs are not kept by this central
    // manager: their senders are refused with a line that says so.
    {Trans::MakeReservationCmd, drv<NotServedCommand>(), Threads::Global, Sender::Cluster},
    {Trans::SendFairShareData, drv<FairShareDataIn>(), Threads::Global, Sender::Cluster},
    {Trans::DaemonsRunsHere, drv<NotServedCommand>(), Threads::Global, Sender::Cluster},
    {Trans::Dumplogs, drv<DumplogsCommandIn>(), Threads::Global, Sender::Cluster},
    {Trans::RecurringJobArrived, drv<NotServedCommand>(), Threads::Global, Sender::Cluster},
    // Wall-clock limits of the execution daemons; the drain and resume of a master's machine.
    {Trans::StepLimitCmd, drv<StepLimitIn>(), Threads::Global, Sender::Cluster},
    {Trans::DrainSchedd, drv<MachineDrainIn>(), Threads::Global, Sender::Cluster},
    {Trans::ResumeSchedd, drv<MachineDrainIn>(), Threads::Global, Sender::Cluster},
    // Commands and queries from another cluster, carried by this cluster's inbound scheduler
    // daemons (a hold of another cluster comes as ScheddHold, told apart by its element).
    {Trans::UserPrioCmd, drv<UserCmdIn>(), Threads::Global, Sender::Cluster},
    {Trans::UserCancelCmd, drv<UserCmdIn>(), Threads::Global, Sender::Cluster},
    {Trans::JobModify, drv<ModifyIn>(), Threads::Global, Sender::Cluster},
    {Trans::QueryMachines, drv<RemoteQueryIn>(), Threads::Global, Sender::Cluster},
    {Trans::QueryClassesCmd, drv<RemoteQueryIn>(), Threads::Global, Sender::Cluster},
    {Trans::QueryClustersCmd, drv<RemoteQueryIn>(), Threads::Global, Sender::Cluster},
    {Trans::Query, drv<RemoteQueryIn>(), Threads::Global, Sender::Cluster},
    // A scale-across distribution that failed, from a scheduler daemon of the cluster: logged.
    {Trans::DistributeFail, drv<DistributeFailIn>(), Threads::Global, Sender::Cluster},
    // A scheduler daemon of the cluster taking over a lost one's job (NegotiatorMoveSpool.h).
    {Trans::MoveSpoolJobsCmd, drv<MoveSpoolJobsIn>(), Threads::Global, Sender::Cluster},
    // A user's move command on a machine of the cluster (NegotiatorMove.h): the handler takes
    // it only from the job's owner or an administrator.
    {Trans::MoveJobCmd, drv<MoveJobRequestIn>(), Threads::Global, Sender::AnyUser},
    // Scale-across (NegotiatorScaleAcross.h): the reports and the reset of the main cluster's
    // scheduler daemon that owns the steps this cluster gives machines to, over TLS.
    {Trans::RemoteCMReject, drv<RemoteStepReportIn>(), Threads::Global, Sender::RemoteGateway},
    {Trans::RemoteJobStarted, drv<RemoteStepReportIn>(), Threads::Global, Sender::RemoteGateway},
    {Trans::RemoteCMJobStatus, drv<RemoteStepReportIn>(), Threads::Global, Sender::RemoteGateway},
    {Trans::RemoteJobVacated, drv<RemoteStepReportIn>(), Threads::Global, Sender::RemoteGateway},
    {Trans::RemoteCMCompletion, drv<RemoteStepReportIn>(), Threads::Global, Sender::RemoteGateway},
    {Trans::RemoteJobPending, drv<RemoteStepReportIn>(), Threads::Global, Sender::RemoteGateway},
    {Trans::RemoteResetCM, drv<RemoteResetCMIn>(), Threads::Global, Sender::RemoteGateway},
};

}  // namespace

const CommandRow* negotiatorCommandRows(std::size_t& count) {
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}
