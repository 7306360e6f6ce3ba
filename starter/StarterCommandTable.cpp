// The starter's command table: every transaction it serves, its handler, how the handler
// runs and who may send it. The starter listens only on Unix sockets: the execution
// daemon's socket and, while a step starts, the child socket of the step's owner. The
// handlers then take the connection's credentials: root or the administrator, and for a
// start-up failure report (87) also the step's owner (StarterInboundTransaction).
#include "starter/StarterCommandTable.h"

#include <iterator>

#include "starter/StarterCkpt.h"
#include "starter/MpichInbound.h"
#include "starter/StarterInbound.h"

namespace {

// In number order; the starter has one thread, so every handler runs under its control.
const CommandRow kRows[] = {
    {Trans::Query, drv<QueryJobInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::InitiateExec, drv<InitiateExecInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::Ping, drv<PingInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::JobLimit, drv<JobLimitInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::StarterFailure, drv<StartupFailureInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::SendJobStep, drv<SendJobInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::CompleteJob, drv<CompleteJobInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::CkptUpdate, drv<StarterCkptUpdateInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::CkptOrder, drv<StarterCkptOrderInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::JobPreempt, drv<PreemptInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::JobResume, drv<UnpreemptInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::TaskInstancePidsUpdateCmd, drv<TaskInstancePidsUpdateInboundTransAction>(), Threads::Global,
     Sender::LocalSocket},
    {Trans::JobStepCmd, drv<JobStepInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::MoveSpoolJobsCmd, drv<MoveSpoolJobsInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    {Trans::SendMasterPortCmd, drv<SendMasterPortInboundTransaction>(), Threads::Global, Sender::LocalSocket},
    // The one transaction of an MPICH step's master port: task ends from the step's machines.
    {Trans::SendTaskStatusCmd, drv<SendTaskStatusInboundTransaction>(), Threads::Global, Sender::Cluster},
    {Trans::SignalJobCmd, drv<SignalJobInboundTransaction>(), Threads::Global, Sender::LocalSocket},
};

}  // namespace

const CommandRow* starterCommandRows(std::size_t& count) {
    count = std::size(kRows);
    return kRows;
}
