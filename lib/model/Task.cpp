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

const brev::FieldTable<Task>& Task::fields() {
    using F = brev::Field<Task>;
    static const brev::FieldTable<Task> table{
        {BV_TASK_TYPE, &Task::type},
        {BV_TASK_INDEX, &Task::index},
        {BV_TASK_INSTANCE_COUNT, &Task::instanceCount},
        F::object(BV_TASK_VARS, [](Task& t, BV_Specification) -> Context* { return t._taskVars; }),
        F::custom(BV_TASK_RESOURCES,
                  {.get = [](Task& t, BV_Specification) -> Element* {
                       return t.resources.empty() ? nullptr : strings(t.resources.texts());
                   },
                   .set = [](Task& t, BV_Specification, Element* e) {
                       std::vector<string> v;
                       if (takeStrings(e, v)) t.resources.fromTexts(v);
                       return 1;
                   }}),
        F::custom(BV_TASK_IDS,
                  {.get = [](Task& t, BV_Specification) -> Element* { return t.taskIds.empty() ? nullptr : ints(t.taskIds); },
                   .set = [](Task& t, BV_Specification, Element* e) {
                       takeInts(e, t.taskIds);
                       return 1;
                   }}),
        F::custom(BV_TASK_INSTANCES,
                  {.set = [](Task& t, BV_Specification, Element* e) {
                       std::vector<TaskInstance*> got;
                       if (takeObjects(e, BV_TYPE_TASKINSTANCE, got)) {
                           while (TaskInstance* ti = t._instances.delete_first()) ti->rel_ref("Task::insert");
                           for (TaskInstance* ti : got) {
                               t.addInstance(ti);
                               ti->rel_ref("brev::wire::takeObjects");
                           }
                       }
                       return 1;
                   },
                   .write = [](Task& t, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, BV_TYPE_TASKINSTANCE, listed(t._instances));
                   }}),
    };
    return table;
}
