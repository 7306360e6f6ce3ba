#pragma once
// The requests an MPICH step's starter serves: the master port from the execution daemon
// (163), and the task ends of the step's other starters on the master port (168). They go
// to the starter's MPICH job manager (MpichMgr.h).
#include "daemon/TransAction.h"
#include "starter/StarterInbound.h"

// 163 from the execution daemon.
class SendMasterPortInboundTransaction : public StarterInboundTransaction {
public:
    SendMasterPortInboundTransaction(BvStream& s, Machine* m) : StarterInboundTransaction(s, m) {}
    void do_command() override;
};

// 168 on the master port: only from the machines of the step.
class SendTaskStatusInboundTransaction : public InboundTransAction {
public:
    SendTaskStatusInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    void do_command() override;
};
