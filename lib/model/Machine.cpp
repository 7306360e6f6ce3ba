/*
 * Keeps the process's shared machine records and what each machine reports about itself. Lookups
 * go through a registry of pointers guarded by one lock, with an index by lowered name beside it;
 * get_machine makes and registers a missing record, adopt registers one made elsewhere, and the
 * registry's own reference lasts until clear_registry. A record's addresses are resolved on first
 * request and cached under its own lock until init resets them. Setters that compare old and new
 * values mark a change bit, which changedIds turns back into field identifiers. The field tables
 * route the values to and from the wire.
 */
#include "model/Machine.h"
#include "model/MachineGroup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <unordered_map>

#include "core/Log.h"
#include "model/BvAdapter.h"
#include "model/MachineName.h"
#include "wire/ModelWire.h"

using namespace brev::wire;

// Makes the records that get_machine registers; while it is null, createNew makes a BvMachine.
Machine* (*Machine::_allocFcn)() = nullptr;
// Tells whether a name is a configured machine and can fill in its addresses; while it is null, no
// machine counts as configured.
bool (*Machine::_configuredFcn)(const string&, std::vector<in_addr>*) = nullptr;

namespace {
// The registry lives as long as the process (also through static destruction, when other
// threads may still look machines up).
std::mutex& registryLock() {
    // Allocated and never deleted, so no static destructor ends the mutex while another thread
    // still uses it.
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Machine*>& registry() {
    static auto* r = new std::vector<Machine*>;
    return *r;
}
// An index of the registry by lowered name, so that a lookup among many machines compares
// only the names that can match (brev::machineNameCompare: the same name ignoring case, or a
// short name that is the other's first label). The earliest registered match wins, as in the
// registry's order. Caller holds registryLock.
struct RegistryIndex {
    // byName has the full lowered name as key, byFirstLabel the part before the first dot, and
    // shortByName holds only the records registered without a dot.
    std::unordered_map<std::string, std::vector<Machine*>> byName, byFirstLabel, shortByName;
    // Position in the registry at registration; the lower number wins when several records match.
    std::unordered_map<Machine*, size_t> order;
};
RegistryIndex& registryIndex() {
    static auto* i = new RegistryIndex;
    return *i;
}
// The cast to unsigned char is needed because tolower is undefined for negative char values. Null
// becomes the empty string.
std::string lowered(const char* s) {
    std::string t(s ? s : "");
    for (char& c : t) c = (char)tolower((unsigned char)c);
    return t;
}
// Returns the match without adding a reference, or null. The index only narrows the candidates;
// nameCompare decides, so an entry filed under a name the record no longer has is not returned by
// mistake.
Machine* lookupLocked(const char* host) {
    RegistryIndex& ix = registryIndex();
    std::string h = lowered(host);
    size_t dot = h.find('.');
    std::vector<const std::vector<Machine*>*> lists;
    auto add = [&](std::unordered_map<std::string, std::vector<Machine*>>& map, const std::string& key) {
        auto it = map.find(key);
        if (it != map.end()) lists.push_back(&it->second);
    };
    if (dot == std::string::npos) {
        // A short name matches itself and any full name that starts with it: "node1" finds both
        // "node1" and "node1.site.org", since both are filed under the first label "node1".
        add(ix.byFirstLabel, h);
    } else {
        // A full name matches the same full name or a record registered short: "node1.site.org"
        // finds "node1.site.org" and "node1", but not "node1.other.org".
        add(ix.byName, h);
        add(ix.shortByName, h.substr(0, dot));
    }
    Machine* best = nullptr;
    // Up to two lists are searched, so the first hit is not necessarily the earliest registered
    // one; the order numbers settle it across both.
    for (const auto* l : lists)
        for (Machine* m : *l)
            if ((!best || ix.order[m] < ix.order[best]) && m->nameCompare(host) == 0) best = m;
    if (best) return best;
    // A record whose name changed since it was registered is found the long way.
    for (Machine* m : registry())
        if (m->nameCompare(host) == 0) return m;
    return nullptr;
}
// Caller holds registryLock and has found no match for the name. The registry and its index must
// grow together, and the reference taken here is the one clear_registry gives back.
void registerLocked(Machine* m) {
    m->get_ref("Machine registry");
    RegistryIndex& ix = registryIndex();
    std::string n = lowered(m->name().c_str());
    size_t dot = n.find('.');
    // The size before push_back is the record's own position: the first record gets 0, the next 1.
    ix.order[m] = registry().size();
    ix.byName[n].push_back(m);
    // Without a dot, substr takes the whole name, so "node1" is filed under "node1" in all three
    // maps; "node1.site.org" goes under its full name and under "node1", but not into shortByName.
    ix.byFirstLabel[n.substr(0, dot)].push_back(m);
    if (dot == std::string::npos) ix.shortByName[n].push_back(m);
    registry().push_back(m);
}
// Asks only for IPv4 addresses, as get_host_entry does, so a host that has none counts as unknown.
bool resolves(const char* host) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
    freeaddrinfo(res);
    return true;
}
bool configured(const string& name, std::vector<in_addr>* addresses = nullptr) {
    return Machine::_configuredFcn && Machine::_configuredFcn(name, addresses);
}
}  // namespace

Machine::Machine() : _protocolLock(1, 0, "protocol lock") { brev::registerModelTypes(); }

Machine::Machine(const string& name) : Machine() { _name = name; }

Machine::~Machine() = default;

// Forgets the resolved addresses so that the next request looks up the new name. Addresses added
// by add_aux_in_addr stay.
int Machine::init(const string& name) {
    _name = name;
    std::lock_guard<std::mutex> g(_addrLock);
    _resolved = false;
    _addrs.clear();
    return 1;
}

// The count change is logged only when both the refcount and the machine debug flags are set.
int Machine::get_ref(const char* label) {
    string who = _name;
    int n = ++refCount_;
    if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE))
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", who.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int Machine::rel_ref(const char* label) {
    // Copied before the count drops: at zero the record is deleted, and the log line below still
    // needs the name. For the same reason nothing after the delete may touch a member.
    string who = _name;
    int n = --refCount_;
    // More releases than references end the process here instead of deleting the record twice.
    if (n < 0) abort();
    if (n == 0) delete this;
    if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE))
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", who.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int Machine::nameCompare(const string& other) const {
    return brev::machineNameCompare(_name.str(), other.str());
}

// Returns 0 for a match, as the other overload does; null is compared as an empty name.
int Machine::nameCompare(const char* other) const {
    return brev::machineNameCompare(_name.str(), other ? std::string(other) : std::string());
}

// Returns the number of resolved and added addresses together. The lock is held during the lookup,
// so other callers wait for the one result instead of resolving the name again.
int Machine::get_host_entry() {
    std::lock_guard<std::mutex> g(_addrLock);
    if (!_resolved) {
        // Set before the lookup, so a failed one is remembered too: the count stays without
        // resolved addresses until init clears the flag.
        _resolved = true;
        _addrs.clear();
        // A configured machine has its configured addresses; any other its name's.
        if (!configured(_name, &_addrs) && !_name.empty()) {
            struct addrinfo hints {};
            hints.ai_family = AF_INET;
            struct addrinfo* res = nullptr;
            if (getaddrinfo(_name.c_str(), nullptr, &hints, &res) == 0) {
                for (struct addrinfo* p = res; p; p = p->ai_next) {
                    // The cast holds because the hints ask for AF_INET only.
                    in_addr a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
                    bool dup = false;
                    // With no socket type in the hints, getaddrinfo may list one address several
                    // times, once for each type; each is kept once.
                    for (const in_addr& b : _addrs) dup = dup || b.s_addr == a.s_addr;
                    if (!dup) _addrs.push_back(a);
                }
                freeaddrinfo(res);
            }
        }
    }
    return static_cast<int>(_addrs.size() + _auxAddrs.size());
}

// Returns a copy, which the caller can walk without the lock. get_host_entry takes _addrLock
// itself and the mutex is not recursive, so it has to run before the lock is taken here.
std::vector<in_addr> Machine::addresses() {
    get_host_entry();
    std::lock_guard<std::mutex> g(_addrLock);
    std::vector<in_addr> v = _addrs;
    v.insert(v.end(), _auxAddrs.begin(), _auxAddrs.end());
    return v;
}

// May resolve the machine's name first, and so may block.
bool Machine::hasAddress(const in_addr& a) {
    for (const in_addr& b : addresses())
        if (a.s_addr == b.s_addr) return true;
    return false;
}

int Machine::getLastKnownVersion() {
    const char* fn = __PRETTY_FUNCTION__;
    brev::lockRead(_protocolLock, fn, "protocol lock");
    int v = _lastKnownVersion;
    brev::unlock(_protocolLock, fn, "protocol lock");
    return v;
}

void Machine::setLastKnownVersion(int version) {
    const char* fn = __PRETTY_FUNCTION__;
    brev::lockWrite(_protocolLock, fn, "protocol lock");
    _lastKnownVersion = version;
    brev::unlock(_protocolLock, fn, "protocol lock");
}

// Makes a configured machine fetch its addresses again on the next request. Returns 0 and changes
// nothing for one that is not configured.
int Machine::reInit() {
    if (!configured(_name)) return 0;
    init(_name);
    return 1;
}

// ---- registry ----

Machine* Machine::createNew() { return _allocFcn ? _allocFcn() : new BvMachine(); }

// Returns the registered record for a host, making it when the host is configured or resolves;
// null for an empty name or an unknown host. No reference is added for the caller, so the pointer
// relies on the registry's reference.
Machine* Machine::get_machine(const char* host) {
    if (!host || !*host) return nullptr;
    {
        // The scope ends before the name is resolved: a slow lookup would otherwise hold up every
        // other registry user.
        std::lock_guard<std::mutex> g(registryLock());
        if (Machine* m = lookupLocked(host)) return m;
    }
    // Resolving may take a while: not under the lock.
    if (!configured(string(host)) && !resolves(host)) return nullptr;
    Machine* made = createNew();
    if (!made) return nullptr;
    made->init(string(host));
    std::lock_guard<std::mutex> g(registryLock());
    // Another thread may have registered the same host while the lock was free. Its record then
    // wins and the new one, which nobody else has seen, is deleted; without this second look the
    // host would get two records.
    if (Machine* m = lookupLocked(host)) {
        delete made;
        return m;
    }
    registerLocked(made);
    return made;
}

// Unlike get_machine, it makes no record for a host that merely resolves; it returns null for one.
// With takeRef set, the caller gets a reference and has to release it.
Machine* Machine::find_machine(const char* host, int takeRef) {
    if (!host || !*host) return nullptr;
    Machine* m = nullptr;
    {
        std::lock_guard<std::mutex> g(registryLock());
        m = lookupLocked(host);
    }
    // A configured machine has a record even before anything was heard from it.
    if (!m && configured(string(host))) m = get_machine(host);
    if (m && takeRef) m->get_ref("find_machine");
    return m;
}

// Works on a copy of the registry, because hasAddress may resolve names and must not do so under
// the registry lock. When several machines have the address, the first by name is returned,
// without a reference.
Machine* Machine::find_machine(const in_addr& a) {
    std::vector<Machine*> all = all_machines();
    for (Machine* m : all)
        if (m->hasAddress(a)) return m;
    return nullptr;
}

// Registers a record made elsewhere, unless its name already matches a registered one. The caller
// must go on with the returned pointer: when it differs from `m`, `m` was not registered and
// remains the caller's to release. Null or a nameless record comes back unregistered.
Machine* Machine::adopt(Machine* m) {
    if (!m || m->name().empty()) return m;
    std::lock_guard<std::mutex> g(registryLock());
    if (Machine* known = lookupLocked(m->name().c_str())) return known;
    registerLocked(m);
    return m;
}

// Adds an address beyond those the name resolves to. The host's record is made if needed; 0 means
// no address was given or the host is unknown. Adding the same address twice returns 1 and keeps
// one entry.
int Machine::add_aux_in_addr(const char* host, const in_addr* a) {
    if (!a) return 0;
    Machine* m = get_machine(host);
    if (!m) return 0;
    std::lock_guard<std::mutex> g(m->_addrLock);
    for (const in_addr& b : m->_auxAddrs)
        if (b.s_addr == a->s_addr) return 1;
    m->_auxAddrs.push_back(*a);
    return 1;
}

// Takes the address away from every machine that was given it; resolved addresses are not touched.
// True if at least one machine had it.
bool Machine::remove_aux_in_addr(const in_addr& a) {
    bool removed = false;
    for (Machine* m : all_machines()) {
        std::lock_guard<std::mutex> g(m->_addrLock);
        auto& v = m->_auxAddrs;
        auto it = std::remove_if(v.begin(), v.end(), [&](const in_addr& b) { return b.s_addr == a.s_addr; });
        if (it != v.end()) {
            v.erase(it, v.end());
            removed = true;
        }
    }
    return removed;
}

// Gives a snapshot sorted by name, so its order differs from the order of registration that
// lookups go by. The pointers carry no references.
std::vector<Machine*> Machine::all_machines() {
    std::lock_guard<std::mutex> g(registryLock());
    std::vector<Machine*> v = registry();
    std::sort(v.begin(), v.end(), [](Machine* a, Machine* b) { return a->name().str() < b->name().str(); });
    return v;
}

// Records that others still hold live on, but lookups no longer find them.
void Machine::clear_registry() {
    std::vector<Machine*> v;
    {
        std::lock_guard<std::mutex> g(registryLock());
        v.swap(registry());
        // The index holds the same pointers, so it is emptied under the same lock; a lookup would
        // otherwise reach deleted records.
        registryIndex() = RegistryIndex();
    }
    // Released outside the lock, since the last reference runs the record's destructor.
    for (Machine* m : v) m->rel_ref("Machine registry");
}

// A key that is not a string matches nothing; a short name matches a full one here too.
int Machine::matches(Element* key) {
    if (!key || key->type() != BV_STRING) return 0;
    string n;
    return nameCompare(key->to_string(n)) == 0 ? 1 : 0;
}

// Returns a shared record, not necessarily a new one. Null when the key is not a string, the host
// is unknown, or the record is some other kind of Machine.
BvMachine* BvMachine::allocate(Element* key) {
    if (!key || key->type() != BV_STRING) return nullptr;
    string n;
    return dynamic_cast<BvMachine*>(Machine::get_machine(key->to_string(n)));
}

// Same lookup as allocate, but the caller gets a reference to release.
BvMachine* BvMachine::locate(Element* key) {
    BvMachine* m = allocate(key);
    if (m) m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

// ---- Machine routing: the name and the protocol version ----

const brev::FieldTable<Machine>& Machine::fields() {
    using F = brev::Field<Machine>;
    static const brev::FieldTable<Machine> table{
        F::custom(BV_MACHINE_NAME,
                  {.get = [](Machine& m, BV_Specification) { return Element::allocate_string(m._name); },
                   .set = [](Machine& m, BV_Specification, Element* e) {
                       string n;
                       // Goes through init rather than a plain assignment, so addresses cached for
                       // the old name are dropped as well.
                       if (takeString(e, n)) m.init(n);
                       return 1;
                   }}),
        // What a record from the wire says of the machine's version is a hint only: the
        // version heard on a connection with the machine is not replaced by it.
        F::custom(BV_MACHINE_VERSION,
                  {.get = [](Machine& m, BV_Specification) { return Element::allocate_int(m.getLastKnownVersion()); },
                   .set = [](Machine& m, BV_Specification, Element* e) {
                       int v = 0;
                       // With no version known (0), a 5 from the wire is stored; a later 7 from
                       // the wire is ignored, because 5 is already there.
                       if (takeInt(e, v) && v > 0 && m.getLastKnownVersion() == 0) m.setLastKnownVersion(v);
                       return 1;
                   }}),
    };
    return table;
}

// ---- BvMachine ----

BvMachine::BvMachine() : _changeBits(MACHINE_CHANGE_BITS), _stepList(0, 5), _reservationList(0, 5) {}

BvMachine::BvMachine(const string& name) : BvMachine() { _name = name; }

// Gives back what the record holds: its outbound queues, the group instance and the reference on
// each adapter.
BvMachine::~BvMachine() {
    cancelTransactions();
    set_machine_group_instance(nullptr);
    setAdapters({});
}

BvMachineGroup* BvMachine::get_machine_group() { return BvMachineGroup::group_of_machine(name()); }

// The reference is taken under the lock, so a concurrent set cannot release the instance between
// reading the pointer and counting it. The caller releases it.
BvMachineGroupInstance* BvMachine::get_machine_group_instance() {
    std::lock_guard<std::mutex> g(_mgiLock);
    if (_mgi) _mgi->get_ref("BvMachine::get_machine_group_instance");
    return _mgi;
}

// Null clears the instance. The new reference is taken before the old one is released, so setting
// the same instance again cannot bring its count to zero.
void BvMachine::set_machine_group_instance(BvMachineGroupInstance* i) {
    BvMachineGroupInstance* old;
    {
        std::lock_guard<std::mutex> g(_mgiLock);
        if (i) i->get_ref("BvMachine");
        old = _mgi;
        _mgi = i;
    }
    // Released after the lock is gone, so that whatever the last release sets off does not run
    // under _mgiLock.
    if (old) old->rel_ref("BvMachine");
}

// Takes over the caller's reference on each adapter and gives every one this machine's name. After
// the swap `list` holds the former adapters, whose references are then released; an empty list
// thus just drops them.
void BvMachine::setAdapters(std::vector<BvAdapter*> list) {
    for (BvAdapter* a : list)
        if (a) a->setMachineName(_name);
    _adapters.swap(list);
    for (BvAdapter* a : list)
        if (a) a->rel_ref("BvMachine::setAdapters");
}

// Replaces each aggregate adapter by its members: one plain adapter and an aggregate of two give
// three entries. Only one level is opened. The pointers are borrowed from this machine.
std::vector<BvAdapter*> BvMachine::interfaceAdapters() const {
    std::vector<BvAdapter*> v;
    for (BvAdapter* a : _adapters) {
        if (a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER)) v.insert(v.end(), a->members().begin(), a->members().end());
        else v.push_back(a);
    }
    return v;
}

// Identifiers count from just after _firstSpec: if that were 100, 101 would be bit 0 and 103 bit
// 2. Identifiers outside the bit range are ignored.
void BvMachine::setChangebit(int id) {
    int bit = id - _firstSpec - 1;
    if (bit >= 0 && bit < _changeBits.size()) _changeBits.set(bit);
}

bool BvMachine::isChanged(int id) const {
    int bit = id - _firstSpec - 1;
    return bit >= 0 && bit < _changeBits.size() && _changeBits.test(bit);
}

void BvMachine::clearChangebits() { _changeBits.clearAll(); }

// Turns bits back into identifiers, the reverse of setChangebit, in ascending order. The bits stay
// set until clearChangebits.
std::vector<int> BvMachine::changedIds() const {
    std::vector<int> v;
    for (int b = 0; b < _changeBits.size(); b++)
        if (_changeBits.test(b)) v.push_back(_firstSpec + 1 + b);
    return v;
}

// Setting the value already held marks nothing: with 500 stored, 500 leaves the bit alone, while
// 600 is stored and marks it. A mark set earlier stays even if the value later returns to what it
// was.
#define MARKING_SETTER(fn, type, member, id)            \
    void BvMachine::fn(type v) {                        \
        if (member == v) return;                        \
        member = v;                                     \
        setChangebit(id);                               \
    }

MARKING_SETTER(set_custom_metric, int, _customMetric, BV_MACHINE_CUSTOM_METRIC)
MARKING_SETTER(set_disk, long long, _disk, BV_MACHINE_DISK)
MARKING_SETTER(set_keyboard_idle, int, _keyboardIdle, BV_MACHINE_KEYBOARD_IDLE)
MARKING_SETTER(set_load_average, double, _loadAverage, BV_MACHINE_LOAD_AVERAGE)
MARKING_SETTER(set_tmp, long long, _tmp, BV_MACHINE_TMP)
MARKING_SETTER(set_master_node_exclusive, int, _masterNodeExclusive, BV_MACHINE_MASTER_NODE_EXCLUSIVE)
MARKING_SETTER(set_startd_configtime, int, _startdConfigtime, BV_MACHINE_STARTD_CONFIGTIME)
MARKING_SETTER(set_startd_running, int, _startdRunning, BV_MACHINE_STARTD_RUNNING)
MARKING_SETTER(set_startd_enteredstate, int, _startdEnteredstate, BV_MACHINE_STARTD_ENTEREDSTATE)
MARKING_SETTER(set_pages_paged_in, long long, _pagesPagedIn, BV_MACHINE_PAGES_PAGED_IN)
MARKING_SETTER(set_pages_paged_out, long long, _pagesPagedOut, BV_MACHINE_PAGES_PAGED_OUT)
MARKING_SETTER(set_pages_freed, long long, _pagesFreed, BV_MACHINE_PAGES_FREED)
MARKING_SETTER(set_pages_scanned, long long, _pagesScanned, BV_MACHINE_PAGES_SCANNED)
MARKING_SETTER(set_free_real_memory, long long, _freeRealMemory, BV_MACHINE_FREE_REAL_MEMORY)
MARKING_SETTER(set_large_page_free, long long, _largePageFree, BV_MACHINE_LARGE_PAGE_FREE)
MARKING_SETTER(set_startd_microsec_time, int, _startdMicrosecTime, BV_MACHINE_STARTD_MICROSEC_TIME)
#undef MARKING_SETTER

void BvMachine::set_architecture(const string& v) {
    if (strcmp(_architecture.c_str(), v.c_str()) == 0) return;
    _architecture = v;
    setChangebit(BV_MACHINE_ARCHITECTURE);
}

void BvMachine::set_opsys(const string& v) {
    if (strcmp(_opsys.c_str(), v.c_str()) == 0) return;
    _opsys = v;
    setChangebit(BV_MACHINE_OPSYS);
}

void BvMachine::set_startd_state(const string& v) {
    if (strcmp(_startdState.c_str(), v.c_str()) == 0) return;
    _startdState = v;
    setChangebit(BV_MACHINE_STARTD_STATE);
}

void BvMachine::set_hierarchical_level_delay(double v) {
    // Negative values become 0 too. A NaN has to go before the comparison below, since it never
    // equals itself and would mark a change on each call.
    if (!(v > 0.0)) v = 0.0;  // also a value that is not a number
    if (_hierarchicalLevelDelay == v) return;
    _hierarchicalLevelDelay = v;
    setChangebit(BV_MACHINE_HIERARCHICAL_LEVEL_DELAY);
}

// Replaces the whole list: null or an unsupported element leaves it empty, a single string makes a
// list of one. No change bit is set.
void BvMachine::set_feature_list(Element* e) {
    _featureList.clear();
    if (!e) return;
    if (auto* a = dynamic_cast<ArrayElement*>(e)) {
        string t;
        for (Element* i : a->items) _featureList.push_back(i->to_string(t));
    } else if (e->type() == BV_STRING) {
        string t;
        _featureList.push_back(e->to_string(t));
    }
}

void BvMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t v) {
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG | D_ACCOUNT, "%s: %s heartbeat state is set to  %d\n",
                 __PRETTY_FUNCTION__, _name.c_str(), (int)v);
    _heartbeat = v;
}

HeartbeatStatus_t BvMachine::machineHeartbeatStatusValue() {
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_ACCOUNT, "HB: %s: %s heartbeat state is %d\n",
                 __PRETTY_FUNCTION__, _name.c_str(), (int)_heartbeat);
    return _heartbeat;
}

namespace {
// Appends without clearing, which is what sets append_step_list apart from set_step_list. Null or
// an element that is neither an array nor a string adds nothing.
void addStrings(SimpleVector<string>& list, Element* e) {
    if (!e) return;
    if (auto* a = dynamic_cast<ArrayElement*>(e)) {
        string t;
        for (Element* i : a->items) list.insert(i->to_string(t));
    } else if (e->type() == BV_STRING) {
        string t;
        list.insert(e->to_string(t));
    }
}
}  // namespace

// Null empties the list, as the clearing comes first.
void BvMachine::set_step_list(Element* e) {
    _stepList.clear();
    addStrings(_stepList, e);
}

void BvMachine::append_step_list(Element* e) { addStrings(_stepList, e); }

void BvMachine::append_step(const string& name) { _stepList.insert(name); }

// ---- queues ----

void BvMachine::cancelTransactions() {
    // Declared outside the locked scope, so the queues are destroyed after _queueLock is released.
    // A second call finds nothing to cancel.
    std::unique_ptr<MachineOutbound> queues;
    {
        std::lock_guard<std::mutex> g(_queueLock);
        queues.swap(_outbound);
    }
}

// ---- BvMachine routing: every reported value ----

const brev::FieldTable<BvMachine>& BvMachine::fields() {
    using F = brev::Field<BvMachine>;
    static const brev::FieldTable<BvMachine> table{
        {BV_MACHINE_ARCHITECTURE, &BvMachine::_architecture},
        {BV_MACHINE_CPUS, &BvMachine::_cpus},
        {BV_MACHINE_CUSTOM_METRIC, &BvMachine::_customMetric},
        {BV_MACHINE_DISK, &BvMachine::_disk},
        {BV_MACHINE_FEATURES, &BvMachine::_featureList},
        {BV_MACHINE_KEYBOARD_IDLE, &BvMachine::_keyboardIdle},
        {BV_MACHINE_LOAD_AVERAGE, &BvMachine::_loadAverage},
        {BV_MACHINE_SPEED, &BvMachine::_machineSpeed},
        {BV_MACHINE_TMP, &BvMachine::_tmp},
        {BV_MACHINE_MASTER_NODE_EXCLUSIVE, &BvMachine::_masterNodeExclusive},
        {BV_MACHINE_OPSYS, &BvMachine::_opsys},
        {BV_MACHINE_REAL_MEMORY, &BvMachine::_realMemory},
        {BV_MACHINE_STARTD_CONFIGTIME, &BvMachine::_startdConfigtime},
        {BV_MACHINE_STARTD_RUNNING, &BvMachine::_startdRunning},
        {BV_MACHINE_STARTD_ENTEREDSTATE, &BvMachine::_startdEnteredstate},
        {BV_MACHINE_STARTD_STATE, &BvMachine::_startdState},
        {BV_MACHINE_SUBNET, &BvMachine::_subnet},
        {BV_MACHINE_SWAP_SPACE, &BvMachine::_swapSpace},
        F::custom(BV_MACHINE_STEP_LIST,
                  {.get = [](BvMachine& m, BV_Specification) {
                       std::vector<string> v;
                       for (int i = 0; i < m._stepList.count(); i++) v.push_back(m._stepList[i]);
                       return strings(v);
                   },
                   .set = [](BvMachine& m, BV_Specification, Element* e) {
                       std::vector<string> v;
                       if (takeStrings(e, v)) {
                           // Cleared only when the strings could be taken; an unsuitable element
                           // leaves the old list in place.
                           m._stepList.clear();
                           for (const string& n : v) m._stepList.insert(n);
                       }
                       return 1;
                   }}),
        {BV_MACHINE_POOL_LIST, &BvMachine::_poolList},
        {BV_MACHINE_PAGES_PAGED_IN, &BvMachine::_pagesPagedIn},
        {BV_MACHINE_PAGES_PAGED_OUT, &BvMachine::_pagesPagedOut},
        {BV_MACHINE_PAGES_FREED, &BvMachine::_pagesFreed},
        {BV_MACHINE_PAGES_SCANNED, &BvMachine::_pagesScanned},
        {BV_MACHINE_FREE_REAL_MEMORY, &BvMachine::_freeRealMemory},
        {BV_MACHINE_HIERARCHICAL_LEVEL_DELAY, &BvMachine::_hierarchicalLevelDelay},
        {BV_MACHINE_LARGE_PAGE_SIZE, &BvMachine::_largePageSize},
        {BV_MACHINE_LARGE_PAGE_COUNT, &BvMachine::_largePageCount},
        {BV_MACHINE_LARGE_PAGE_FREE, &BvMachine::_largePageFree},
        {BV_MACHINE_LARGE_PAGE_REAL_MEMORY, &BvMachine::_largePageRealMemory},
        {BV_MACHINE_TOTAL_REAL_MEMORY, &BvMachine::_totalRealMemory},
        {BV_MACHINE_STARTD_MICROSEC_TIME, &BvMachine::_startdMicrosecTime},
        // The adapters travel only when the machine has any, so a record without adapters
        // keeps its earlier form.
        F::custom(BV_MACHINE_ADAPTERS,
                  {.set = [](BvMachine& m, BV_Specification, Element* e) {
                       std::vector<BvAdapter*> got;
                       if (!takeObjects(e, BV_TYPE_ADAPTER, got)) return 1;
                       // Too many adapters refuse the whole set: each one received is released, 0
                       // is returned, and the machine keeps the adapters it had.
                       if ((int)got.size() > BvAdapter::maxMembers) {
                           for (BvAdapter* a : got) a->rel_ref("brev::wire::takeObjects");
                           return 0;
                       }
                       // The references from takeObjects pass to the machine here, so none is
                       // released on this path.
                       m.setAdapters(std::move(got));
                       return 1;
                   },
                   .write = [](BvMachine& m, BV_Specification id, BvStream& s) {
                       // Writing nothing counts as success, so the rest of the record still goes
                       // out.
                       if (m._adapters.empty()) return 1;
                       return routeObjects(s, id, BV_TYPE_ADAPTER, m._adapters);
                   }}),
    };
    return table;
}
