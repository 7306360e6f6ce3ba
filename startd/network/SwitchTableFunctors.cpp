/*
 * Registers the machine's adapters with the adapter service, fills the rows of a step's network
 * tables, and loads, enables and disables those tables on the adapters. configure has to run
 * first, since the later work picks from the adapter list it stores.
 * buildLocalPartialNetworkTables turns allocations into rows, and tableOf converts a table into
 * the form the service takes. For most operations the step hands a functor to
 * traverseSwitchTables, which calls it for matching pairs of table and adapter until it returns 0.
 * A single load picks one adapter itself and is judged by LoadSWT::failed.
 */
#include "startd/network/SwitchTableFunctors.h"

#include <mutex>

#include "config/BvAdapterConfig.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdStep.h"

namespace startd {

// ---------------------------------------------------------------------------------------------
// The machine's adapters

StartdNetworkManager::~StartdNetworkManager() {
    for (BvAdapter* a : adapters_) a->rel_ref("StartdNetworkManager");
}

// Replaces the adapter list as a whole; a null cluster leaves it empty. Registration with the
// service comes first and runs outside listLock_, which guards just the list.
void StartdNetworkManager::configure(BvCluster* c, const string& hostName, const std::string& fixtureDir) {
    std::vector<BvAdapter*> list;
    if (c) BvAdapterConfig::adaptersOf(c, hostName, list);
    service.setDirectory(fixtureDir);
    for (BvAdapter* a : list) {
        if (a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER)) {
            std::vector<std::string> members;
            for (BvAdapter* m : a->members()) {
                members.push_back(m->adapterName().c_str());
                service.addSwitch(m->adapterName().c_str(), m->networkId, m->adapterId, m->windowCount,
                                  m->interfaceAddress().c_str());
            }
            service.addAggregate(a->adapterName().c_str(), a->networkId, members);
        } else if (a->isKindOf(BV_TYPE_SWITCH_ADAPTER)) {
            service.addSwitch(a->adapterName().c_str(), a->networkId, a->adapterId, a->windowCount,
                              a->interfaceAddress().c_str());
        } else {
            service.addPlain(a->adapterName().c_str(), a->interfaceAddress().c_str());
        }
    }
    std::lock_guard<std::mutex> g(listLock_);
    for (BvAdapter* a : adapters_) a->rel_ref("StartdNetworkManager");
    adapters_ = std::move(list);
    for (BvAdapter* a : adapters_) {
        // The manager's reference is taken before the lookup's is dropped, so the count can't
        // reach zero in between. For the same reason the old list can be released first: an
        // adapter in both lists is still held by the lookup's reference.
        a->get_ref("StartdNetworkManager");
        a->rel_ref("BvAdapterConfig");
    }
}

std::vector<BvAdapter*> StartdNetworkManager::allAdapters() {
    std::lock_guard<std::mutex> g(listLock_);
    return adapters_;
}

std::vector<BvAdapter*> StartdNetworkManager::getSwitchAdapters() {
    std::lock_guard<std::mutex> g(listLock_);
    std::vector<BvAdapter*> out;
    for (BvAdapter* a : adapters_) {
        if (a->isKindOf(BV_TYPE_SWITCH_ADAPTER)) out.push_back(a);
        for (BvAdapter* m : a->members())
            if (m->isKindOf(BV_TYPE_SWITCH_ADAPTER)) out.push_back(m);
    }
    return out;
}

void StartdNetworkManager::clearPreemptedResources() {
    for (BvAdapter* a : allAdapters()) service.clearPreemptedResources(a->adapterName().c_str());
}

switchadapter::Table StartdNetworkManager::tableOf(BvSwitchTable* t) {
    switchadapter::Table out;
    out.stepId = t->stepId.c_str();
    out.label = t->label().c_str();
    out.protocol = t->protocol.c_str();
    out.networkId = t->networkId;
    // Of each row just c6 and c7 go to the service; buildLocalPartialNetworkTables fills them from
    // u.a[3] and u.a[4].
    for (const BvSwitchTable::Row& r : t->rows()) out.adapterWindows.push_back({r.c6, r.c7});
    return out;
}

// A backward search from position 0 can match only at the start: "eth0" passes for "eth", "veth0"
// doesn't.
bool nameBegins(const string& name, const char* prefix) { return std::string(name.c_str()).rfind(prefix, 0) == 0; }

bool sameMachine(const string& a, const string& b) {
    Machine* m = Machine::get_machine(a);
    return m ? m->nameCompare(b) == 0 : a == b;
}

namespace {
// The adapter that serves a request of the usage's selector (null: none).
BvAdapter* adapterFor(const std::vector<BvAdapter*>& all, int selector, unsigned long long networkId) {
    for (BvAdapter* a : all) {
        // ETHERNET and MULTILINK go by name prefix among the adapters that aren't switch adapters.
        // Other selectors need an aggregate on the same network, so a lone switch adapter is not
        // picked here. The first match in list order wins.
        if (selector == BvSwitchTable::ETHERNET || selector == BvSwitchTable::MULTILINK) {
            if (!a->isKindOf(BV_TYPE_SWITCH_ADAPTER) &&
                nameBegins(a->adapterName(), selector == BvSwitchTable::ETHERNET ? "eth" : "ml"))
                return a;
        } else if (a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER) && a->networkId == networkId) {
            return a;
        }
    }
    return nullptr;
}
}  // namespace

// Adds one row to each table for each task instance that runs here, each with an allocation of its
// own: 3 local instances and 2 tables give 6 allocations and 3 rows per table. A request without a
// fitting adapter is passed over and the result can still be true. The first refused allocation
// returns false, and the rows appended before it stay in the tables.
bool StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep* step, BvNetworkUsage& usage,
                                                          std::vector<BvSwitchTable*>& tables) {
    static const char* fn =
        "Boolean StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep*, BvNetworkUsage*, "
        "std::vector<BvSwitchTable*>&)";
    std::vector<BvAdapter*> all = allAdapters();
    const string& here = BvConfig::localHostName();
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = step->nodes().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* task = n->tasks().next(tc)) {
            if (task->type == Task::TASK_MASTER) continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            while (TaskInstance* ti = task->instances().next(ic)) {
                // An instance without a machine name counts as local.
                if (!ti->machineName.empty() && !sameMachine(ti->machineName, here)) continue;
                for (BvSwitchTable* t : tables) {
                    switchadapter::Request req;
                    req.protocol = usage.name.c_str();
                    req.usageValue = usage.reserved;
                    req.reserved = 0;
                    req.ip = usage.commMode != 0 ? 1 : 0;
                    req.networkId = (unsigned long long)usage.networkId;
                    req.taskId = ti->taskId;
                    BvAdapter* a = adapterFor(all, usage.adapterCode, req.networkId);
                    if (!a) continue;
                    dprintfx(D_FULLDEBUG, "\n%s: The Network req info protocol %s network %llu task %d.\n", fn,
                             req.protocol.c_str(), req.networkId, req.taskId);
                    switchadapter::Usage u;
                    if (!service.allocateResources(a->adapterName().c_str(), req, u)) return false;
                    BvSwitchTable::Row r;
                    r.taskId = ti->taskId;
                    r.c2 = u.a[6];
                    r.c3 = u.a[0];
                    r.c4 = u.a[1];
                    r.c5 = u.b;
                    r.c6 = u.a[3];
                    r.c7 = u.a[4];
                    r.c8 = u.a[5];
                    r.c9 = string(u.s.c_str());
                    r.c10 = string(u.address.c_str());
                    r.c11 = u.a[2];
                    t->appendRow(r);
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The operations

namespace {
const char* nameOf(BvAdapter* a) { return a->adapterName().c_str(); }
}  // namespace

// When all tables are required, a nonzero rc is a failure. Otherwise it counts only while some
// protocol has no loaded table: with succeeded {1, 0} and rc 5 the load failed, with {1, 1} it
// didn't.
bool LoadSWT::failed() const {
    if (allTablesRequired == 1) return rc != 0;
    for (int ok : succeeded)
        if (!ok) return rc != 0;
    return false;
}

// protocols and succeeded run in parallel, one slot per protocol. A slot goes to 1 with its first
// loaded table and a later failure doesn't reset it. The result is 0, which ends a traversal, only
// when a load failed and the adapter requires all tables.
int LoadSWT::operator()(BvAdapter* a, Step* s, BvSwitchTable* t) {
    (void)s;
    size_t k = 0;
    std::string proto = t->protocol.c_str();
    while (k < protocols.size() && protocols[k] != proto) ++k;
    if (k == protocols.size()) {
        protocols.push_back(proto);
        succeeded.push_back(0);
    }
    rc = net->service.loadSwitchTable(nameOf(a), StartdNetworkManager::tableOf(t), error);
    if (rc == 0) {
        succeeded[k] = 1;
        return 1;
    }
    allTablesRequired = net->service.allSwitchTablesRequired(nameOf(a));
    return allTablesRequired != 1;
}

// Runs the service method held in op_. Returning 1 even on failure keeps a traversal going, so rc
// ends up as the result of the last call.
int ServiceSWT::operator()(BvAdapter* a, Step*, BvSwitchTable* t) {
    rc = (net->service.*op_)(nameOf(a), StartdNetworkManager::tableOf(t), error);
    return 1;
}
// A refusal is counted and the remaining adapters are still tried; enableWindows returns that
// count.
int EnableSWT::operator()(BvAdapter* a, Step* s, BvSwitchTable* t) {
    rc = net->service.actSwitchTable(nameOf(a), StartdNetworkManager::tableOf(t), switchadapter::ENABLE);
    if (rc != 0) {
        ++failures;
        dprintfx(D_ALWAYS, "%s enable FAILED for %s on adapter %s.\n", label.c_str(), s->id().c_str(), nameOf(a));
    }
    return 1;
}
int DisableSWT::operator()(BvAdapter* a, Step* s, BvSwitchTable* t) {
    rc = net->service.actSwitchTable(nameOf(a), StartdNetworkManager::tableOf(t), switchadapter::DISABLE);
    if (rc == 0) return 1;
    dprintfx(D_ALWAYS, "%s disable FAILED for %s on adapter %s.\n", label.c_str(), s->id().c_str(), nameOf(a));
    return 0;
}
int CheckForDisableSWT::operator()(BvAdapter* a, Step* s, BvSwitchTable* t) {
    rc = net->service.actSwitchTable(nameOf(a), StartdNetworkManager::tableOf(t), switchadapter::CHECK_FOR_DISABLE);
    if (rc == 0) return 1;
    dprintfx(D_ALWAYS, "%s check for disable FAILED for %s on adapter %s.\n", label.c_str(), s->id().c_str(), nameOf(a));
    return 0;
}

}  // namespace startd

// ---------------------------------------------------------------------------------------------
// The step's side

using namespace startd;

namespace {
bool servesTable(BvAdapter* a, BvSwitchTable* t) { return a->networkId == t->networkId && t->hasAdapterId(a->adapterId); }
}  // namespace

// Returns the adapter at which the functor returned 0, or null when it ran to the end or there is
// no network service. It also sets f.net, which the functors need for their calls.
BvAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor& f) {
    static const char* fn = "BvAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor&)";
    if (!services_ || !svc().network) return nullptr;
    StartdNetworkManager& net = *svc().network;
    f.net = &net;
    for (int i = 0; i < localTables.size(); ++i) {
        BvSwitchTable* t = localTables.getSwitchTable(i);
        if (!t) break;
        if (t->family == BvSwitchTable::ETHERNET || t->family == BvSwitchTable::MULTILINK) {
            const char* prefix = t->family == BvSwitchTable::ETHERNET ? "eth" : "ml";
            for (BvAdapter* a : net.allAdapters()) {
                if (a->isKindOf(BV_TYPE_SWITCH_ADAPTER) || !nameBegins(a->adapterName(), prefix)) continue;
                dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", fn, t->stepId.c_str(), f.label.c_str(),
                         a->adapterName().c_str());
                if (f(a, this, t) == 0) return a;
            }
            continue;
        }
        // Held exclusively for one switch table and released before the next, which keeps out
        // loadSwitchTable, as that takes it shared. A functor must not lock net.managed itself.
        // Ethernet and multilink tables are handled without it.
        std::unique_lock<std::shared_mutex> g(net.managed);
        for (BvAdapter* a : net.getSwitchAdapters()) {
            if (!servesTable(a, t)) continue;
            dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", fn, t->stepId.c_str(), f.label.c_str(),
                     a->adapterName().c_str());
            if (f(a, this, t) == 0) return a;
        }
    }
    return nullptr;
}

// One load: the decision, the failure (reason 10) or the table marked loaded.
BvAdapter* StartdStep::finishLoad(LoadSWT& load, BvAdapter* a, BvSwitchTable* table) {
    table->isLoaded(true);
    localTables.markLoaded(table);
    // load was made for this one table and so has a single protocol slot: rc 5 leaves succeeded at
    // {0}, and failed() is true whether or not all tables are required.
    if (!load.failed()) return a;
    dprintfx(D_ALWAYS, "Load switch table failed for step %s, reason %s.\n", stepId().c_str(), load.error.c_str());
    // The refused step's ready status must not go out when its other tables are loaded.
    networkLoadFailed = 1;
    rejectJob(10, load.error);
    return nullptr;
}

BvAdapter* StartdStep::loadPlainSwitchTable(BvSwitchTable* table, const char* prefix, const char* fn) {
    LoadSWT load(std::string(fn) + ": Load Switch Table");
    load.net = svc().network;
    for (BvAdapter* a : svc().network->allAdapters()) {
        if (a->isKindOf(BV_TYPE_SWITCH_ADAPTER) || !nameBegins(a->adapterName(), prefix)) continue;
        dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", fn, stepId().c_str(), load.label.c_str(),
                 a->adapterName().c_str());
        // The return value isn't needed, since finishLoad reads the outcome from load. Just the
        // first adapter with the prefix is tried.
        load(a, this, table);
        return finishLoad(load, a, table);
    }
    return nullptr;
}

BvAdapter* StartdStep::loadEnSwitchTable(BvSwitchTable* t) {
    return loadPlainSwitchTable(t, "eth", "BvAdapter* StartdStep::loadEnSwitchTable(BvSwitchTable*)");
}

BvAdapter* StartdStep::loadMLSwitchTable(BvSwitchTable* t) {
    return loadPlainSwitchTable(t, "ml", "BvAdapter* StartdStep::loadMLSwitchTable(BvSwitchTable*)");
}

// Null can mean that no adapter fits the table, which rejects nothing, or that the load failed and
// finishLoad rejected the job.
BvAdapter* StartdStep::loadSwitchTable(BvSwitchTable* table) {
    static const char* fn = "BvAdapter* StartdStep::loadSwitchTable(BvSwitchTable*)";
    if (!services_ || !svc().network) return nullptr;
    BvSwitchTable* own = localTables.getMatchedTable(table);
    // The step's own matching table decides the family when there is one; the table passed in is
    // the fallback.
    int family = own ? own->family : table->family;
    if (family == BvSwitchTable::ETHERNET) return loadEnSwitchTable(table);
    if (family == BvSwitchTable::MULTILINK) return loadMLSwitchTable(table);
    LoadSWT load(std::string(fn) + ": Load Switch Table");
    StartdNetworkManager& net = *svc().network;
    load.net = &net;
    BvAdapter* chosen = nullptr;
    {
        // Shared, so loads can run side by side but not while a traversal works on a switch table.
        // The block ends before finishLoad, which keeps rejectJob out of the lock.
        std::shared_lock<std::shared_mutex> g(net.managed);
        for (BvAdapter* a : net.getSwitchAdapters())
            if (servesTable(a, table)) {
                chosen = a;
                break;
            }
        if (!chosen) return nullptr;
        dprintfx(D_FULLDEBUG, "%s %s invoking %s on adapter %s.\n", fn, stepId().c_str(), load.label.c_str(),
                 chosen->adapterName().c_str());
        load(chosen, this, table);
    }
    return finishLoad(load, chosen, table);
}

// Remembers the type once a table finds its switch adapter. Without a match it stays -1 and the
// next call searches again. The network service must exist; disableWindows and enableWindows test
// that first.
int StartdStep::adapterType() {
    static const char* fn = "int StartdStep::adapterType()";
    if (_adapter_type != -1) {
        dprintfx(D_CONSUMABLE, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
        return _adapter_type;
    }
    dprintfx(D_CONSUMABLE, "%s: Determining _adapter_type.\n", fn);
    std::vector<BvAdapter*> switches = svc().network->getSwitchAdapters();
    for (int i = 0; i < localTables.size(); ++i) {
        BvSwitchTable* t = localTables.getSwitchTable(i);
        if (!t) break;
        for (BvAdapter* a : switches)
            if (servesTable(a, t)) {
                // The loops go on after a match, so typeAdapter_ ends up as the last fitting
                // adapter of the last table that has one.
                _adapter_type = svc().network->adapterTypeCode;
                typeAdapter_ = a;
            }
    }
    dprintfx(D_CONSUMABLE, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
    return _adapter_type;
}

// Returns the result of the check, not of the disable. For type 32 just the first table is sent,
// to typeAdapter_.
int StartdStep::disableWindows(const char* label) {
    if (!services_ || !svc().network) return 0;
    StartdNetworkManager& net = *svc().network;
    if (adapterType() == 32 && typeAdapter_) {
        BvSwitchTable* t = localTables.getSwitchTable(0);
        if (!t) return 0;
        switchadapter::Table table = StartdNetworkManager::tableOf(t);
        std::string name(typeAdapter_->adapterName().c_str());
        net.service.actSwitchTable(name, table, switchadapter::DISABLE);
        return net.service.actSwitchTable(name, table, switchadapter::CHECK_FOR_DISABLE);
    }
    // Two passes, so that the disabling is through before the first check. A check that fails ends
    // its pass, and its rc is what the caller gets.
    DisableSWT disable(label);
    CheckForDisableSWT check(label);
    traverseSwitchTables(disable);
    traverseSwitchTables(check);
    return check.rc;
}

// Zero means no failure on both paths, but other values differ: type 32 returns the service's
// code, the traversal the number of refusals, so 2 there means two failed calls.
int StartdStep::enableWindows(const char* label) {
    if (!services_ || !svc().network) return 0;
    StartdNetworkManager& net = *svc().network;
    if (adapterType() == 32 && typeAdapter_) {
        BvSwitchTable* t = localTables.getSwitchTable(0);
        return t ? net.service.actSwitchTable(typeAdapter_->adapterName().c_str(), StartdNetworkManager::tableOf(t),
                                              switchadapter::ENABLE)
                 : 0;
    }
    EnableSWT enable(label);
    traverseSwitchTables(enable);
    return enable.failures;
}
