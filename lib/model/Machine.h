#pragma once
// The record of one cluster machine. `Machine` is the routable record with the process-wide
// registry (`get_machine`, `find_machine`), the last protocol version heard from the machine
// and the labelled reference count; `BvMachine` adds the values that execution daemons report
// (with the change-marking setters behind partial machine reports), the heartbeat state, the
// machine's step list and the holder of the outbound queues to the machine's daemons (the
// queues themselves are the daemon layer's: lib/daemon/MachineQueue.h).
//
// Every daemon may make the records its own subclass: set `Machine::_allocFcn` before the
// first record is created (the scheduler daemon's ScheddMachine, the execution daemon's
// StartdMachine); the registry, decoding and `get_machine` then create that class.
//
// The registry holds one reference on each record for the life of the process.
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <vector>

#include "containers/SimpleVector.h"
#include "core/BitVector.h"
#include "core/String.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "model/FieldTable.h"
#include "thread/Semaphore.h"

// Heartbeat state of a machine or an adapter, as the managers see it. HB_REGION_DOWN: the
// region manager that watched it is lost (set by the resource manager, never by the region
// manager, which takes it as not up).
enum HeartbeatStatus_t {
    HB_STATUS_UNKNOWN = 0,
    HB_STATUS_UP = 1,
    HB_STATUS_DOWN = 2,
    HB_UNKNOWN = 0,
    HB_UP = 1,
    HB_DOWN = 2,
    HB_REGION_DOWN = 3,
};
// "HB_UNKNOWN", "HB_UP", "HB_DOWN", "HB_REGION_DOWN"; "UNKNOWN" for any other value.
const char* heartbeatStatusName(int status);

class BvAdapter;

// What the daemon layer keeps for a machine record (its outbound queues); the record owns
// it and destroys it with the record.
class BvMachineGroup;
class BvMachineGroupInstance;

class MachineOutbound {
public:
    virtual ~MachineOutbound() = default;
};

class Machine : public Context {
public:
    Machine();
    explicit Machine(const string& name);
    ~Machine() override;

    int type() const override { return 17; }
    int sub_type() const override { return BV_TYPE_MACHINE; }
    const char* type_name() const override { return "BvMachine"; }

    // Labelled reference count; "+REF(MACHINE)"/"-REF(MACHINE)" traces when both debug flags
    // 0x200000000 and 0x10000 are on. A count below 0 stops the process; 0 destroys it.
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

    const string& name() const { return _name; }
    string getMyName() const { return _name; }
    // Names the record (a record from the allocation hook is nameless until then).
    virtual int init(const string& name);

    // 0 when `other` names this machine: equal ignoring case, or equal up to the first '.'
    // when one of the two names has no domain part ("node1" and "node1.example.com").
    int nameCompare(const string& other) const;
    int nameCompare(const char* other) const;

    // Resolves the machine's name to its IPv4 addresses (once; the auxiliary addresses
    // added with add_aux_in_addr come after them). Returns the number of addresses.
    int get_host_entry();
    std::vector<in_addr> addresses();
    // True when `a` is one of the machine's addresses.
    bool hasAddress(const in_addr& a);

    // The protocol version last heard from the machine (read under the "protocol lock");
    // 0 when nothing was ever heard from it.
    int getLastKnownVersion();
    void setLastKnownVersion(int version);

    // Re-reads what the configuration says about the machine: 1 when the machine is in the
    // configuration (the record was re-initialised), 0 otherwise.
    virtual int reInit();

    // --- registry ---------------------------------------------------------------------
    // The record of a host name, created (through the allocation hook) when the name is new
    // and resolves to an address or is configured; null for an empty or unknown name.
    static Machine* get_machine(const char* host);
    static Machine* get_machine(const string& host) { return get_machine(host.c_str()); }
    // The record of a known name: one already registered, or a machine of the configuration
    // (created then); null otherwise. With `takeRef` nonzero a reference is taken for the
    // caller (label "find_machine"), which the caller drops with rel_ref.
    static Machine* find_machine(const char* host, int takeRef = 0);
    // The record one of whose addresses is `a` (no reference taken), or null.
    static Machine* find_machine(const in_addr& a);
    // Adds or removes an additional address of a machine (the parallel environment's
    // virtual master address). add: 0 on failure (unknown machine); remove: false when no
    // machine had that address.
    static int add_aux_in_addr(const char* host, const in_addr* a);
    static bool remove_aux_in_addr(const in_addr& a);
    // The registry's record of m's name: m itself when the name was new (it is then
    // registered), otherwise the known record (m is left to its caller).
    static Machine* adopt(Machine* m);
    // Every registered record (no references taken), in name order.
    static std::vector<Machine*> all_machines();
    // Empties the registry (tests): drops the registry's reference on every record.
    static void clear_registry();

    // Allocation hook: when set, every record the library creates is made by it.
    static Machine* (*_allocFcn)();
    // Configuration hook, set by the configuration layer (lib/config): whether the cluster's
    // configuration has a machine of that name, and then (when `addresses` is given) appends its
    // configured addresses. Unset: no machine is configured.
    static bool (*_configuredFcn)(const string& name, std::vector<in_addr>* addresses);
    static Machine* createNew();

    // --- routing ------------------------------------------------------------------------
    // The record's own fields (name and protocol version), in the order of its form by
    // specification.
    static const brev::FieldTable<Machine>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    // In object lists a machine is known by its name: the key is a string element of it,
    // and a key matches the machine that name denotes (nameCompare).
    Element* key() override { return Element::allocate_string(_name); }
    int matches(Element* key) override;
    int keyIndexing() const override { return KeyByHostName; }

protected:
    string _name;

private:
    Semaphore _protocolLock;
    int _lastKnownVersion = 0;
    std::mutex _addrLock;
    bool _resolved = false;
    std::vector<in_addr> _addrs;
    std::vector<in_addr> _auxAddrs;
};

class BvMachine : public Machine {
public:
    // First specification id of the machine's attribute range; bit i of the changed-attribute
    // set stands for id FIRST_MACHINE_SPEC + 1 + i.
    enum { FIRST_MACHINE_SPEC = 25000, MACHINE_CHANGE_BITS = 199 };

    BvMachine();
    explicit BvMachine(const string& name);
    ~BvMachine() override;

    // --- change-marking setters: an equal value changes nothing; a different one is kept
    // and its attribute marked in the changed-attribute set ---------------------------------
    virtual void set_architecture(const string& v);              // 25006
    virtual void set_custom_metric(int v);                       // 25012
    virtual void set_disk(long long v);                          // 25014
    virtual void set_keyboard_idle(int v);                       // 25029
    virtual void set_load_average(double v);                     // 25031
    virtual void set_tmp(long long v);                           // 25037
    virtual void set_master_node_exclusive(int v);               // 25041
    virtual void set_opsys(const string& v);                     // 25054
    virtual void set_startd_configtime(int v);                   // 25083
    virtual void set_startd_running(int v);                      // 25086
    virtual void set_startd_enteredstate(int v);                 // 25090
    virtual void set_startd_state(const string& v);              // 25091
    virtual void set_pages_paged_in(long long v);                // 25116
    virtual void set_pages_paged_out(long long v);               // 25117
    virtual void set_pages_freed(long long v);                   // 25118
    virtual void set_pages_scanned(long long v);                 // 25119
    virtual void set_free_real_memory(long long v);              // 25120
    // A value that is not above 0.0 (or not a number) is kept as 0.0.
    virtual void set_hierarchical_level_delay(double v);         // 25132
    virtual void set_large_page_free(long long v);               // 25136
    virtual void set_startd_microsec_time(int v);                // 25149

    // --- plain setters (store only; a daemon's subclass may mark) -------------------------
    virtual void set_machine_speed(double v) { _machineSpeed = v; }
    virtual void set_cpus(int v) { _cpus = v; }
    virtual void set_large_page_size(long long v) { _largePageSize = v; }
    virtual void set_large_page_count(long long v) { _largePageCount = v; }
    virtual void set_large_page_real_memory(long long v) { _largePageRealMemory = v; }
    virtual void set_total_real_memory(long long v) { _totalRealMemory = v; }
    virtual void set_real_memory(long long v) { _realMemory = v; }
    virtual void set_subnet(const string& v) { _subnet = v; }
    virtual void set_swap_space(long long v) { _swapSpace = v; }
    // Takes the strings of a list element (Vector<string> or a string); the element stays
    // the caller's.
    virtual void set_feature_list(Element* e);
    virtual void set_pool_list(const std::vector<int>& pools) { _poolList = pools; }

    // Marks one attribute: bit = id - FIRST_MACHINE_SPEC - 1, when inside the set.
    void setChangebit(int id);
    bool isChanged(int id) const;
    void clearChangebits();
    // The marked ids in ascending order.
    std::vector<int> changedIds() const;
    BitVector& changeBits() { return _changeBits; }
    int firstSpec() const { return _firstSpec; }

    // --- getters -------------------------------------------------------------------------
    const string& get_architecture() const { return _architecture; }
    int get_custom_metric() const { return _customMetric; }
    long long get_disk() const { return _disk; }
    int get_keyboard_idle() const { return _keyboardIdle; }
    double get_load_average() const { return _loadAverage; }
    long long get_tmp() const { return _tmp; }
    int get_master_node_exclusive() const { return _masterNodeExclusive; }
    const string& get_opsys() const { return _opsys; }
    int get_startd_configtime() const { return _startdConfigtime; }
    int get_startd_running() const { return _startdRunning; }
    int get_startd_enteredstate() const { return _startdEnteredstate; }
    const string& get_startd_state() const { return _startdState; }
    long long get_pages_paged_in() const { return _pagesPagedIn; }
    long long get_pages_paged_out() const { return _pagesPagedOut; }
    long long get_pages_freed() const { return _pagesFreed; }
    long long get_pages_scanned() const { return _pagesScanned; }
    long long get_free_real_memory() const { return _freeRealMemory; }
    double get_hierarchical_level_delay() const { return _hierarchicalLevelDelay; }
    long long get_large_page_free() const { return _largePageFree; }
    int get_startd_microsec_time() const { return _startdMicrosecTime; }
    double get_machine_speed() const { return _machineSpeed; }
    int get_cpus() const { return _cpus; }
    long long get_large_page_size() const { return _largePageSize; }
    long long get_large_page_count() const { return _largePageCount; }
    long long get_large_page_real_memory() const { return _largePageRealMemory; }
    long long get_total_real_memory() const { return _totalRealMemory; }
    long long get_real_memory() const { return _realMemory; }
    const string& get_subnet() const { return _subnet; }
    long long get_swap_space() const { return _swapSpace; }
    const std::vector<string>& get_feature_list() const { return _featureList; }
    const std::vector<int>& get_pool_list() const { return _poolList; }

    // --- heartbeat state -------------------------------------------------------------------
    void setMachineHeartbeatStatusValue(HeartbeatStatus_t v);
    HeartbeatStatus_t machineHeartbeatStatusValue();

    // --- machine group (model/MachineGroup.h) ------------------------------------------------
    // The machine's group as the configuration gives it, and its current instance, each with a
    // reference for the caller; null when there is none.
    BvMachineGroup* get_machine_group();
    BvMachineGroupInstance* get_machine_group_instance();
    // Makes an instance the machine's (the record keeps a reference); null clears it.
    void set_machine_group_instance(BvMachineGroupInstance* i);
    // The lock a traversal of the machine's group takes on it (none by default).
    virtual Semaphore* machineLock() { return nullptr; }
    // --- network adapters ------------------------------------------------------------------
    // The machine's adapters in list order (an aggregate holds its members); one reference
    // held on each. The caller locks the record as its daemon does.
    const std::vector<BvAdapter*>& adapters() const { return _adapters; }
    // Replaces the list; takes over one reference on each adapter given.
    void setAdapters(std::vector<BvAdapter*> list);
    // Every adapter that stands for one interface: plain adapters, and the members of
    // aggregates in place of the aggregates, in list order (no references taken).
    std::vector<BvAdapter*> interfaceAdapters() const;
    // Drops the adapters, and the members of aggregates, that are no longer current
    // (model/BvAdapterManager.cpp).
    void scrubAdapterList();
    // The machine's heartbeat state from its current valid interfaces: up when one is up,
    // down or region-down when all are, unknown otherwise (no such interface: unchanged).
    // 1 when the state changed.
    int evaluateMachineStatus();

    // --- step list and reservations --------------------------------------------------------
    // Clears the list and adds the strings of `e` (when given).
    virtual void set_step_list(Element* e);
    virtual void append_step_list(Element* e);
    virtual void append_step(const string& name);
    SimpleVector<string>& step_list() { return _stepList; }
    SimpleVector<string>& get_reservation_list() { return _reservationList; }

    // --- outbound queues -------------------------------------------------------------------
    // The machine's outbound queues, kept by the daemon layer (queueTransaction and
    // queueStreamMaster in lib/daemon/MachineQueue.h), which makes the holder on first use.
    // The record owns it: the queues end with the record or with cancelTransactions. Taken
    // and set under outboundLock().
    std::mutex& outboundLock() { return _queueLock; }
    std::unique_ptr<MachineOutbound>& outbound() { return _outbound; }
    // Cancels what is queued to the machine: every queue is terminated and forgotten.
    virtual void cancelTransactions();

    // Object lists of machines (AttributedList<BvMachine, ...>): the process's record of the
    // key's name (get_machine), with one reference for the caller (locate) or without
    // (allocate); null when the name gives no record.
    static BvMachine* locate(Element* key);
    static BvMachine* allocate(Element* key);

    // --- routing ---------------------------------------------------------------------------
    // The reported values, written after the record's own fields. Decoded values are stored
    // as they come: a report is not a change of this record.
    static const brev::FieldTable<BvMachine>& fields();
    using Fields = brev::FieldsAfter<BvMachine, Machine>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }

protected:
    int _firstSpec = FIRST_MACHINE_SPEC;
    BitVector _changeBits;

    string _architecture;
    int _customMetric = 0;
    long long _disk = 0;
    int _keyboardIdle = 0;
    double _loadAverage = 0.0;
    long long _tmp = 0;
    int _masterNodeExclusive = 0;
    string _opsys;
    int _startdConfigtime = 0;
    int _startdRunning = 0;
    int _startdEnteredstate = 0;
    string _startdState;
    long long _pagesPagedIn = 0;
    long long _pagesPagedOut = 0;
    long long _pagesFreed = 0;
    long long _pagesScanned = 0;
    long long _freeRealMemory = 0;
    double _hierarchicalLevelDelay = 0.0;
    long long _largePageFree = 0;
    int _startdMicrosecTime = 0;
    double _machineSpeed = 1.0;
    int _cpus = 1;
    long long _largePageSize = 0;
    long long _largePageCount = 0;
    long long _largePageRealMemory = 0;
    long long _totalRealMemory = 0;
    long long _realMemory = 0;
    string _subnet;
    long long _swapSpace = 0;
    std::vector<string> _featureList;
    std::vector<int> _poolList;

    HeartbeatStatus_t _heartbeat = HB_STATUS_UNKNOWN;
    std::vector<BvAdapter*> _adapters;
    SimpleVector<string> _stepList;
    SimpleVector<string> _reservationList;

private:
    std::mutex _queueLock;
    std::unique_ptr<MachineOutbound> _outbound;
    std::mutex _mgiLock;
    BvMachineGroupInstance* _mgi = nullptr;
};
