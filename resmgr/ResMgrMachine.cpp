#include "resmgr/ResMgrMachine.h"

#include "model/BvAdapter.h"

#include <set>

#include "core/Log.h"
#include "model/MachineGroup.h"
#include "wire/Element.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"

ResMgrMachine::ResMgrMachine() : lock(1, 0, "ResMgrMachine") {
    set_startd_state(string("Down"));
    dprintfx(D_FULLDEBUG, "ResMgrMachine constructor \n");
}

ResMgrMachine::~ResMgrMachine() {}

Machine* ResMgrMachine::allocate() { return new ResMgrMachine(); }

void ResMgrMachine::schedd_down() {
    if (flag(SCHEDD_UP)) {
        dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().c_str());
        dprintfx(D_FULLDEBUG, "Send BVR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
        if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->raiseEvent(ResMgrDaemon::JOB_MGR_DOWN_EVENT, name());
    }
    setFlag(SCHEDD_UP, false);
    schedd_state = SCHEDD_DOWN;
}

void ResMgrMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().c_str());
    setFlag(CONNECTED, false);
    schedd_state = SCHEDD_DOWN;
    time_stamp = (int)time(nullptr);
    if (flag(STARTD_AVAILABLE)) {
        setFlag(STARTD_AVAILABLE, false);
        set_startd_state(string("Down"));
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().c_str());
        dprintfx(D_FULLDEBUG, "Send BVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
                 name().c_str());
        if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->raiseEvent(ResMgrDaemon::MACHINE_DOWN_EVENT, name());
    }
    if (flag(SCHEDD_UP)) schedd_down();
}

void ResMgrMachine::schedd_reset(Trans) {
    if (!flag(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().c_str());
    setFlag(SCHEDD_UP, true);
    schedd_state = SCHEDD_AVAIL;
    time_stamp = (int)time(nullptr);
    // Every reset sends the whole list again (it replaces what the scheduler daemon holds).
    setFlag(SEND_ALL, true);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    // The scheduler daemon is given every registration, led by the resource manager's own,
    // which makes it send its job events here.
    std::vector<SchedulerRegistration> list{d->getMySchedulerRegistration()};
    {
        WriteLock g(d->registrations.lock, "void ResMgrMachine::schedd_reset(int)", "scheduler_registrations");
        for (const SchedulerRegistration& r : d->registrations.registrations()) list.push_back(r);
        dprintfx(D_FULLDEBUG, "Send BVR_JOB_MGR_UP_EVENT to all registered processes.\n");
        d->raiseEvent(ResMgrDaemon::JOB_MGR_UP_EVENT, name());
    }
    d->queueToSchedd(this, new SchedulerRegistrationOutboundTransaction(
                               list, SchedulerRegistrationOutboundTransaction::REPLACE));
}

void ResMgrMachine::resdInit(const string& n) {
    dprintfx(D_FULLDEBUG, "Machine adapter list size is %d\n", (int)adapters.size());
    for (auto& a : adapters)
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a.name.c_str(), n.c_str(), "ethernet", 1);
    // No consumable resources are configured for machines yet.
    consumable_cpus = 0;
}

void ResMgrMachine::refreshAdapters(const std::vector<BvAdapter*>& interfaces) {
    for (Adapter& a : adapters) a.current = false;
    for (BvAdapter* in : interfaces) {
        Adapter* known = nullptr;
        for (Adapter& a : adapters)
            if (a.name == in->interfaceName()) known = &a;
        if (!known) {
            adapters.push_back(Adapter{});
            known = &adapters.back();
            known->name = in->interfaceName();
        }
        known->address = in->interfaceAddress();
        known->netmask = in->interfaceNetmask();
        known->heartbeat = in->adapterHeartbeatStatusValue();
        known->connectionState = in->adapterConnectionStateValue();
        known->current = true;
    }
}

int ResMgrMachine::applyAttribute(int id, Element* e) {
    // The attributes the machine record keeps; the name is the connection's machine and
    // is never taken from a report.
    static const std::set<int> kept = {
        BV_MACHINE_ARCHITECTURE, BV_MACHINE_CPUS, BV_MACHINE_CUSTOM_METRIC, BV_MACHINE_DISK,
        BV_MACHINE_KEYBOARD_IDLE, BV_MACHINE_LOAD_AVERAGE, BV_MACHINE_SPEED, BV_MACHINE_TMP,
        BV_MACHINE_MASTER_NODE_EXCLUSIVE, BV_MACHINE_OPSYS, BV_MACHINE_REAL_MEMORY,
        BV_MACHINE_STARTD_CONFIGTIME, BV_MACHINE_STARTD_RUNNING, BV_MACHINE_STARTD_ENTEREDSTATE,
        BV_MACHINE_STARTD_STATE, BV_MACHINE_SUBNET, BV_MACHINE_SWAP_SPACE,
        BV_MACHINE_PAGES_PAGED_IN, BV_MACHINE_PAGES_PAGED_OUT, BV_MACHINE_PAGES_FREED,
        BV_MACHINE_PAGES_SCANNED, BV_MACHINE_FREE_REAL_MEMORY, BV_MACHINE_HIERARCHICAL_LEVEL_DELAY,
        BV_MACHINE_LARGE_PAGE_SIZE, BV_MACHINE_LARGE_PAGE_COUNT, BV_MACHINE_LARGE_PAGE_FREE,
        BV_MACHINE_LARGE_PAGE_REAL_MEMORY, BV_MACHINE_TOTAL_REAL_MEMORY,
        BV_MACHINE_STARTD_MICROSEC_TIME};
    if (!e) return 0;
    if (!kept.count(id)) {
        disposeElement(e);
        return 0;
    }
    if (id == BV_MACHINE_STARTD_STATE) {
        string v;
        e->to_string(v);
        disposeElement(e);
        set_startd_state(v);
        return 1;
    }
    insert((BV_Specification)id, e);  // takes the element over
    return 1;
}

// ---------------------------------------------------------------- machine group instances

int ResMgrMachine::receive_machine_group_instance(const brev::wire::MachineGroupInstanceRecord& reported) {
    static const char* fn = "int ResMgrMachine::receive_machine_group_instance(BvStream&)";
    constexpr uint64_t kGroupTrace = D_MACHINE | D_FULLDEBUG;
    BvMachineGroup* group = get_machine_group();
    if (!group) {
        // The configuration gives every machine of the cluster a group; a machine without one
        // left it at a reconfiguration. Its report is not taken.
        dprintfx(D_ALWAYS, "Machine %s has a NULL machine group.\n", name().c_str());
        return 0;
    }
    if (reported.group != group->name()) {
        dprintfx(D_ALWAYS, "Cannot receive BvMachineGroupInstance update info from startd at %s\n", name().c_str());
        dprintfx(D_ALWAYS, "%s: machine %s reported machine group %s; it belongs to %s.\n", fn, name().c_str(),
                 reported.group.c_str(), group->name().c_str());
        group->rel_ref(fn);
        return 0;
    }
    BvMachineGroupInstance* cur = get_machine_group_instance();
    BvMachineGroupInstance* fresh = new BvMachineGroupInstance(reported);
    fresh->get_ref(fn);
    bool stays = false;
    if (cur) {
        ReadLock g(cur->lock, fn);
        stays = cur->record.alike(fresh->record);
    }
    if (!stays) {
        std::lock_guard<std::mutex> filing(group->filingLock);
        BvMachineGroupInstance* similar = group->find_similar_machine_group_instance(*fresh);
        if (cur) {
            dprintfx(kGroupTrace, "%s: removing machine %s from cur_mgi %s.\n", fn, name().c_str(), cur->name().c_str());
            set_machine_group_instance(nullptr);
            cur->delete_machine(this);
            // The current instance may be of the group the machine had before a reconfiguration.
            if (cur->size() == 0) {
                string curGroup;
                {
                    ReadLock g(cur->lock, fn);
                    curGroup = cur->record.group;
                }
                if (BvMachineGroup* owner = BvMachineGroup::find_machine_group(curGroup)) {
                    owner->delete_machine_group_instance(cur->name());
                    owner->rel_ref("BvMachineGroup::find_machine_group");
                }
            }
        }
        if (similar) {
            dprintfx(kGroupTrace, "%s: adding machine %s to similar_mgi %s.\n", fn, name().c_str(),
                     similar->name().c_str());
            set_machine_group_instance(similar);
            similar->add_machine(this);
            similar->rel_ref(fn);
        } else {
            {
                WriteLock g(fresh->lock, fn);
                group->generate_machine_group_instance_name(fresh->record.name);
            }
            dprintfx(kGroupTrace, "%s: adding machine %s to new_mgi %s.\n", fn, name().c_str(), fresh->name().c_str());
            group->add_machine_group_instance(fresh);
            set_machine_group_instance(fresh);
            fresh->add_machine(this);
        }
    }
    fresh->rel_ref(fn);
    if (cur) cur->rel_ref("BvMachine::get_machine_group_instance");
    group->rel_ref(fn);
    return 1;
}
