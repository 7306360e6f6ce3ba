// Brev_startd's command table, one row per transaction it serves. The listener refuses a
// sender the last column does not name before a handler exists; what needs the message (a
// step's scheduler daemon, the parent in the tree) is checked by the handler. While the
// daemon shuts down the handlers on InboundStartd refuse their requests, but for the
// starters' reports (63, 117); a manager notice is then ignored.
#include "startd/StartdCommandTable.h"

#include <iterator>

#include "daemon/HierarchicalCommunique.h"
#include "daemon/LogControlCommands.h"
#include "daemon/ManagerNotice.h"
#include "daemon/ProtocolResetCommand.h"
#include "startd/tree/HierTransactions.h"
#include "startd/steps/MoveSpoolJobs.h"
#include "startd/steps/StartdCkpt.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/network/AdapterHeartbeat.h"
#include "startd/network/StartdNetwork.h"
#include "startd/network/SwitchTableFailure.h"
#include "startd/StartdNet.h"
#include "startd/steps/StartdParallel.h"
#include "startd/steps/StepLimits.h"
#include "startd/steps/StepPreempt.h"
#include "startd/steps/StepTransactions.h"
#include "startd/steps/StepUsage.h"

namespace {

constexpr Threads G = Threads::Global;

const CommandRow kRows[] = {
    // The scheduler daemon's orders; the handlers take them from the step's own.
    {Trans::JobStart, drv<JobStartInboundTransaction>(), G, Sender::Cluster},
    {Trans::RmStartdFilesTx, drv<RmStartdFilesInboundTransaction>(), G, Sender::Cluster},
    // The keyboard daemon's input notice (datagram).
    {Trans::XEvent, drv<XEventCommand>(), G, Sender::Cluster},
    // The local master's machine commands.
    {Trans::DrainSchedd, drv<MachineCommand<Trans::DrainSchedd>>(), G, Sender::LocalMaster, "DrainStartd"},
    {Trans::ResumeSchedd, drv<MachineCommand<Trans::ResumeSchedd>>(), G, Sender::LocalMaster, "ResumeStartd"},
    {Trans::FlushSchedd, drv<MachineCommand<Trans::FlushSchedd>>(), G, Sender::LocalMaster, "FlushStartd"},
    {Trans::SuspendStartd, drv<MachineCommand<Trans::SuspendStartd>>(), G, Sender::LocalMaster},
    // A peer's protocol reset passed on; the switches of this daemon's log and the dump of its
    // buffer; the master's accounting event.
    {Trans::ProtocolReset, drv<InProtocolResetCommand>(), G, Sender::LocalMaster},
    {Trans::AcctEventStartd, drv<AcctEventCommand>(), G, Sender::LocalMaster},
    // The log switches and the dump touch only the log, under its own lock: no control.
    {Trans::ControlLogging, drv<ControlLoggingCommand>(), Threads::Own, Sender::LocalMaster},
    {Trans::ControlSavelogs, drv<ControlSavelogsCommand>(), Threads::Own, Sender::LocalMaster},
    {Trans::Dumplogs, drv<DumplogsCommandIn>(), Threads::Own, Sender::LocalMaster},
    // Job commands that reach a step only inside a HierarchicalMessage (103), never as requests
    // of their own: refused with a line that says so.
    {Trans::RemoveStep, drv<NotServedCommand>(), G, Sender::Cluster},
    {Trans::AcctCkptStart, drv<NotServedCommand>(), G, Sender::Cluster},
    {Trans::AcctCkptEnd, drv<NotServedCommand>(), G, Sender::Cluster},
    {Trans::KillJob, drv<KillJobCommand>(), G, Sender::Cluster},
    {Trans::VerifyJob, drv<VerifyJobCommand>(), G, Sender::Cluster},
    {Trans::VacateJob, drv<VacateJobCommand>(), G, Sender::Cluster},
    // A starter's status report.
    {Trans::JobStatus, drv<StatusUpdateInboundTransaction>(), G, Sender::ThisMachine},
    {Trans::CM_Notify, drv<ManagerNoticeIn>(), G, Sender::LocalMaster},
    {Trans::SendContextCmd, drv<RequestUpdateInboundTransaction>(), G, Sender::Cluster},
    // A starter asks for its step.
    {Trans::SendJobStep, drv<SendJobStepInboundTransaction>(), G, Sender::ThisMachine},
    {Trans::CompleteJob, drv<CompleteJobInboundCommand>(), G, Sender::Cluster},
    {Trans::JobPreempt, drv<PreemptCommand<Trans::JobPreempt>>(), G, Sender::Cluster},
    {Trans::JobResume, drv<PreemptCommand<Trans::JobResume>>(), G, Sender::Cluster},
    // The job query command's workload-manager status.
    {Trans::QueryZorgStatCmd, drv<ZorgStatCommand>(), G, Sender::Cluster},
    // Orders down a step's tree: the delivery checks the step's scheduler daemon or parent.
    {Trans::HierarchicalMessage, drv<HierarchicalMessageIn>(), Threads::Own, Sender::Cluster},
    // A child's status and accounting lists of a step's tree (the handlers take them only
    // from a direct child of the step).
    {Trans::HierarchicalStatusCmd, drv<HierarchicalStatusUpdateInboundTransaction>(), Threads::Own, Sender::Cluster},
    {Trans::HierarchicalAcctCmd, drv<HierarchicalAcctUpdateInboundTransaction>(), Threads::Own, Sender::Cluster},
    // The region manager's adapter heartbeat map (the handler takes it from this machine's
    // current region manager only).
    {Trans::AdapterHeartbeat, drv<AdapterHeartbeatInboundTransaction>(), G, Sender::Cluster},
    // A starter's switch-table failure.
    {Trans::SwitchTableFailureCmd, drv<SwitchTableFailureInboundTransaction>(), G, Sender::DaemonSocket},
    // A step's network tables from its parent or a direct child (checked by the handler).
    {Trans::NetworkTableCmd, drv<NetworkTableInboundTransaction>(), Threads::Own, Sender::Cluster},
    // A starter: its step's tasks ended; a prestarted starter is ready.
    {Trans::UserTasksTerminatedTx, drv<UserTasksTerminatedInboundTransaction>(), G, Sender::ThisMachine},
    {Trans::AvailableStarterCmd, drv<AvailableStarterInboundTransaction>(), G, Sender::ThisMachine},
    {Trans::MoveSpoolJobsCmd, drv<MoveSpoolJobsInboundTransaction>(), G, Sender::Cluster},
    {Trans::RegMgrNotify, drv<ManagerNoticeIn>(), G, Sender::LocalMaster},
    {Trans::RESD_Notify, drv<ManagerNoticeIn>(), G, Sender::LocalMaster},
    // Limits, job queries and class orders (StepLimits.cpp): the central manager orders a
    // wall-clock limit enforced; the step's scheduler daemon stretches it (checked by the
    // handler); a job-query client of the cluster reads steps; this machine's master or the
    // central manager drains and resumes classes (checked by the handler).
    {Trans::StepLimitCmd, drv<StepLimitCommand>(), G, Sender::CentralManager},
    {Trans::VerifyStartdCmd, drv<VerifyActiveInboundTransaction>(), G, Sender::CentralManager},
    {Trans::JobModify, drv<ExtendWallClockLimitsInboundTransaction>(), G, Sender::Cluster},
    {Trans::Query, drv<QueryJobInboundTransaction>(), G, Sender::AnyUser},
    {Trans::DrainClass, drv<ClassCommand<Trans::DrainClass>>(), G, Sender::Cluster},
    {Trans::ResumeClass, drv<ClassCommand<Trans::ResumeClass>>(), G, Sender::Cluster},
    // Checkpoints (StartdCkpt.cpp): an order of the step's scheduler daemon, an update of the
    // step's starter or launcher host (both checked by the handlers).
    {Trans::CkptUpdate, drv<StartdCkptUpdateInboundTransaction>(), G, Sender::Cluster},
    {Trans::CkptOrder, drv<StartdCkptOrderInboundTransaction>(), G, Sender::Cluster},
    // Parallel steps (StartdParallel.cpp): the step's scheduler daemon starts the executable
    // (checked by the filter); the parallel environment asks for tasks (the handlers take only
    // a process of this machine, of root or of the step's owner).
    {Trans::InitiateExec, drv<InitiateExecInboundCommand>(), G, Sender::Cluster},
    {Trans::PassOpenSocket, drv<PassOpenSocketCommand>(), G, Sender::AnyUser},
    {Trans::SpawnParallelTaskManagerCmd, drv<SpawnParallelTaskManagerInboundTransaction>(), G, Sender::AnyUser},
    {Trans::SpawnMpichParallelTaskCmd, drv<SpawnMpichParallelTaskInboundTransaction>(), G, Sender::AnyUser},
};

}  // namespace

const CommandRow* startdCommandRows(std::size_t& n) {
    n = std::size(kRows);
    return kRows;
}

int StartdProcess::initialize(int, char**) {
    commands().add(kRows);
    return 0;
}
