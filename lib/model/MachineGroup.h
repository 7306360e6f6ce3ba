#pragma once
// Machine groups and their instances.
//
// Every machine of the configuration belongs to one machine group (BvMachineGroup; the
// configuration names the groups and their members, lib/config keeps this registry in step
// with it). Within a group, machines that describe themselves alike (their execution daemon's
// MachineGroupInstanceRecord) are filed under one BvMachineGroupInstance, which the group
// names. The groups live for the whole process: a reconfiguration changes their members,
// never their instances.
//
// Locks: BvMachineGroupSync guards the registry (which groups exist); each group has a lock
// over its members and one over its instances; each instance has its own lock (its record)
// and "memberMachinesLock" (its members). A traversal holds the group's member lock shared
// and, by its locking type, each machine's lock while the functor runs.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "core/String.h"
#include "model/Machine.h"
#include "thread/Semaphore.h"
#include "wire/ManagerMessages.h"

class BvMachineGroupInstance {
public:
    explicit BvMachineGroupInstance(const brev::wire::MachineGroupInstanceRecord& r = {});
    BvMachineGroupInstance(const BvMachineGroupInstance&) = delete;
    BvMachineGroupInstance& operator=(const BvMachineGroupInstance&) = delete;

    // Labelled reference count; the last release deletes the instance.
    int get_ref(const char* label = nullptr);
    int rel_ref(const char* label = nullptr);

    // The description; read and written under `lock`.
    brev::wire::MachineGroupInstanceRecord record;
    string name();
    bool similar_machine_group_instance(BvMachineGroupInstance& other);

    // Members, by machine name, under "memberMachinesLock".
    void add_machine(BvMachine* m);
    void delete_machine(BvMachine* m);
    int size();
    std::vector<string> members();

    Semaphore lock{1, 0, "BvMachineGroupInstance"};
    Semaphore memberMachinesLock{1, 0, "memberMachinesLock"};

private:
    ~BvMachineGroupInstance() = default;
    std::vector<string> members_;
    std::atomic<int> refs_{0};
};

class BvMachineGroup {
public:
    // How a traversal locks each member machine.
    enum LockingType_t { NO_LOCK = 0, READ_LOCK = 1, WRITE_LOCK = 2 };

    // The group of that name, made when there is none; with a reference for the caller.
    static BvMachineGroup* add_machine_group(const string& name);
    // The group of that name with a reference, or null.
    static BvMachineGroup* find_machine_group(const string& name);
    // The group a machine belongs to, with a reference, or null (not configured).
    static BvMachineGroup* group_of_machine(const string& machine);
    // Every group in name order (the name path), each with a reference for the caller.
    static std::vector<BvMachineGroup*> machine_groups();
    static Semaphore& BvMachineGroupSync();
    // The groups and their members as the configuration gives them: group name -> member
    // machines. Groups the configuration no longer names keep their instances and lose
    // their members.
    static void configure(const std::map<string, std::vector<string>>& groups);

    int get_ref(const char* label = nullptr);
    int rel_ref(const char* label = nullptr);
    const string& name() const { return name_; }

    // The instance alike to `i`, with a reference, or null.
    BvMachineGroupInstance* find_similar_machine_group_instance(BvMachineGroupInstance& i);
    // Files an instance under the group (the group keeps a reference).
    void add_machine_group_instance(BvMachineGroupInstance* i);
    // Removes (and releases) the instance of that name.
    void delete_machine_group_instance(const string& name);
    // Sets `name` to a name no instance of the group has had: "<group>.<n>".
    void generate_machine_group_instance_name(string& name);
    // The instance of that name with a reference, or null; and every instance's name.
    BvMachineGroupInstance* find_machine_group_instance(const string& name);
    std::vector<string> instance_names();

    std::vector<string> member_names() const;

    // Held by whoever files a machine under an instance of the group, so that two alike
    // machines filed at the same time land in one instance.
    std::mutex filingLock;

    // Applies f to every member machine that has a record, in member order, under the group's
    // member lock (shared); `how` locks each machine while f runs. Returns 0 without doing
    // anything for a locking type other than 0, 1 and 2, else 1.
    template <class F>
    int traverseMemberMachines(F& f, int how) const;

private:
    explicit BvMachineGroup(const string& name);
    ~BvMachineGroup();
    string name_;
    mutable Semaphore memberLock_{1, 0, "BvMachineGroup members"};
    std::vector<string> members_;
    std::mutex instancesMu_;
    std::vector<BvMachineGroupInstance*> instances_;
    int nextInstance_ = 0;
    std::atomic<int> refs_{0};
};

// Collects machines at the head of a list owned by the caller, each with one reference (label
// "MachineListFunctor"), which the caller releases.
class MachineListFunctor {
public:
    explicit MachineListFunctor(std::vector<BvMachine*>* list) : list_(list) {}
    void operator()(BvMachine* m);

private:
    std::vector<BvMachine*>* list_;
};

template <class F>
int BvMachineGroup::traverseMemberMachines(F& f, int how) const {
    if (how != NO_LOCK && how != READ_LOCK && how != WRITE_LOCK) return 0;
    ReadLock g(memberLock_, "BvMachineGroup::traverseMemberMachines");
    for (const string& name : members_) {
        Machine* rec = Machine::find_machine(name.c_str(), 1);
        BvMachine* m = dynamic_cast<BvMachine*>(rec);
        if (m) {
            Semaphore* l = how == NO_LOCK ? nullptr : m->machineLock();
            if (l && how == READ_LOCK) brev::lockRead(*l, "BvMachineGroup::traverseMemberMachines", name.c_str());
            if (l && how == WRITE_LOCK) brev::lockWrite(*l, "BvMachineGroup::traverseMemberMachines", name.c_str());
            f(m);
            if (l) brev::unlock(*l, "BvMachineGroup::traverseMemberMachines", name.c_str());
        }
        if (rec) rec->rel_ref("find_machine");
    }
    return 1;
}
