#pragma once
// What the region manager knows of the interfaces it watches: the adapter status tree (every
// watched interface, keyed by its IPv4 address text), the interface counts of each subnet,
// and the status change queue of (machine, address) entries that the send thread reports.
//
// Lock order, everywhere in the daemon: the status change queue lock, then the tree lock
// ("Adapter Status Path"), then an adapter's own lock, then either the subnet map lock or
// one machine's lock. A machine's new adapter list (120) and 201 take the tree lock for
// writing first and the machine's lock inside it, so that a machine's adapters are replaced
// and its heartbeat map built while no other thread changes the record, in the same order
// as the timer and the heartbeats. Mail is sent with no lock held.
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/String.h"
#include "model/BvAdapter.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"

// The region manager's machine record: the record of the core model with the lock that
// guards its adapters and heartbeat status.
class RegMgrMachine : public BvMachine {
public:
    RegMgrMachine() = default;
    Semaphore lock{1, 0, "Machine"};
};

// One watched interface: a copy of a machine's adapter with its heartbeat bookkeeping.
class RegMgrAdapter : public BvAdapter {
public:
    RegMgrAdapter(const BvAdapter& from, RegMgrMachine* machine, time_t now);
    ~RegMgrAdapter() override;

    // Guards the heartbeat status, the last heartbeat time and the missed count.
    Semaphore lock{1, 0, "RegMgrAdapter"};
    time_t lastHeartbeat = 0;
    int missed = 0;
    RegMgrMachine* machine() const { return machine_; }

private:
    RegMgrMachine* machine_;  // one reference held
};

// One subnet's interface counts by heartbeat status. HB_REGION_DOWN has no column.
struct SubnetTracker {
    string subnet;
    int total = 0;
    int unknown = 0;
    int up = 0;
    int down = 0;
    int upFlag = 1;  // 0 once every interface of the subnet went down
};

typedef std::vector<std::pair<string, string>> queueStrStrPairs_t;

class AdapterStatusPath {
public:
    AdapterStatusPath();
    ~AdapterStatusPath();

    // --- the tree --------------------------------------------------------------------------
    // Enters a new adapter (the tree takes the caller's reference) with HB_UNKNOWN and counts
    // it in its subnet. 0 (the adapter is released, nothing is counted) when the address is
    // in the tree already. The caller holds the tree lock for writing.
    int addAdapterLocked(RegMgrAdapter* a);
    // Removes one address; 1 when it was there. The caller holds the tree lock for writing.
    int removeAdapterLocked(const string& address);
    // Removes every adapter of the machine; the caller holds the tree lock for writing.
    int removeAllAdaptersOfMachineLocked(RegMgrMachine* m);
    // Every adapter back to HB_UNKNOWN; each interface's count moves to the unknown column.
    void resetAllAdaptersHeartbeatStatus();
    int adapterCount();
    // Status of one adapter (-1 when the address is not watched).
    int heartbeatStatusOf(const string& address);

    // A heartbeat from `address` at `when`. Returns true when it brought the adapter back to
    // HB_UP (the machine is then set HB_UP and (machine, address) is due on the status
    // change queue); `machineName` gets the adapter's machine when the adapter is known.
    bool setAdapterHeartbeatReceived(const string& address, time_t when, string& machineName);
    // Applies a batch of heartbeats; queues the changes and posts the status change event
    // once. The number of changes.
    int applyHeartbeats(const std::vector<std::pair<string, time_t>>& batch);

    // One run of the missed-heartbeat count at `now`. Returns the subnets that went down
    // in this run (to be mailed by the caller, no lock held).
    std::vector<string> statusManagement(time_t now, int interval, int retries);

    // --- subnets ---------------------------------------------------------------------------
    // -1 for an empty or "0.0.0.0" text, else 1.
    int addInterfaceToSubnet(const string& subnet, int status);
    int removeInterfaceFromSubnet(const string& subnet, int status);
    void interfaceStatusChangeOnSubnet(const string& subnet, int oldStatus, int newStatus);
    // Lists the subnets that are down now; the ones that were not down at the last call are
    // returned (those are mailed).
    std::vector<string> updateDownSubnetList();
    SubnetTracker subnet(const string& subnet);
    std::vector<string> downSubnets();

    // --- the status change queue ---------------------------------------------------------
    void queueStatusChange(const string& machine, const string& address);
    // Waits for the event and moves the queue out.
    queueStrStrPairs_t takeStatusChanges();
    // The same without waiting.
    queueStrStrPairs_t drainStatusChanges();
    Event& statusChangeEvent() { return changeEvent_; }

    // --- dumps (debug mask 0x100000) --------------------------------------------------------
    void dumpAdapterStatusPath();
    void dumpSubnets();

    Semaphore treeLock{1, 0, "Adapter Status Path"};

private:
    // The subnet text of an adapter ("" when it has none).
    static string subnetOf(const BvAdapter& a);
    // Sets every adapter of the machine with that address to the status (the machine lock
    // is taken here).
    static void setMachineAdapters(RegMgrMachine* m, const string& address, int status);

    std::map<std::string, RegMgrAdapter*> tree_;
    Semaphore subnetLock_{1, 0, "Subnet Map"};
    std::map<std::string, SubnetTracker> subnets_;
    std::vector<string> downSubnets_;
    Semaphore changeLock_{1, 0, "Status Change Queue Lock"};
    queueStrStrPairs_t changes_;
    Event changeEvent_;
};
