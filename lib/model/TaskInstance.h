#pragma once
// One instance of a task on one machine: its task id, its index within the task, its state,
// its machine and the processors it is bound to.
#include <vector>

#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

class Machine;
class Task;
class StepVars;
class TaskVars;

class TaskInstance : public Context {
public:
    enum state_code {
        TI_INITIAL = 0,
        TI_READY = 1,
        TI_STARTED = 2,
        TI_ENDED = 3,
        TI_ENDED_REJECTED = 4,    // the step ended with status 12
        TI_ENDED_REMOVED = 5,     // ... 13
        TI_ENDED_VACATED = 6,     // ... 15
        TI_ENDED_TERMINATED = 7,  // ... 16
    };

    TaskInstance() { brev::registerModelTypes(); }
    int sub_type() const override { return BV_TYPE_TASKINSTANCE; }
    const char* type_name() const override { return "TaskInstance"; }

    static const char* stateName(state_code s);
    const char* stateName() const { return stateName(state); }
    // True in the ended states (3 to 7).
    bool isTerminated() const { return state >= TI_ENDED; }

    int taskId = 0;           // task id within the step
    int index = 0;            // instance number within its task
    state_code state = TI_INITIAL;
    string machineName;       // the machine the instance runs on
    std::vector<int> cpus;    // processors it is bound to (empty: none)
    Task* task = nullptr;     // the task it belongs to (set by Task::addInstance)
    // Its machine's virtual address in a step checkpointed through the checkpoint/restart
    // product (the scheduler daemon's; not carried).
    string virtualAddress;

    // The record of the instance's machine (Machine::get_machine), or null.
    Machine* machine() const;
    StepVars* stepVars() const;
    TaskVars* taskVars() const;

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<TaskInstance>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};
