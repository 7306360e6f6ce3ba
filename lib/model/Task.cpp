#include "model/Task.h"

#include "wire/ModelWire.h"

using namespace brev::wire;

Task::Task() : _taskVars(new TaskVars()) {
    brev::registerModelTypes();
    _taskVars->get_ref("Task::Task");
}

Task::~Task() {
    while (TaskInstance* ti = _instances.delete_first()) ti->rel_ref("Task::~Task");
    if (_taskVars) _taskVars->rel_ref("Task::~Task");
}

void Task::taskVars(TaskVars* v) {
    if (v == _taskVars) return;
    if (v) v->get_ref(__PRETTY_FUNCTION__);
    if (_taskVars) _taskVars->rel_ref(__PRETTY_FUNCTION__);
    _taskVars = v;
}

TaskInstance* Task::addInstance(TaskInstance* ti) {
    if (!ti) return nullptr;
    ti->get_ref("Task::addInstance");
    ti->task = this;
    _instances.insert_last(ti);
    return ti;
}

TaskInstance* Task::firstInstance() const { return _instances.first(); }

int Task::encode(BvStream& s) {
    static const BV_Specification ids[] = {BV_TASK_TYPE, BV_TASK_INDEX, BV_TASK_INSTANCE_COUNT,
                                           BV_TASK_VARS, BV_TASK_RESOURCES, BV_TASK_IDS};
    return encodeSpecifications(s, ids) &&
           routeObjects(s, BV_TASK_INSTANCES, BV_TYPE_TASKINSTANCE, listed(_instances));
}

int Task::decode(BV_Specification id, BvStream& s) {
    if (id == BV_TASK_VARS) {
        Element* target = _taskVars;
        return Element::route_decode(s, target);
    }
    return Context::decode(id, s);
}

Element* Task::fetch(BV_Specification id) {
    switch (id) {
    case BV_TASK_TYPE: return Element::allocate_int(type);
    case BV_TASK_INDEX: return Element::allocate_int(index);
    case BV_TASK_INSTANCE_COUNT: return Element::allocate_int(instanceCount);
    case BV_TASK_VARS: return _taskVars;
    case BV_TASK_RESOURCES: return resources.empty() ? nullptr : strings(resources.texts());
    case BV_TASK_IDS: return taskIds.empty() ? nullptr : ints(taskIds);
    default: return nullptr;
    }
}

int Task::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_TASK_TYPE: takeInt(e, type); break;
    case BV_TASK_INDEX: takeInt(e, index); break;
    case BV_TASK_INSTANCE_COUNT: takeInt(e, instanceCount); break;
    case BV_TASK_RESOURCES: {
        std::vector<string> v;
        if (takeStrings(e, v)) resources.fromTexts(v);
        break;
    }
    case BV_TASK_IDS: takeInts(e, taskIds); break;
    case BV_TASK_INSTANCES: {
        std::vector<TaskInstance*> got;
        if (takeObjects(e, BV_TYPE_TASKINSTANCE, got)) {
            while (TaskInstance* ti = _instances.delete_first()) ti->rel_ref("Task::insert");
            for (TaskInstance* ti : got) {
                addInstance(ti);
                ti->rel_ref("brev::wire::takeObjects");
            }
        }
        break;
    }
    default: disposeElement(e); break;
    }
    return 1;
}
