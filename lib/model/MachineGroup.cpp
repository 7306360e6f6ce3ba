#include "model/MachineGroup.h"

#include <algorithm>
#include <cstdlib>

#include "core/Log.h"

namespace {

struct Registry {
    std::map<std::string, BvMachineGroup*> groups;  // the name path, in name order
    std::map<std::string, std::string> groupOf;     // machine -> group
};

// The groups live as long as the process: the registry is never torn down, not even at exit,
// when other threads may still file machines.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

// ---------------------------------------------------------------- BvMachineGroupInstance

BvMachineGroupInstance::BvMachineGroupInstance(const brev::wire::MachineGroupInstanceRecord& r) : record(r) {}

int BvMachineGroupInstance::get_ref(const char*) { return ++refs_; }

int BvMachineGroupInstance::rel_ref(const char*) {
    int n = --refs_;
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

string BvMachineGroupInstance::name() {
    ReadLock g(lock, "BvMachineGroupInstance::name");
    return record.name;
}

bool BvMachineGroupInstance::similar_machine_group_instance(BvMachineGroupInstance& other) {
    if (&other == this) return true;
    brev::wire::MachineGroupInstanceRecord theirs;
    {
        ReadLock g(other.lock, "BvMachineGroupInstance::similar_machine_group_instance");
        theirs = other.record;
    }
    return record.alike(theirs);
}

void BvMachineGroupInstance::add_machine(BvMachine* m) {
    WriteLock g(memberMachinesLock, "BvMachineGroupInstance::add_machine");
    if (std::find(members_.begin(), members_.end(), m->name()) == members_.end()) members_.push_back(m->name());
}

void BvMachineGroupInstance::delete_machine(BvMachine* m) {
    WriteLock g(memberMachinesLock, "BvMachineGroupInstance::delete_machine");
    members_.erase(std::remove(members_.begin(), members_.end(), m->name()), members_.end());
}

int BvMachineGroupInstance::size() {
    ReadLock g(memberMachinesLock, "BvMachineGroupInstance::size");
    return (int)members_.size();
}

std::vector<string> BvMachineGroupInstance::members() {
    ReadLock g(memberMachinesLock, "BvMachineGroupInstance::members");
    return members_;
}

// ---------------------------------------------------------------- BvMachineGroup

Semaphore& BvMachineGroup::BvMachineGroupSync() {
    static Semaphore s(1, 0, "BvMachineGroupSync");
    return s;
}

BvMachineGroup::BvMachineGroup(const string& name) : name_(name) {}

BvMachineGroup::~BvMachineGroup() {
    for (BvMachineGroupInstance* i : instances_) i->rel_ref("BvMachineGroup");
}

int BvMachineGroup::get_ref(const char*) { return ++refs_; }

int BvMachineGroup::rel_ref(const char*) {
    int n = --refs_;
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

BvMachineGroup* BvMachineGroup::add_machine_group(const string& name) {
    WriteLock g(BvMachineGroupSync(), "BvMachineGroup::add_machine_group");
    BvMachineGroup*& slot = registry().groups[name.str()];
    if (!slot) {
        slot = new BvMachineGroup(name);
        slot->get_ref("machinegroupNamePath");
    }
    slot->get_ref("BvMachineGroup::add_machine_group");
    return slot;
}

BvMachineGroup* BvMachineGroup::find_machine_group(const string& name) {
    ReadLock g(BvMachineGroupSync(), "BvMachineGroup::find_machine_group");
    auto it = registry().groups.find(name.str());
    if (it == registry().groups.end()) return nullptr;
    it->second->get_ref("BvMachineGroup::find_machine_group");
    return it->second;
}

BvMachineGroup* BvMachineGroup::group_of_machine(const string& machine) {
    std::string group;
    {
        ReadLock g(BvMachineGroupSync(), "BvMachineGroup::group_of_machine");
        auto it = registry().groupOf.find(machine.str());
        if (it == registry().groupOf.end()) return nullptr;
        group = it->second;
    }
    return find_machine_group(string(group.c_str()));
}

std::vector<BvMachineGroup*> BvMachineGroup::machine_groups() {
    std::vector<BvMachineGroup*> out;
    ReadLock g(BvMachineGroupSync(), "BvMachineGroup::machine_groups");
    for (auto& [n, grp] : registry().groups) {
        grp->get_ref("BvMachineGroup::machine_groups");
        out.push_back(grp);
    }
    return out;
}

void BvMachineGroup::configure(const std::map<string, std::vector<string>>& groups) {
    for (const auto& [name, members] : groups) add_machine_group(name)->rel_ref("BvMachineGroup::add_machine_group");
    WriteLock g(BvMachineGroupSync(), "BvMachineGroup::configure");
    Registry& r = registry();
    r.groupOf.clear();
    for (auto& [name, grp] : r.groups) {
        auto it = groups.find(string(name.c_str()));
        WriteLock m(grp->memberLock_, "BvMachineGroup::configure");
        grp->members_ = it == groups.end() ? std::vector<string>() : it->second;
        for (const string& member : grp->members_) r.groupOf[member.str()] = name;
    }
}

BvMachineGroupInstance* BvMachineGroup::find_similar_machine_group_instance(BvMachineGroupInstance& i) {
    brev::wire::MachineGroupInstanceRecord wanted;
    {
        ReadLock g(i.lock, "BvMachineGroup::find_similar_machine_group_instance");
        wanted = i.record;
    }
    std::lock_guard<std::mutex> g(instancesMu_);
    for (BvMachineGroupInstance* cand : instances_) {
        if (cand == &i) continue;
        ReadLock l(cand->lock, "BvMachineGroup::find_similar_machine_group_instance");
        if (cand->record.alike(wanted)) {
            cand->get_ref("BvMachineGroup::find_similar_machine_group_instance");
            return cand;
        }
    }
    return nullptr;
}

void BvMachineGroup::add_machine_group_instance(BvMachineGroupInstance* i) {
    std::lock_guard<std::mutex> g(instancesMu_);
    if (std::find(instances_.begin(), instances_.end(), i) != instances_.end()) return;
    i->get_ref("BvMachineGroup");
    instances_.push_back(i);
}

void BvMachineGroup::delete_machine_group_instance(const string& name) {
    BvMachineGroupInstance* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(instancesMu_);
        for (auto it = instances_.begin(); it != instances_.end(); ++it)
            if ((*it)->name() == name) {
                gone = *it;
                instances_.erase(it);
                break;
            }
    }
    if (gone) gone->rel_ref("BvMachineGroup");
}

void BvMachineGroup::generate_machine_group_instance_name(string& name) {
    std::lock_guard<std::mutex> g(instancesMu_);
    name = string::format("%s.%d", name_.c_str(), ++nextInstance_);
}

BvMachineGroupInstance* BvMachineGroup::find_machine_group_instance(const string& name) {
    std::lock_guard<std::mutex> g(instancesMu_);
    for (BvMachineGroupInstance* i : instances_)
        if (i->name() == name) {
            i->get_ref("BvMachineGroup::find_machine_group_instance");
            return i;
        }
    return nullptr;
}

std::vector<string> BvMachineGroup::instance_names() {
    std::lock_guard<std::mutex> g(instancesMu_);
    std::vector<string> out;
    for (BvMachineGroupInstance* i : instances_) out.push_back(i->name());
    return out;
}

std::vector<string> BvMachineGroup::member_names() const {
    ReadLock g(memberLock_, "BvMachineGroup::member_names");
    return members_;
}

void MachineListFunctor::operator()(BvMachine* m) {
    m->get_ref("MachineListFunctor");
    list_->insert(list_->begin(), m);
}
