#include "model/Node.h"

#include "config/BvConfig.h"
#include "model/Machine.h"
#include "model/ModelWire.h"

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

void Node::addMachine(const string& name, int count) {
    for (NodeMachineUsage& u : _machines) {
        if (brev::machineNameCompare(u.machineName.str(), name.str()) == 0) {
            u.count += count;
            return;
        }
    }
    _machines.push_back(NodeMachineUsage{name, count});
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

int Node::encode(BvStream& s) {
    static const BV_Specification ids[] = {BV_NODE_NAME, BV_NODE_INDEX, BV_NODE_MIN, BV_NODE_MAX,
                                           BV_NODE_REQUIREMENTS, BV_NODE_PREFERENCES,
                                           BV_NODE_MACHINES};
    return encodeSpecifications(s, ids) &&
           routeObjects(s, BV_NODE_TASKS, BV_TYPE_TASK, listed(_tasks));
}

int Node::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }

Element* Node::fetch(BV_Specification id) {
    switch (id) {
    case BV_NODE_NAME: return Element::allocate_string(name);
    case BV_NODE_INDEX: return Element::allocate_int(index);
    case BV_NODE_MIN: return Element::allocate_int(minimum);
    case BV_NODE_MAX: return Element::allocate_int(maximum);
    case BV_NODE_REQUIREMENTS: return Element::allocate_string(requirements);
    case BV_NODE_PREFERENCES: return Element::allocate_string(preferences);
    case BV_NODE_MACHINES: {
        // Name, count, name, count, ...
        auto* a = new ArrayElement(BV_STRING);
        for (const NodeMachineUsage& u : _machines) {
            a->items.push_back(Element::allocate_string(u.machineName));
            a->items.push_back(Element::allocate_string(string(u.count)));
        }
        return a;
    }
    default: return nullptr;
    }
}

int Node::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_NODE_NAME: takeString(e, name); break;
    case BV_NODE_INDEX: takeInt(e, index); break;
    case BV_NODE_MIN: takeInt(e, minimum); break;
    case BV_NODE_MAX: takeInt(e, maximum); break;
    case BV_NODE_REQUIREMENTS: takeString(e, requirements); break;
    case BV_NODE_PREFERENCES: takeString(e, preferences); break;
    case BV_NODE_MACHINES: {
        std::vector<string> v;
        if (takeStrings(e, v)) {
            _machines.clear();
            for (size_t i = 0; i + 1 < v.size(); i += 2)
                _machines.push_back(NodeMachineUsage{v[i], atoi(v[i + 1].c_str())});
        }
        break;
    }
    case BV_NODE_TASKS: {
        std::vector<Task*> got;
        if (takeObjects(e, BV_TYPE_TASK, got)) {
            while (Task* t = _tasks.delete_first()) t->rel_ref("Node::insert");
            for (Task* t : got) {
                addTask(t);
                t->rel_ref("brev::wire::takeObjects");
            }
        }
        break;
    }
    default: disposeElement(e); break;
    }
    return 1;
}
