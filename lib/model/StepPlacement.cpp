// The step operations a placement made outside the central manager uses: the node list
// rebuilt from patterns, the machine list from the nodes and the task instances.
#include <unordered_set>

#include "model/Machine.h"
#include "model/Step.h"

void Step::saveNodes() {
    for (Node* n : _savedNodes) n->rel_ref("Step::saveNodes");
    _savedNodes.clear();
    while (Node* n = _nodes.delete_first()) _savedNodes.push_back(n);
}

Node* Step::expandStep(int minimum, int count, Node* patternNode, Task* patternTask, const std::vector<int>* taskIds) {
    auto* n = new Node();
    if (patternNode) {
        n->name = patternNode->name;
        n->requirements = patternNode->requirements;
        n->preferences = patternNode->preferences;
        n->resources = patternNode->resources;
    }
    n->minimum = n->maximum = minimum;
    n->index = _nodes.count();
    auto* t = new Task();
    t->instanceCount = count;
    if (patternTask) {
        t->index = patternTask->index;
        if (patternTask->taskVars()) t->taskVars(new TaskVars(*patternTask->taskVars()));
        t->resources = patternTask->resources;
    }
    if (taskIds) t->taskIds = *taskIds;
    n->addTask(t);
    return addNode(n);
}

void Step::refreshMachineList() {
    clearMachines();
    // Large steps: each machine is looked up once and known ones are not searched for again.
    std::unordered_set<BvMachine*> seen;
    UiLink<Node>* c = nullptr;
    while (Node* n = _nodes.next(c)) {
        for (const NodeMachineUsage& u : n->machines()) {
            auto* m = dynamic_cast<BvMachine*>(Machine::find_machine(u.machineName.c_str()));
            if (!m || !seen.insert(m).second) continue;
            auto* st = new Status();
            st->get_ref("Step::addMachine");
            m->get_ref("Step::addMachine");
            _machines.push_back(StepMachine{m, st});
        }
    }
}

void Step::addTaskInstances() {
    int nextId = 0;
    UiLink<Node>* nc = nullptr;
    while (Node* n = _nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks().next(tc)) {
            while (TaskInstance* old = t->instances().delete_first()) old->rel_ref("Step::addTaskInstances");
            int made = 0;
            for (const NodeMachineUsage& u : n->machines()) {
                bool master = t->type == Task::TASK_MASTER;
                int per = master ? 1 : t->instanceCount;
                for (int k = 0; k < per; k++) {
                    auto* ti = new TaskInstance();
                    ti->index = made;
                    ti->machineName = u.machineName;
                    ti->taskId = made < (int)t->taskIds.size() ? t->taskIds[made] : nextId;
                    nextId++;
                    // The master task shares its machine with the others: only a task that has
                    // the machine to itself (a serial step's) is bound to the machine's first set.
                    size_t set = master ? 0 : (size_t)k;
                    if ((!master || n->tasks().count() == 1) && set < u.cpuUsages.size() && u.cpuUsages[set])
                        ti->cpus = u.cpuUsages[set]->cpus.members();
                    t->addInstance(ti);
                    made++;
                }
                if (master) break;
            }
        }
    }
}
