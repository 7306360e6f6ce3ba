#include "model/TaskInstance.h"

#include "model/Machine.h"
#include "wire/ModelWire.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"

using namespace brev::wire;

const char* TaskInstance::stateName(state_code s) {
    switch (s) {
    case TI_INITIAL: return "INITIAL";
    case TI_READY: return "READY";
    case TI_STARTED: return "STARTED";
    case TI_ENDED: return "ENDED";
    case TI_ENDED_REJECTED: return "ENDED_REJECTED";
    case TI_ENDED_REMOVED: return "ENDED_REMOVED";
    case TI_ENDED_VACATED: return "ENDED_VACATED";
    case TI_ENDED_TERMINATED: return "ENDED_TERMINATED";
    }
    return "UNKNOWN";
}

Machine* TaskInstance::machine() const {
    return machineName.empty() ? nullptr : Machine::find_machine(machineName.c_str());
}

StepVars* TaskInstance::stepVars() const {
    if (task && task->node && task->node->step) return task->node->step->stepVars();
    return nullptr;
}

TaskVars* TaskInstance::taskVars() const { return task ? task->taskVars() : nullptr; }

const brev::FieldTable<TaskInstance>& TaskInstance::fields() {
    using F = brev::Field<TaskInstance>;
    static const brev::FieldTable<TaskInstance> table{
        {BV_TASKINST_TASK_ID, &TaskInstance::taskId},
        {BV_TASKINST_INDEX, &TaskInstance::index},
        // A state outside the known ones leaves the state as it is.
        F::custom(BV_TASKINST_STATE,
                  {.get = [](TaskInstance& ti, BV_Specification) { return Element::allocate_int(ti.state); },
                   .set = [](TaskInstance& ti, BV_Specification, Element* e) {
                       int v = 0;
                       if (takeInt(e, v) && v >= TI_INITIAL && v <= TI_ENDED_TERMINATED) ti.state = (state_code)v;
                       return 1;
                   }}),
        {BV_TASKINST_MACHINE, &TaskInstance::machineName},
        {BV_TASKINST_CPUS, &TaskInstance::cpus},
    };
    return table;
}
