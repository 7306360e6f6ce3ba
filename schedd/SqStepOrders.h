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
    // Sent or given up: the step no longer counts it among its transactions.
    void dequeued() override;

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

// Single step orders straight to the execution daemon of the machine at `machineIndex` of
// the step, outside the tree of execution daemons: each carries the step identifier alone.
struct ScheddServices;
class StartdStepOrder : public SqStepOrder {
public:
    StartdStepOrder(Trans number, ScheddStep* s, int machineIndex) : SqStepOrder(number, s), _index(machineIndex) {}
    int machineIndex() const { return _index; }

protected:
    // The name of the machine at the order's index ("" when the step has none there).
    string machineName() const;
    int _index;
};

// VacateJob (56): answered by an int; -1 (the execution daemon does not run the step) rejects
// the step on that machine (through `services`, when the step has them). Sent at most four
// times (once and three retries); then the step is made idle on that machine by force.
// Purged, it makes the machine idle at once.
class StartdVacateOutboundTransaction : public StartdStepOrder {
public:
    StartdVacateOutboundTransaction(ScheddStep* s, int machineIndex, const ScheddServices* services)
        : StartdStepOrder(Trans::VacateJob, s, machineIndex), _services(services) {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    void cancel() override;
    void purge() override { cancel(); }
    int attempts() const { return _attempts; }

private:
    const ScheddServices* _services;
    int _attempts = 0;
    int _limit = 3;
};

// JobPreempt (95) and JobResume (96): not answered; sent again until delivered or purged.
class StartdPreemptOutboundTransaction : public StartdStepOrder {
public:
    StartdPreemptOutboundTransaction(ScheddStep* s, int machineIndex) : StartdStepOrder(Trans::JobPreempt, s, machineIndex) {}
    void do_command() override;
};

class StartdResumeOutboundTransaction : public StartdStepOrder {
public:
    StartdResumeOutboundTransaction(ScheddStep* s, int machineIndex) : StartdStepOrder(Trans::JobResume, s, machineIndex) {}
    void do_command() override;
};
