// Every transaction the master serves: its handler, how the handler runs and who may send
// it. The listener refuses a sender the row does not name before the handler exists.
#include "master/MasterCommandTable.h"

#include "master/MasterCommands.h"
#include "master/MasterConfigService.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/ManagerNotice.h"

namespace {

const CommandRow kRows[] = {
    {Trans::ConfigStats, drv<BvConfigStatsInboundTx>(), Threads::Global, Sender::AnyUser},
    {Trans::ProtocolReset, drv<MasterProtocolResetCommand>(), Threads::Global, Sender::Cluster},
    {Trans::GetScheddListTx, drv<GetScheddListInboundTransaction>(), Threads::Global, Sender::AnyUser},
    {Trans::CMtimeout, drv<CMtimeoutCommand>(), Threads::Global, Sender::Cluster},
    {Trans::CM_Notify, drv<ManagerNoticeIn>(), Threads::Global, noticeRule(ManagerRole::Central)},
    {Trans::Purge, drv<master::ControlCommand>(), Threads::Global, Sender::Administrator},
    {Trans::RawCfgCmd, drv<InboundRawConfiguratorTransAction>(), Threads::Own, Sender::Cluster},
    {Trans::HierarchicalFailureCmd, drv<HierarchicalFailureIn>(), Threads::Global, Sender::Cluster},
    {Trans::HierarchicalMessage, drv<HierarchicalMessageIn>(), Threads::Own, Sender::Cluster},
    {Trans::DisableSavelog, drv<DisableSavelogCommandIn>(), Threads::Global, Sender::Cluster},
    {Trans::RESDtimeout, drv<RESDtimeoutCommand>(), Threads::Global, Sender::Cluster},
    {Trans::RESD_Notify, drv<ManagerNoticeIn>(), Threads::Global, noticeRule(ManagerRole::Resource)},
    {Trans::DeregisterHostCmd, drv<DeregisterHostCommandIn>(), Threads::Global, Sender::Cluster},
};

}  // namespace

const CommandRow* masterCommandRows(std::size_t& count) {
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}
