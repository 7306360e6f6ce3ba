#pragma once
// Parallel and MPICH steps in the scheduler daemon: the order to start a parallel step's
// executable on its first machine (64), the master port an MPICH step's master starter
// reports (164) and its request to remove the step (166), and the message that carries the
// master port to every machine of the step.
#include "model/HierarchicalData.h"
#include "schedd/SqStepOrders.h"

class SqDaemon;

// 64: once every machine of a parallel step is set up, its first machine starts the
// executable. Answered by an int; a negative one vacates the step.
class InitiateExecOutboundTransaction : public StartdStepOrder {
public:
    InitiateExecOutboundTransaction(ScheddStep* s, int machineIndex, SqDaemon* d)
        : StartdStepOrder(Trans::InitiateExec, s, machineIndex), _daemon(d) {}
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    void cancel() override;

private:
    SqDaemon* _daemon;
};

// Queues 64 to the execution daemon of the step's first machine; false when it has no queue.
bool sendInitiateExec(ScheddStep* s, SqDaemon* d);

// The master port as this daemon sends it; a machine that could not be given it rejects
// the step there.
class ScheddMasterPort : public HierMasterPort {
public:
    ScheddMasterPort() = default;
    static HierMasterPort* allocScheddMasterPort() { return new ScheddMasterPort(); }
    void reportFailure() override;
};

// Both come only from the step's first machine, where its master starter runs.
class MpichReadyInboundTransaction : public InboundTransAction {
public:
    MpichReadyInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class MpichTerminateStepInboundTransaction : public InboundTransAction {
public:
    MpichTerminateStepInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
