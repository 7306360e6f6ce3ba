#pragma once
// Direct orders to the execution daemon of one machine of a step: CompleteJob (89) and
// ExtendWallClockLimits (35).
#include "schedd/SqTransactions.h"

class ScheddStep;

// Holds a step reference and is known to the step while queued.
class SqStepOrder : public SqOutbound {
public:
    SqStepOrder(Trans number, ScheddStep* s);
    ~SqStepOrder() override;

protected:
    ScheddStep* _step;
};

class CompleteJobOutboundTransaction : public SqStepOrder {
public:
    CompleteJobOutboundTransaction(ScheddStep* s, int machineIndex) : SqStepOrder(Trans::CompleteJob, s), _index(machineIndex) {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    int retries() const { return _retries; }

private:
    int _index;
    int _retries = 0;
    int _limit = 5;
};

class ExtendWallClockLimitsOutboundTransaction : public SqStepOrder {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* s, long long incSec, int incHard, int incSoft,
                                             const string& machine)
        : SqStepOrder(Trans::JobModify, s), _incSec(incSec), _incHard(incHard), _incSoft(incSoft), _machine(machine) {}
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

private:
    long long _incSec;
    int _incHard, _incSoft;
    string _machine;
};
