/*
 * Keeps the resource manager's picture of one machine: what the configuration grants it, what its
 * daemons report and whether they are up. The configured resources and classes are laid down
 * first; reported attributes, adapters and group instances are then merged in, and the configured
 * amounts are fitted to the reported hardware. That order matters, because class counts and
 * resource limits are looked up in the configured values. Flags remember which daemons are up, so
 * a loss raises its events once, and the listing gathered here is what queries are answered from.
 */
#include "resmgr/ResMgrMachine.h"

#include "model/BvAdapter.h"

#include <set>

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/KeywordTable.h"
#include "core/Log.h"
#include "wire/ModelWire.h"
#include "model/MachineGroup.h"
#include "wire/Element.h"
#include "model/JobStepsReadLock.h"
#include "resmgr/JobMirror.h"
#include "resmgr/ResMgrDaemon.h"
#include "model/BvAdapterManager.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"

// A new record starts with its execution daemon down, and stays so until a report says otherwise.
ResMgrMachine::ResMgrMachine() : lock(1, 0, "ResMgrMachine") {
    set_startd_state(string("Down"));
    dprintfx(D_FULLDEBUG, "ResMgrMachine constructor \n");
}

ResMgrMachine::~ResMgrMachine() {}

Machine* ResMgrMachine::allocate() { return new ResMgrMachine(); }

// The base class is initialized before the record's lock is taken; resdInit() then runs under it,
// since it rewrites the listing that queries read. It runs whatever the base class returned, and
// that result is passed on.
int ResMgrMachine::init(const string& n) {
    int rc = BvMachine::init(n);
    WriteLock g(lock, "ResMgrMachine::init");
    resdInit(n);
    return rc;
}

// The SCHEDD_UP flag is the guard against repeats: the event is raised only on the change from up
// to down, and a second call merely sets the same state again.
void ResMgrMachine::schedd_down() {
    if (flag(SCHEDD_UP)) {
        dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().c_str());
        dprintfx(D_FULLDEBUG, "Send BVR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
        if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->raiseEvent(ResMgrDaemon::JOB_MGR_DOWN_EVENT, name());
    }
    setFlag(SCHEDD_UP, false);
    schedd_state = SCHEDD_DOWN;
}

// Safe to repeat in the sense that each event depends on a flag that is cleared along the way; a
// second call raises nothing and only moves the time stamp.
void ResMgrMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().c_str());
    setFlag(CONNECTED, false);
    schedd_state = SCHEDD_DOWN;
    time_stamp = (int)time(nullptr);
    if (flag(STARTD_AVAILABLE)) {
        // The flag and the state change before the event is raised, because the event carries this
        // record as it stands when sent. Raised first, it could go out still showing the machine
        // as running.
        setFlag(STARTD_AVAILABLE, false);
        set_startd_state(string("Down"));
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().c_str());
        dprintfx(D_FULLDEBUG, "Send BVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
                 name().c_str());
        if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->raiseEvent(ResMgrDaemon::MACHINE_DOWN_EVENT, name());
    }
    if (flag(SCHEDD_UP)) schedd_down();
}

// Only the log line depends on the scheduler daemon having been down. The up event and the full
// registration list go out on every reset, because the daemon may have restarted without its loss
// being noticed.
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
        // The list is copied in a scope of its own, so that the lock is free again before
        // raiseEvent(), which takes the same lock.
        WriteLock g(d->registrations.lock, "void ResMgrMachine::schedd_reset(int)", "scheduler_registrations");
        for (const SchedulerRegistration& r : d->registrations.registrations()) list.push_back(r);
    }
    dprintfx(D_FULLDEBUG, "Send BVR_JOB_MGR_UP_EVENT to all registered processes.\n");
    d->raiseEvent(ResMgrDaemon::JOB_MGR_UP_EVENT, name());
    d->queueToSchedd(this, new SchedulerRegistrationOutboundTransaction(
                               list, SchedulerRegistrationOutboundTransaction::REPLACE));
}

// Rebuilds the configured part of the listing and relies on the caller for the record's lock.
// Without a cluster configuration it stops after clearing the resources, and the other settings
// keep their former values.
void ResMgrMachine::resdInit(const string& n) {
    dprintfx(D_FULLDEBUG, "Machine adapter list size is %d\n", (int)adapters().size());
    for (BvAdapter* a : adapters())
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().c_str(), n.c_str(), a->networkType().c_str(), a->isCurrent() ? 1 : 0);
    listing.clearResources();
    consumable_cpus = 0;
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* st = c ? c->machine(n) : nullptr;
    if (!c) return;
    // A fenced scheduler daemon is the configuration's (SCHEDD_FENCED of the machine).
    fenced = (st ? st->boolValue("SCHEDD_FENCED", false) : c->boolValue("SCHEDD_FENCED", false)) ? 1 : 0;
    // Words "Name(amount)": amounts are counts, megabytes for the memories; ConsumableCpus
    // may say ALL (the processors the execution daemon reports).
    std::vector<string> words = st ? st->listValue("MACHINE_RESOURCES") : c->listValue("MACHINE_RESOURCES");
    for (const string& word : words) {
        // For "ConsumableMemory(2048)" the bracket is at 16 and the length is 22, so the name is
        // the first 16 characters and the amount the 4 from position 17. A word starting with a
        // bracket has no name and is refused.
        int open = word.find('(');
        if (open <= 0 || word[word.length() - 1] != ')') {
            dprintfx(D_ALWAYS, "Machine %s: the resource \"%s\" is not of the form name(amount); ignored.\n",
                     n.c_str(), word.c_str());
            continue;
        }
        string name = word.substr(0, open);
        string amount = word.substr(open + 1, word.length() - open - 2);
        int flags = 0;
        long long v = 0;
        if (strcasecmp(name.c_str(), "ConsumableCpus") == 0 && strcasecmp(amount.c_str(), "ALL") == 0) {
            flags = BvResource::ALL_WORD;
            // This is only the processor count known so far; the ALL_WORD flag lets
            // adjustConsumables() replace it once the execution daemon has reported its own.
            v = get_cpus();
        } else if (!brev::parseInt(amount.str(), v) || v < 0) {
            dprintfx(D_ALWAYS, "Machine %s: the amount of resource %s is not a number; ignored.\n", n.c_str(),
                     name.c_str());
            continue;
        }
        // When a resource is named twice, the first word counts.
        if (listing.resources.getResource(name, 0)) continue;
        BvResource* r = new BvResource(name, v, flags | BvResource::CHANGED);
        r->get_ref("MachineListing");
        listing.resources.push_back(r);
        // The configured count is also kept apart from the resource, whose initial value
        // adjustConsumables() may change, so that later reports are still measured against the
        // configuration.
        if (strcasecmp(name.c_str(), "ConsumableCpus") == 0) consumable_cpus = (unsigned)v;
    }
    listing.rsetSupport = rsetSupportOf(c->on(st, "RSET_SUPPORT"));
    listing.region = st ? st->region() : string();
    listing.hasStartd = st ? (st->startdRunsHere() ? 1 : 0) : 1;
    listing.maxStarters = (int)c->machineInt(st, "MAX_STARTERS");
    listing.prestartedStarters = (int)c->machineInt(st, "PRESTARTED_STARTERS");
    // Words "name" or "name(count)", as the execution daemon reads them.
    configuredClasses.clear();
    for (const string& word : st ? st->listValue("CLASS") : c->listValue("CLASS")) {
        std::string w = word.str();
        int count = 1;
        size_t open = w.find('(');
        if (open != std::string::npos) {
            // "small(3)" gives 3 and a plain "small" gives 1. A negative count, or one that does
            // not start with a number, becomes 0. A class named again is dropped below, so its
            // first count stands.
            count = std::max(0, atoi(w.c_str() + open + 1));
            w.resize(open);
        }
        bool known = false;
        for (auto& k : configuredClasses) known = known || k.first == string(w);
        if (!w.empty() && !known) configuredClasses.emplace_back(string(w), count);
    }
}

// Replaces the listed classes with the reported ones, taking their counts from configuredClasses,
// so resdInit() must have run before. The names and counts are parallel lists and must grow
// together. With "small(3)" configured, the report "-small large" gives the names small and large
// with the counts 3 and 1: one leading minus is dropped, and an unconfigured class counts 1.
void ResMgrMachine::takeRunClasses(const string& reported) {
    listing.classNames.clear();
    listing.classCounts.clear();
    std::istringstream words(reported.str());
    std::string w;
    while (words >> w) {
        if (w[0] == '-') w.erase(0, 1);
        if (w.empty()) continue;
        int count = 1;
        for (auto& k : configuredClasses)
            if (k.first == string(w)) count = k.second;
        listing.classNames.push_back(string(w));
        listing.classCounts.push_back(count);
    }
}

// Works in two passes: the first collects step ids by machine name under each step's read lock,
// the second fills the machines' lists under their own locks. A step's lock and a machine's lock
// are thus not held together here, which leaves no lock order between them to keep.
void ResMgrMachine::listRunningSteps(JobMirror& mirror, const std::vector<ResMgrMachine*>& machines) {
    std::map<std::string, std::vector<string>> held;
    for (Step* s : mirror.allSteps()) {
        {
            // A job event may change the step's state and machines meanwhile.
            JobStepsReadLock g(s);
            if (s->isRunningLike())
                for (int i = 0; i < s->machineCount(); i++)
                    if (BvMachine* m = s->machineAt(i)) held[m->name().str()].push_back(s->id());
        }
        // The reference that came with the step list is given back only after the read lock's
        // scope has closed, as the step may go away with it.
        s->rel_ref(nullptr);
    }
    for (ResMgrMachine* r : machines) {
        WriteLock g(r->lock, "ResMgrMachine::listRunningSteps");
        SimpleVector<string>& list = r->step_list();
        // Cleared before the lookup, so that a machine with no running steps ends up with an empty
        // list instead of its previous one.
        list.clear();
        auto it = held.find(r->name().str());
        if (it == held.end()) continue;
        for (const string& id : it->second) list[list.count()] = id;
    }
}

// Fits the configured resource amounts to the reported hardware. The word ALL is resolved in any
// case; the other limits apply only where the cluster and this machine enforce resources, and then
// only to the resources named as enforced.
void ResMgrMachine::adjustConsumables() {
    static const char* kZ = "ZORG(startdInfo): ";
    BvCluster* c = BvConfig::this_cluster;
    BvResource* cpus = listing.resources.getResource(string("ConsumableCpus"), 0);
    auto reset = [](BvResource* r, long long v) {
        r->initial = v;
        r->flags |= BvResource::CHANGED | BvResource::FROM_STARTD;
    };
    // A memory amount is only ever lowered to what was reported.
    auto lower = [&](BvResource* r, long long reported, const char* message) {
        // With 8192 configured and 4096 reported the amount becomes 4096. A later report of 8192
        // does not raise it again; only resdInit() restores the configured amount.
        if (reported >= r->initial) return;
        dprintfx(D_FULLDEBUG, message, kZ, r->initial, reported);
        reset(r, reported);
    };
    // The report carried a processor count (the machine's record keeps 1 until then).
    if (startd_reported_cpus && cpus && (cpus->flags & BvResource::ALL_WORD)) {
        dprintfx(D_FULLDEBUG, "%sThe ALL reserved word was specified. Setting initial resource value for ConsumableCpus to %d.\n",
                 kZ, get_cpus());
        reset(cpus, get_cpus());
        consumable_cpus = (unsigned)get_cpus();
    }
    if (!c || !c->enforcesResources() || !c->machineEnforcesResources(c->machine(name()))) return;
    if (cpus && c->enforcesResource("ConsumableCpus")) {
        // Compared with the configured count, not the current amount, so processors can come back:
        // with 16 configured, a report of 8 gives 8 and a later report of 16 gives 16. A report of
        // 32 still gives 16.
        unsigned v = std::min(consumable_cpus, (unsigned)get_cpus());
        if (v != (unsigned)(cpus->initial & 0xffffffff)) {
            dprintfx(D_FULLDEBUG,
                     "%sConsumableCpus current value %d is different with the actual available value Startd reported. Resetting to %d.\n",
                     kZ, (int)cpus->initial, (int)v);
            reset(cpus, v);
        }
    }
    BvResource* mem = listing.resources.getResource(string("ConsumableMemory"), 0);
    if (mem && c->enforcesResource("ConsumableMemory")) {
        long long reported = get_real_memory();
        lower(mem, reported, "%sConsumableMemory initial value %lld is greater than Startd reported value. Resetting to %lld.\n");
    }
    BvResource* vmem = listing.resources.getResource(string("ConsumableVirtualMemory"), 0);
    if (vmem && c->enforcesResource("ConsumableVirtualMemory")) {
        long long limit = get_total_real_memory();
        if (get_swap_space() > 0) {
            // Swap space is divided by 1024 to match the megabytes of the memory amounts: 4096 of
            // real memory and 2097152 of swap give a limit of 4096 + 2048 = 6144.
            limit += get_swap_space() / 1024;
            dprintfx(D_FULLDEBUG, "%stotal real memory+large page(%lld) swap space(%lld) \n", kZ, get_total_real_memory(),
                     get_swap_space() / 1024);
        } else {
            dprintfx(D_FULLDEBUG, "%stotal real memory+large page(%lld)\n", kZ, get_total_real_memory());
        }
        dprintfx(D_FULLDEBUG, "%sConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n", kZ,
                 vmem->initial, limit);
        lower(vmem, limit, "%sConsumableVirtualMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n");
    }
    BvResource* lp = listing.resources.getResource(string("ConsumableLargePageMemory"), 0);
    if (lp && c->enforcesResource("ConsumableLargePageMemory")) {
        // Page size times page count is in bytes, and the shift by 20 turns it into megabytes: 64
        // pages of 16777216 bytes give 1024.
        long long limit = (long long)((unsigned long long)(get_large_page_size() * get_large_page_count()) >> 20);
        dprintfx(D_FULLDEBUG, "%sConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n", kZ,
                 lp->initial, limit);
        lower(lp, limit, "%sConsumableLargePageMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n");
    }
}

// Writes the listing part of a machine answer. It takes no lock itself and relies on the caller,
// as writeMachine() does, to hold the record's lock. For another type of machine it writes nothing
// and returns 1.
int ResMgrMachine::encodeListing(BvStream& s, Context* machine) {
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    if (!m) return 1;
    return m->listing.encode(s, m->time_stamp);
}

namespace {

// The adapter of a list that a reported adapter stands for: the same name and kind, not
// taken yet.
BvAdapter* knownAs(const std::vector<BvAdapter*>& known, std::vector<BvAdapter*>& taken, const BvAdapter& r) {
    // Recording each match in taken pairs a known adapter with at most one reported adapter, even
    // when several share name, interface and kind. It also shows the caller which known adapters
    // were not reported.
    for (BvAdapter* k : known)
        if (k->adapterName() == r.adapterName() && k->interfaceName() == r.interfaceName() && k->kind() == r.kind() &&
            std::find(taken.begin(), taken.end(), k) == taken.end()) {
            taken.push_back(k);
            return k;
        }
    return nullptr;
}

// A reported interface keeps the heartbeat state the region manager gave it; its connection
// state then follows from that state as it does on a heartbeat report.
void keepHeartbeat(BvAdapter* fresh, const BvAdapter* known) {
    fresh->setCurrent(true);
    // An adapter seen for the first time has no earlier heartbeat state, so it keeps the reported
    // one.
    if (!known) return;
    int hb = known->adapterHeartbeatStatusValue();
    if (hb == fresh->adapterHeartbeatStatusValue()) return;
    fresh->setAdapterHeartbeatStatusValue(hb);
    // With its region down, the adapter also keeps the connection state it had before the report.
    if (hb == HB_REGION_DOWN) fresh->setAdapterConnectionStateValue(known->adapterConnectionStateValue());
}

}  // namespace

// Merges a report into the adapter list without losing heartbeat states or adapters that went
// missing. Reported adapters are copied, so the caller keeps its own, and they come first in the
// new list, followed by known ones that were not reported.
void ResMgrMachine::receiveAdapters(const std::vector<BvAdapter*>& reported) {
    std::vector<BvAdapter*> known = adapters();
    std::vector<BvAdapter*> taken, list;
    for (BvAdapter* r : reported) {
        BvAdapter* k = knownAs(known, taken, *r);
        BvAdapter* fresh = new BvAdapter(*r);
        fresh->get_ref("BvMachine::setAdapters");
        keepHeartbeat(fresh, k);
        if (BvAdapterManager::isManager(*fresh)) {
            std::vector<BvAdapter*> kmembers = k ? k->members() : std::vector<BvAdapter*>();
            std::vector<BvAdapter*> mtaken;
            for (BvAdapter* m : fresh->members()) keepHeartbeat(m, knownAs(kmembers, mtaken, *m));
            // Members the list no longer names stay, not current.
            for (BvAdapter* km : kmembers) {
                if (std::find(mtaken.begin(), mtaken.end(), km) != mtaken.end()) continue;
                // A copy is added because the known member still belongs to the old manager
                // adapter, which this list replaces.
                BvAdapter* left = new BvAdapter(*km);
                left->get_ref("BvAdapter::members");
                left->setCurrent(false);
                fresh->addMember(left);
            }
            // Refreshed last, once the members have their final heartbeat states and the missing
            // ones are marked not current.
            BvAdapterManager(*fresh).refresh();
        }
        list.push_back(fresh);
    }
    for (BvAdapter* k : known) {
        if (std::find(taken.begin(), taken.end(), k) != taken.end()) continue;
        // The additional reference is taken before setAdapters() replaces the old list, so the
        // adapter outlives that list's hold on it.
        k->get_ref("BvMachine::setAdapters");
        list.push_back(k);  // not current: the caller marked it so
    }
    setAdapters(std::move(list));
}

// Takes one reported attribute into the record or the listing and returns 1, or returns 0 when it
// is null or not kept. The element is used up either way, so the caller must not touch it
// afterwards.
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
        BV_MACHINE_STARTD_MICROSEC_TIME, BV_MACHINE_MAX_STARTERS, BV_MACHINE_AVAILABLE_CPUS, BV_MACHINE_MCMS,
        BV_MACHINE_SMT_STATE, BV_MACHINE_RUN_CLASSES};
    if (!e) return 0;
    if (!kept.count(id)) {
        disposeElement(e);
        return 0;
    }
    // The execution daemon's figures the listings show.
    switch (id) {
    // Leaves the switch instead of returning: the count itself is still stored by insert() below,
    // and the mark tells adjustConsumables() that the processor count is a reported one.
    case BV_MACHINE_CPUS: startd_reported_cpus = 1; break;
    case BV_MACHINE_MAX_STARTERS: brev::wire::takeInt(e, listing.maxStarters); return 1;
    case BV_MACHINE_AVAILABLE_CPUS: brev::wire::takeString(e, listing.cpuBytes); return 1;
    case BV_MACHINE_MCMS: brev::wire::takeString(e, listing.mcmBytes); return 1;
    case BV_MACHINE_SMT_STATE: brev::wire::takeInt(e, listing.smt); return 1;
    case BV_MACHINE_RUN_CLASSES: {
        string v;
        e->to_string(v);
        disposeElement(e);
        takeRunClasses(v);
        return 1;
    }
    default: break;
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
    // Moves the machine to the group instance that matches its report: it stays where it is if the
    // record is alike, else joins a similar instance of the group, else founds a new one. Returns
    // 0 when the report is refused and 1 otherwise.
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
    // This reference keeps the new instance alive through the steps below; releasing it at the end
    // disposes of the instance if no group or machine took it up.
    fresh->get_ref(fn);
    bool stays = false;
    if (cur) {
        ReadLock g(cur->lock, fn);
        stays = cur->record.alike(fresh->record);
    }
    if (!stays) {
        // Searching for a similar instance and adding a new one happen under one hold of the lock.
        // Otherwise two machines with like reports could both find nothing and file two instances.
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
                // The name is generated before the instance is added, as the group looks instances
                // up by name when it deletes them.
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
