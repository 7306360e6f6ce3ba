// The resource manager's command table: every transaction it serves, its handler, how the
// handler runs and who may send it. The listener refuses a sender the row does not name
// before the handler exists; checks that need the message stay in the handlers.
//
// Threads::Own handlers take the machine records' and the stores' own locks; the others
// run under the process-wide thread control.
#include "resmgr/ResMgrCommandTable.h"

#include <iterator>

#include "daemon/LogControlCommands.h"
#include "daemon/ProtocolResetCommand.h"
#include "model/Job.h"
#include "model/Step.h"
#include "resmgr/CollectorCmd.h"
#include "resmgr/ResMgrEvents.h"
#include "resmgr/JobMirror.h"
#include "resmgr/RmMoveSpool.h"
#include "resmgr/RmRegisteredHosts.h"
#include "resmgr/RmRegistrationInboundTransaction.h"
#include "resmgr/UserCmd.h"

namespace {

// In number order. The region managers are the machines listed as one of a region
// (ResMgrDaemon::managerCandidates); 202's handler checks that the user it names is an
// administrator.
const CommandRow kRows[] = {
    {Trans::ScheddInfo, drv<ScheddInfoInboundTransaction>(), Threads::Own, Sender::Cluster},
    {Trans::StartdInfo, drv<StartdInfoInboundTransaction>(), Threads::Own, Sender::Cluster},
    {Trans::ResetCM, drv<ScheddResetCommand>(), Threads::Global, Sender::Cluster},
    {Trans::ScheddShutdown, drv<ScheddShutdownCommand>(), Threads::Global, Sender::Cluster},
    {Trans::StartdShutdown, drv<StartdShutdownCommand>(), Threads::Global, Sender::Cluster},
    {Trans::Query, drv<QueryJobs>(), Threads::Own, Sender::AnyUser},
    {Trans::QueryMachines, drv<QueryMachines>(), Threads::Own, Sender::AnyUser},
    // A master of the cluster passes a peer's protocol reset on.
    {Trans::ProtocolReset, drv<InProtocolResetCommand>(), Threads::Global, Sender::Cluster},
    {Trans::SendAllAdapters, drv<SendAllAdaptersInboundTransaction>(), Threads::Own, Sender::Cluster},
    // The spool-move check comes from the scheduler daemon that takes the jobs over.
    {Trans::MoveSpoolJobsCmd, drv<MoveSpoolJobsInboundTransaction>(), Threads::Global, Sender::Cluster},
    // The dump touches only the log, under its own lock.
    {Trans::Dumplogs, drv<DumplogsCommandIn>(), Threads::Own, Sender::Cluster},
    {Trans::RegMgrNotify, drv<RegMgrNotifyCommand>(), Threads::Own, Sender::RegionCandidate},
    {Trans::RegisterScheduler, drv<RmRegistrationInboundTransaction>(), Threads::Global, Sender::Administrator},
    // An event touches the job mirror alone, under the mirror's locks and in the order of
    // its tickets: a whole job list of many thousand jobs holds up no query and no other
    // transaction meanwhile.
    {Trans::RmApiEvent, drv<RmdEventInboundTransaction>(), Threads::Own, Sender::Cluster},
    {Trans::HeartbeatStatus, drv<HeartbeatStatusInboundTransaction>(), Threads::Own, Sender::RegionCandidate},
    {Trans::QueryRegions, drv<QueryRegions>(), Threads::Own, Sender::AnyUser},
    {Trans::RegionMgrInfo, drv<RegMgrInfoInboundTransaction>(), Threads::Own, Sender::RegionCandidate},
    {Trans::QueryRegisteredHosts, drv<QueryRegisteredHostsInboundTransaction>(), Threads::Own, Sender::AnyUser},
    // A sender of events that gave a registered process up: a scheduler daemon or this daemon.
    {Trans::EventQueueDisabled, drv<EventQueueDisabledInboundTransaction>(), Threads::Own, Sender::Cluster},
};

}  // namespace

const CommandRow* resMgrCommandRows(std::size_t& count) {
    count = std::size(kRows);
    return kRows;
}
