// Every transaction the master serves: its handler, how the handler runs and who may send
// it. The listener refuses a sender the row does not name before the handler exists.
#include "master/MasterCommandTable.h"

#include "master/MasterCkpt.h"
#include "master/MasterCommands.h"
#include "master/Failover.h"
#include "master/MasterConfigService.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/ManagerNotice.h"

namespace {

const CommandRow kRows[] = {
    {Trans::ConfigStats, drv<BvConfigStatsInboundTx>(), Threads::Global, Sender::AnyUser},
    {Trans::ProtocolReset, drv<MasterProtocolResetCommand>(), Threads::Global, Sender::Cluster},
    {Trans::GetScheddListTx, drv<GetScheddListInboundTransaction>(), Threads::Global, Sender::AnyUser},
    {Trans::CMtimeout, drv<FailoverTimeoutIn>(), Threads::Global, Sender::ThisMachine},
    {Trans::CM_Notify, drv<FailoverNoticeIn>(), Threads::Global, noticeRule(ManagerRole::Central)},
    {Trans::CMheartbeat, drv<FailoverHeartbeatIn>(), Threads::Global, Sender::CmCandidate},
    // A request may come from any master of the cluster: a machine that is no candidate asks
    // the candidates who holds the role when its daemons cannot reach the manager.
    {Trans::CMrequest, drv<FailoverRequestIn>(), Threads::Global, Sender::Cluster},
    {Trans::CMretiring, drv<FailoverRetiringIn>(), Threads::Global, Sender::CmCandidate},
    // Any user may ask: the handler checks the administrator, so that a refused command is
    // answered -1 with its log line rather than with a closed connection.
    {Trans::Purge, drv<master::ControlCommand>(), Threads::Global, Sender::AnyUser, "Control"},
    // From an execution daemon; the handler keeps to the one the order names.
    {Trans::CkptOrder, drv<MasterCkptOrderInboundTransaction>(), Threads::Global, Sender::Cluster},
    {Trans::RawCfgCmd, drv<InboundRawConfiguratorTransAction>(), Threads::Own, Sender::Cluster},
    {Trans::HierarchicalFailureCmd, drv<HierarchicalFailureIn>(), Threads::Global, Sender::Cluster},
    {Trans::HierarchicalMessage, drv<HierarchicalMessageIn>(), Threads::Own, Sender::Cluster},
    {Trans::DisableSavelog, drv<DisableSavelogCommandIn>(), Threads::Global, Sender::Cluster},
    {Trans::RegMgrNotify, drv<FailoverNoticeIn>(), Threads::Global, noticeRule(ManagerRole::Region)},
    {Trans::RESDtimeout, drv<FailoverTimeoutIn>(), Threads::Global, Sender::ThisMachine},
    {Trans::RESD_Notify, drv<FailoverNoticeIn>(), Threads::Global, noticeRule(ManagerRole::Resource)},
    {Trans::RESDheartbeat, drv<FailoverHeartbeatIn>(), Threads::Global, Sender::RmCandidate},
    {Trans::RESDrequest, drv<FailoverRequestIn>(), Threads::Global, Sender::Cluster},
    {Trans::RESDretiring, drv<FailoverRetiringIn>(), Threads::Global, Sender::RmCandidate},
    {Trans::RegMgrTimeout, drv<FailoverTimeoutIn>(), Threads::Global, Sender::ThisMachine},
    {Trans::RegMgrHeartbeat, drv<FailoverHeartbeatIn>(), Threads::Global, Sender::RegionCandidate},
    {Trans::RegMgrRequest, drv<FailoverRequestIn>(), Threads::Global, Sender::Cluster},
    {Trans::RegMgrRetiring, drv<FailoverRetiringIn>(), Threads::Global, Sender::RegionCandidate},
    {Trans::DeregisterHostCmd, drv<DeregisterHostCommandIn>(), Threads::Global, Sender::Cluster},
};

}  // namespace

const CommandRow* masterCommandRows(std::size_t& count) {
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}
