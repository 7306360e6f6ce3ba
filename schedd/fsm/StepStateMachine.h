#pragma once
// The step state machine: runs the cell of StepStateTable that a machine's status selects for
// the step's state, through the actions it is given. It keeps no state of its own: the daemon
// owns one over its actions, and tests drive one over actions of their own, without a daemon.
#include "schedd/fsm/StepStateTable.h"

class ScheddStep;

namespace sqfsm {

// What the cells do with a step beyond the statuses of its machines (the record's own).
class StepActions {
public:
    virtual ~StepActions() = default;
    virtual void requeueStep(ScheddStep* s, int newState) = 0;
    virtual void handleCompletion(ScheddStep* s) = 0;
    virtual void rejectStep(ScheddStep* s, int index) = 0;
    virtual void removeStep(ScheddStep* s) = 0;
    virtual void vacateStep(ScheddStep* s) = 0;
    virtual void setStepMessages(ScheddStep* s, int index) = 0;
    virtual void markStepRunning(ScheddStep* s) = 0;
    virtual void tryToEnqueue(ScheddStep* s) = 0;
    virtual void resumeStep(ScheddStep* s) = 0;
    virtual void switchToPreempted(ScheddStep* s) = 0;
};

class StepStateMachine {
public:
    explicit StepStateMachine(StepActions& actions) : _a(actions) {}

    // Runs the cell for the step's state `old`, the status `status` reported for the machine
    // at `index` and the job's kind (1: driven by an API process); the caller holds the step's
    // lock. Returns the cell that ran.
    Cell apply(ScheddStep* s, int old, int status, int index, int kind);
    // The Starting cell: the machines still Pending are set up, and a running report makes the
    // reporting machine running and the step Running.
    void switchToStarting(ScheddStep* s, int status, int index);

private:
    StepActions& _a;
};

}  // namespace sqfsm
