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

int TaskInstance::encode(BvStream& s) {
    static const BV_Specification ids[] = {BV_TASKINST_TASK_ID, BV_TASKINST_INDEX, BV_TASKINST_STATE,
                                           BV_TASKINST_MACHINE, BV_TASKINST_CPUS};
    return encodeSpecifications(s, ids);
}
int TaskInstance::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }
Element* TaskInstance::fetch(BV_Specification id) {
    switch (id) {
    case BV_TASKINST_TASK_ID: return Element::allocate_int(taskId);
    case BV_TASKINST_INDEX: return Element::allocate_int(index);
    case BV_TASKINST_STATE: return Element::allocate_int(state);
    case BV_TASKINST_MACHINE: return Element::allocate_string(machineName);
    case BV_TASKINST_CPUS: return ints(cpus);
    default: return nullptr;
    }
}
int TaskInstance::insert(BV_Specification id, Element* e) {
    int v = 0;
    switch (id) {
    case BV_TASKINST_TASK_ID: takeInt(e, taskId); break;
    case BV_TASKINST_INDEX: takeInt(e, index); break;
    case BV_TASKINST_STATE:
        if (takeInt(e, v) && v >= TI_INITIAL && v <= TI_ENDED_TERMINATED) state = (state_code)v;
        break;
    case BV_TASKINST_MACHINE: takeString(e, machineName); break;
    case BV_TASKINST_CPUS: takeInts(e, cpus); break;
    default: disposeElement(e); break;
    }
    return 1;
}
