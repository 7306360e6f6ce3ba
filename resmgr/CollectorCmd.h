#pragma once
// The resource manager's handlers of the daemons' traffic: machine reports (19, 20),
// adapter lists (120), shutdown notices (24, 27), the scheduler reset (22) and the region
// managers' announcements, keep-alives and heartbeat states (189, 208, 206). Who may send
// each is the command table's column (resmgr/ResMgrCommandTable.cpp).
#include "daemon/TransAction.h"

class ResMgrMachine;

// Base of the handlers of daemon traffic: the sender's machine is marked as having talked
// to the resource manager.
class InboundColTransAction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void log_trans_start() override;

protected:
    ResMgrMachine* machine();
};

#define RESMGR_COL_INBOUND(Name, Base)          \
    class Name : public Base {                  \
    public:                                     \
        using Base::Base;                       \
        void do_command() override;             \
    }

// 19: the scheduler daemon's machine record.
RESMGR_COL_INBOUND(ScheddInfoInboundTransaction, InboundColTransAction);
// 20: the execution daemon's report.
RESMGR_COL_INBOUND(StartdInfoInboundTransaction, InboundColTransAction);
// 120: the machine's adapter list.
RESMGR_COL_INBOUND(SendAllAdaptersInboundTransaction, InboundColTransAction);
// 24, 27: a daemon stops.
RESMGR_COL_INBOUND(ScheddShutdownCommand, InboundColTransAction);
RESMGR_COL_INBOUND(StartdShutdownCommand, InboundColTransAction);
// 22: a scheduler daemon (re)starts and asks for its job-key range.
RESMGR_COL_INBOUND(ScheddResetCommand, InboundTransAction);
// 189: a region manager announces itself; 208: its keep-alive; 206: its heartbeat states.
RESMGR_COL_INBOUND(RegMgrNotifyCommand, InboundColTransAction);
RESMGR_COL_INBOUND(RegMgrInfoInboundTransaction, InboundColTransAction);
RESMGR_COL_INBOUND(HeartbeatStatusInboundTransaction, InboundColTransAction);

#undef RESMGR_COL_INBOUND
