#pragma once
// The master's transactions: what it serves (control commands, timeouts from the local
// daemons, small requests; the manager notices are daemon/ManagerNotice.h's) and what it sends.
// Its command table is master/MasterCommandTable.cpp.
#include "core/String.h"
#include "daemon/ParmsOrder.h"
#include "daemon/ProtocolResetCommand.h"
#include "daemon/TransAction.h"

class CtlParms;

// Manager notice (67 central manager, 193 resource manager) to a local daemon: the
// manager's name. Sent at most twice, and not again once the master shuts down.
class ManagerNotifyOut : public OutboundTransAction {
public:
    ManagerNotifyOut(Trans number, int receiver, const string& manager);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    int set_thread_control() override;
    string manager;
    int retries = 1;
};

// Orders without fields: Drain 45, Resume 46, Flush 47, Suspend 48 (sent until they go
// through) and Dumplogs 170 (tried once).
class PlainOrderOut : public OutboundTransAction {
public:
    PlainOrderOut(Trans number, int receiver);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

// The control command's orders that carry its parameters (the `CtlParms`, routed as one
// element, then the end of the record): no answer is read, and a failed send is sent again.
// Each holds a reference on the parameters from its creation until it ends.
// DrainClass (85) and ResumeClass (86) go to the central manager.
class DrainClassCommand : public ParmsOrderOut {
public:
    explicit DrainClassCommand(CtlParms* parms) : ParmsOrderOut(Trans::DrainClass, BV_MASTER, BV_NEGOTIATOR, parms) {}
};

class ResumeClassCommand : public ParmsOrderOut {
public:
    explicit ResumeClassCommand(CtlParms* parms) : ParmsOrderOut(Trans::ResumeClass, BV_MASTER, BV_NEGOTIATOR, parms) {}
};

// AcctEvent (61) goes to the execution daemon of this machine: the event to capture is the
// first of the parameters' names.
class AcctEventCommand : public ParmsOrderOut {
public:
    explicit AcctEventCommand(CtlParms* parms) : ParmsOrderOut(Trans::AcctEventStartd, BV_MASTER, BV_STARTD, parms) {}
};

// ProtocolReset (36) from a machine of the cluster: taken, then passed on to the local daemons.
class MasterProtocolResetCommand : public InProtocolResetCommand {
public:
    using InProtocolResetCommand::InProtocolResetCommand;
    void do_command() override;
};

// The on/off switches 111 (logs), 112 (saved logs), 113 (accounting), 145 (reservation
// accounting): one integer element, answered with one int; tried at most three times.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(Trans number, int receiver, int value, int retries = 3);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    int value_;
    int retries_;
};

// 169 to the central manager: the machine runs neither an execution nor a scheduler daemon.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd);
    void do_command() override;
    int startd_runs_here;
    int schedd_runs_here;
};

// The master's handler of Control (71). The control command's own client class of the
// same name lives with the commands; this one stays in the master's scope.
namespace master {
class ControlCommand : public InboundTransAction {
public:
    ControlCommand(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
}  // namespace master

// GetActiveSchedds (14) to the central manager: no fields; the answer is one element per
// active scheduler machine (its name), ended by an integer element. Tried once.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction();
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class BvConfigStatsInboundTx : public InboundTransAction {
public:
    BvConfigStatsInboundTx(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
