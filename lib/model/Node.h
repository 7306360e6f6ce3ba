#pragma once
// A node of a step: a group of machines with the same requirements, its tasks, and the
// machines the central manager gave it, each with its usage count (how many times the
// node uses that machine).
#include <memory>
#include <vector>

#include "containers/UiList.h"
#include "core/String.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "model/FieldTable.h"
#include "model/Task.h"

class Machine;
class Step;

// One machine of a node with the node's usage count on it.
struct NodeMachineUsage {
    NodeMachineUsage(const string& name = string(), int count = 1) : machineName(name), count(count) {}
    string machineName;
    int count = 1;
    // The CPU sets of the node's tasks on the machine, one per task instance, in order;
    // empty when the placement named no CPUs.
    std::vector<std::shared_ptr<CpuUsage>> cpuUsages;
    // The machine's virtual address of a step checkpointed through the checkpoint/restart
    // product (the scheduler daemon's; not carried).
    string virtualAddress;
    // The machine's record (Machine::get_machine), or null.
    Machine* machine() const;
};

class Node : public Context {
public:
    Node();
    ~Node() override;
    int sub_type() const override { return BV_TYPE_NODE; }
    const char* type_name() const override { return "Node"; }

    string name;
    int index = 0;
    int minimum = 1;
    int maximum = 1;
    string requirements;
    string preferences;
    Step* step = nullptr;  // the step it belongs to (set by Step::addNode)

    UiList<Task>& tasks() { return _tasks; }
    const UiList<Task>& tasks() const { return _tasks; }
    Task* addTask(Task* t);  // takes ownership
    // The node's master task, or null.
    Task* masterTask() const;
    // A task that is not the master task, or null.
    Task* getAnyNonMasterTask() const;
    // The requirements of each machine of the node (as a whole).
    ResourceReqList resources;

    std::vector<NodeMachineUsage>& machines() { return _machines; }
    const std::vector<NodeMachineUsage>& machines() const { return _machines; }
    // Adds a machine (or raises its count when it is there already).
    // Returns the machine's usage record (valid until the next machine is added).
    NodeMachineUsage& addMachine(const string& name, int count = 1);
    // True when one of the node's machines is `m` (by Machine::nameCompare).
    bool usesMachine(const Machine* m) const;

    // Initiators of the node on one machine: the instances asked for by its tasks, the
    // master task counted only when `withMaster` is nonzero.
    int initiatorCount(int withMaster) const;

    // The node's fields, in the order of its form by specification.
    static const brev::FieldTable<Node>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    UiList<Task> _tasks;
    std::vector<NodeMachineUsage> _machines;
};
