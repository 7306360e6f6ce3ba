#pragma once
// A task of a node: its type (1 the master task), its task variables and its instances.
#include "containers/UiList.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "model/StepResources.h"
#include "model/TaskInstance.h"
#include "model/TaskVars.h"

class Node;

class Task : public Context {
public:
    enum { TASK_PLAIN = 0, TASK_MASTER = 1 };

    Task();
    ~Task() override;
    int sub_type() const override { return BV_TYPE_TASK; }
    const char* type_name() const override { return "Task"; }

    int type = TASK_PLAIN;
    int index = 0;
    int instanceCount = 1;      // instances per machine asked for
    Node* node = nullptr;       // the node it belongs to (set by Node::addTask)
    // Resource requirements of each instance, and the task identifiers an outside
    // placement gave its instances (in machine order; empty: numbered by the step).
    ResourceReqList resources;
    std::vector<int> taskIds;
    void addResourceReq(const string& name, unsigned long long amount) { resources.add(name, amount); }

    // The task variables (owned; created with the task).
    TaskVars* taskVars() const { return _taskVars; }
    void taskVars(TaskVars* v);  // takes ownership, deletes the previous one

    // The instances, in order; owned.
    UiList<TaskInstance>& instances() { return _instances; }
    const UiList<TaskInstance>& instances() const { return _instances; }
    TaskInstance* addInstance(TaskInstance* ti);  // takes ownership
    TaskInstance* firstInstance() const;

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<Task>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    TaskVars* _taskVars;
    UiList<TaskInstance> _instances;
};
