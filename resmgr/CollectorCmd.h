#pragma once
// The resource manager's handlers of the daemons' traffic: machine reports (19, 20),
// adapter lists (120), shutdown notices (24, 27), the scheduler reset (22) and the region
// managers' announcements, keep-alives and heartbeat states (189, 208, 206). Who may send
// each is the command table's column (resmgr/ResMgrCommandTable.cpp).
#include "daemon/TransAction.h"
#include "resmgr/LocalQueue.h"
#include "wire/ManagerMessages.h"

class BvAdapter;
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

// A report queued on its machine's local queue; the transaction holds a reference on the
// machine record.
class LocalMachineTransaction : public LocalTransaction {
public:
    explicit LocalMachineTransaction(ResMgrMachine* m);
    ~LocalMachineTransaction() override;

protected:
    ResMgrMachine* machine;
};

// 19: applies the scheduler daemon's record.
class ScheddInfoLocalTransaction : public LocalMachineTransaction {
public:
    ScheddInfoLocalTransaction(ResMgrMachine* m, brev::wire::ScheddReport r);
    void do_command() override;
    brev::wire::ScheddReport report;
};
// 20: applies the execution daemon's report (machine group instance, then the record).
class StartdInfoLocalTransaction : public LocalMachineTransaction {
public:
    StartdInfoLocalTransaction(ResMgrMachine* m, brev::wire::MachineReport r, unsigned long long order);
    void do_command() override;
    brev::wire::MachineReport report;
    unsigned long long order;  // of the connection it came on (brev::requestConnectionOrder)
};
// 120: takes the machine's new adapter list over.
class SendAllAdaptersLocalTransaction : public LocalMachineTransaction {
public:
    SendAllAdaptersLocalTransaction(ResMgrMachine* m, brev::wire::AdapterReport r);
    void do_command() override;
    brev::wire::AdapterReport report;
};
// 206: applies the heartbeat states a region manager reports; queued on the region manager
// machine's queue. Owns the received bytes.
class HeartbeatStatusLocalTransaction : public LocalMachineTransaction {
public:
    HeartbeatStatusLocalTransaction(ResMgrMachine* m, datum d);
    ~HeartbeatStatusLocalTransaction() override;
    void do_command() override;
    datum buffer;
};

// Marks a managed switch adapter not current (until an adapter list brings it back); goes on.
struct NotCurrentAdapters {
    int operator()(BvAdapter* switchAdapter);
};
