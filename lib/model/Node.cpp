#include "model/Node.h"

#include "model/MachineName.h"
#include "model/Machine.h"
#include "wire/ModelWire.h"

using namespace brev::wire;

Machine* NodeMachineUsage::machine() const { return Machine::find_machine(machineName.c_str()); }

Node::Node() { brev::registerModelTypes(); }

Node::~Node() {
    while (Task* t = _tasks.delete_first()) t->rel_ref("Node::~Node");
}

Task* Node::addTask(Task* t) {
    if (!t) return nullptr;
    t->get_ref("Node::addTask");
    t->node = this;
    _tasks.insert_last(t);
    return t;
}

Task* Node::masterTask() const {
    UiLink<Task>* c = nullptr;
    while (Task* t = _tasks.next(c))
        if (t->type == Task::TASK_MASTER) return t;
    return nullptr;
}

Task* Node::getAnyNonMasterTask() const {
    UiLink<Task>* c = nullptr;
    while (Task* t = _tasks.next(c))
        if (t->type != Task::TASK_MASTER) return t;
    return nullptr;
}

NodeMachineUsage& Node::addMachine(const string& name, int count) {
    for (NodeMachineUsage& u : _machines) {
        if (brev::machineNameCompare(u.machineName.str(), name.str()) == 0) {
            u.count += count;
            return u;
        }
    }
    _machines.push_back(NodeMachineUsage{name, count});
    return _machines.back();
}

bool Node::usesMachine(const Machine* m) const {
    if (!m) return false;
    for (const NodeMachineUsage& u : _machines)
        if (m->nameCompare(u.machineName) == 0) return true;
    return false;
}

int Node::initiatorCount(int withMaster) const {
    int n = 0;
    UiLink<Task>* c = nullptr;
    while (Task* t = _tasks.next(c)) {
        if (t->type == Task::TASK_MASTER && !withMaster) continue;
        n += t->instanceCount;
    }
    return n;
}

const brev::FieldTable<Node>& Node::fields() {
    using F = brev::Field<Node>;
    static const brev::FieldTable<Node> table{
        {BV_NODE_NAME, &Node::name},
        {BV_NODE_INDEX, &Node::index},
        {BV_NODE_MIN, &Node::minimum},
        {BV_NODE_MAX, &Node::maximum},
        {BV_NODE_REQUIREMENTS, &Node::requirements},
        {BV_NODE_PREFERENCES, &Node::preferences},
        F::custom(BV_NODE_RESOURCES,
                  {.get = [](Node& n, BV_Specification) -> Element* {
                       return n.resources.empty() ? nullptr : strings(n.resources.texts());
                   },
                   .set = [](Node& n, BV_Specification, Element* e) {
                       std::vector<string> v;
                       if (takeStrings(e, v)) n.resources.fromTexts(v);
                       return 1;
                   }}),
        // Name, count, name, count, ...
        F::custom(BV_NODE_MACHINES,
                  {.get = [](Node& n, BV_Specification) -> Element* {
                       auto* a = new ArrayElement(BV_STRING);
                       for (const NodeMachineUsage& u : n._machines) {
                           a->items.push_back(Element::allocate_string(u.machineName));
                           a->items.push_back(Element::allocate_string(string(u.count)));
                       }
                       return a;
                   },
                   .set = [](Node& n, BV_Specification, Element* e) {
                       std::vector<string> v;
                       if (takeStrings(e, v)) {
                           n._machines.clear();
                           for (size_t i = 0; i + 1 < v.size(); i += 2)
                               n._machines.push_back(NodeMachineUsage{v[i], atoi(v[i + 1].c_str())});
                       }
                       return 1;
                   }}),
        F::custom(BV_NODE_TASKS,
                  {.set = [](Node& n, BV_Specification, Element* e) {
                       std::vector<Task*> got;
                       if (takeObjects(e, BV_TYPE_TASK, got)) {
                           while (Task* t = n._tasks.delete_first()) t->rel_ref("Node::insert");
                           for (Task* t : got) {
                               n.addTask(t);
                               t->rel_ref("brev::wire::takeObjects");
                           }
                       }
                       return 1;
                   },
                   .write = [](Node& n, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, BV_TYPE_TASK, listed(n._tasks));
                   }}),
    };
    return table;
}
