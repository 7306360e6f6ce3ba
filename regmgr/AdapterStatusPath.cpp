/*
 * Tracks the heartbeat status of adapters in a tree keyed by IPv4 address, along with tallies per
 * subnet and a queue of machine and address pairs whose status changed. Heartbeats enter through
 * applyHeartbeats, which marks adapters up and queues their machines. statusManagement, called
 * with the current time, marks silent adapters down, works out subnet and machine status and wakes
 * the reader in takeStatusChanges. Where locks nest, the order is changeLock_, treeLock, the
 * adapter's lock, then subnetLock_ or the machine's lock; taking them in another order risks a
 * deadlock.
 */
#include "regmgr/AdapterStatusPath.h"

#include <algorithm>
#include <set>

#include "core/Log.h"
#include "model/BvAdapterHeartbeat.h"

namespace {
constexpr uint64_t kHbInfo = D_JOB;         // 0x100000: heartbeat information lines and dumps

// subnetOf gives an empty string when it cannot work out a subnet. Such an adapter still lives in
// the tree but is counted in no tally.
bool validSubnet(const string& s) { return !s.empty() && s != "0.0.0.0"; }

const char* machineStatusName(int s) { return s == HB_UP ? "UP" : s == HB_DOWN ? "DOWN" : "UNKNOWN"; }
}  // namespace

// A separate copy of the machine's adapter, with its own status and a counted reference that keeps
// the machine alive. Starting lastHeartbeat at now gives a new adapter a full interval before its
// first miss.
RegMgrAdapter::RegMgrAdapter(const BvAdapter& from, RegMgrMachine* machine, time_t now)
    : BvAdapter(from), lastHeartbeat(now), machine_(machine) {
    if (machine_) machine_->get_ref("RegMgrAdapter");
}

RegMgrAdapter::~RegMgrAdapter() {
    if (machine_) machine_->rel_ref("RegMgrAdapter");
}

AdapterStatusPath::AdapterStatusPath() = default;

// Gives back the reference the tree holds on each adapter. An adapter destroyed by this releases
// its machine in turn.
AdapterStatusPath::~AdapterStatusPath() {
    for (auto& [k, a] : tree_) a->rel_ref("AdapterStatusPath");
    tree_.clear();
}

// Worked out afresh from address and netmask at each call, so both must stay the same while the
// adapter is in the tree; otherwise later changes would be booked on a different subnet from the
// one that counted it.
string AdapterStatusPath::subnetOf(const BvAdapter& a) {
    in_addr sn{};
    if (BvAdapterHeartbeat::getSubnet(a.interfaceAddress(), a.interfaceNetmask(), sn) < 0) return string();
    return BvAdapterHeartbeat::subnetText(sn);
}

// ---------------------------------------------------------------- the tree

int AdapterStatusPath::addAdapterLocked(RegMgrAdapter* a) {
    // The caller must hold treeLock for writing, as nothing here takes it. The caller's reference
    // passes to the tree when 1 is returned.
    std::string key = a->interfaceAddress().str();
    if (tree_.count(key)) {
        // The first entry of an address stays; the refused copy is counted nowhere.
        dprintfx(kHbInfo, "HB: %s: %s is in the adapter status path already; not added again.\n", __func__,
                 key.c_str());
        // The reference is given up on refusal as well, so the caller must not use the adapter
        // after a return of 0 unless it holds another one.
        a->rel_ref("AdapterStatusPath");
        return 0;
    }
    // The adapter's status and the column it is counted in must agree from the start, since each
    // later change takes it out of the column of its old status.
    a->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
    addInterfaceToSubnet(subnetOf(*a), HB_UNKNOWN);
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(kHbInfo,
                 "HB: %s: %s added to subnet; Config state is %s; Heartbeat status is %s; Enqueuing to adapter "
                 "status path\n",
                 __func__, key.c_str(), adapterStateName(a->adapterConfigStateValue()),
                 heartbeatStatusName(a->adapterHeartbeatStatusValue()));
    tree_.emplace(key, a);
    return 1;
}

// Needs treeLock held for writing by the caller. Returns 0 for an address that is not in the tree,
// and 1 once the adapter is out of both its subnet's tally and the tree.
int AdapterStatusPath::removeAdapterLocked(const string& address) {
    auto it = tree_.find(address.str());
    if (it == tree_.end()) {
        dprintfx(D_ALWAYS, "HB: %s: Adapter %s was not found in status tree\n", __func__, address.c_str());
        return 0;
    }
    RegMgrAdapter* a = it->second;
    int status;
    {
        // The inner scope frees the adapter's lock before rel_ref below, which may destroy the
        // adapter and the lock with it.
        WriteLock g(a->lock, __func__);
        status = a->adapterHeartbeatStatusValue();
    }
    removeInterfaceFromSubnet(subnetOf(*a), status);
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(kHbInfo,
                 "HB: %s: %s removed from subnet; Config state is %s; Heartbeat status is %s; Dequeuing from "
                 "adapter status path\n",
                 __func__, address.c_str(), adapterStateName(a->adapterConfigStateValue()), heartbeatStatusName(status));
    tree_.erase(it);
    a->rel_ref("AdapterStatusPath");
    return 1;
}

int AdapterStatusPath::removeAllAdaptersOfMachineLocked(RegMgrMachine* m) {
    // Addresses are gathered first because removeAdapterLocked erases from tree_, which would
    // invalidate the iterator of a loop still walking it.
    std::vector<string> gone;
    for (auto& [k, a] : tree_)
        if (a->machine() == m) gone.push_back(a->interfaceAddress());
    for (const string& g : gone) removeAdapterLocked(g);
    return (int)gone.size();
}

// Puts each adapter back to HB_UNKNOWN and moves its subnet tally with it. lastHeartbeat and
// missed are kept, so statusManagement goes on counting where it was. Nothing is queued, and the
// adapters held by the machines are not touched.
void AdapterStatusPath::resetAllAdaptersHeartbeatStatus() {
    ReadLock t(treeLock, __func__);
    for (auto& [k, a] : tree_) {
        WriteLock g(a->lock, __func__);
        int old = a->adapterHeartbeatStatusValue();
        if (old == HB_UNKNOWN) continue;
        interfaceStatusChangeOnSubnet(subnetOf(*a), old, HB_UNKNOWN);
        a->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
    }
}

int AdapterStatusPath::adapterCount() {
    ReadLock t(treeLock, __func__);
    return (int)tree_.size();
}

// Returns -1 for an address that is not in the tree.
int AdapterStatusPath::heartbeatStatusOf(const string& address) {
    ReadLock t(treeLock, __func__);
    auto it = tree_.find(address.str());
    if (it == tree_.end()) return -1;
    ReadLock g(it->second->lock, __func__);
    return it->second->adapterHeartbeatStatusValue();
}

// The machine has adapter objects of its own besides the copies in the tree, so a change of status
// has to be written to both. One adapter up is enough to set the machine up at once. HB_DOWN
// leaves the machine's status alone, because another adapter may still be up; statusManagement
// decides that.
void AdapterStatusPath::setMachineAdapters(RegMgrMachine* m, const string& address, int status) {
    if (!m) return;
    WriteLock g(m->lock, "setMachineAdapters", m->name().c_str());
    for (BvAdapter* a : m->interfaceAdapters())
        if (a->interfaceAddress() == address) a->setAdapterHeartbeatStatusValue(status);
    if (status == HB_UP) m->setMachineHeartbeatStatusValue(HB_UP);
}

// ---------------------------------------------------------------- heartbeats

bool AdapterStatusPath::setAdapterHeartbeatReceived(const string& address, time_t when, string& machineName) {
    // Returns true only when this heartbeat turned the adapter to HB_UP and its machine has a
    // name, which tells applyHeartbeats to queue it. A heartbeat for an adapter already up just
    // refreshes its time and count. machineName is left as it was for an unknown address.
    bool changed = false;
    RegMgrMachine* machine = nullptr;
    {
        ReadLock t(treeLock, __func__);
        auto it = tree_.find(address.str());
        if (it == tree_.end()) {
            // Frees the tree before the message is logged.
            t.release();
            dprintfx(D_ALWAYS, "HB: %s: unknown interface %s at %d\n", __func__, address.c_str(), (int)when);
            return false;
        }
        RegMgrAdapter* a = it->second;
        WriteLock g(a->lock, __func__);
        a->lastHeartbeat = when;
        // Clearing the count along with the new time puts the next deadline one interval after
        // this heartbeat.
        a->missed = 0;
        machine = a->machine();
        machineName = machine ? machine->name() : string();
        int old = a->adapterHeartbeatStatusValue();
        if (old != HB_UP) {
            interfaceStatusChangeOnSubnet(subnetOf(*a), old, HB_UP);
            a->setAdapterHeartbeatStatusValue(HB_UP);
            changed = true;
        }
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(kHbInfo, "HB: Updated %s: hb time is %d, missed count is %d\n", address.c_str(), (int)when,
                     a->missed);
        // Taken while the tree is still locked, so the machine cannot go away with its adapter
        // before setMachineAdapters has run. The rel_ref below pairs with it.
        if (machine) machine->get_ref(__func__);
    }
    if (machineName.empty()) {
        dprintfx(D_ALWAYS, "HB: %s: Machine not found for the interface %s\n", __func__, address.c_str());
        // Without a machine name there is nothing to queue. The adapter in the tree stays HB_UP
        // all the same.
        changed = false;
    }
    if (changed) setMachineAdapters(machine, address, HB_UP);
    if (machine) machine->rel_ref(__func__);
    return changed;
}

// Returns how many changes were queued, not how many heartbeats were handled. The event is posted
// once for the whole batch, and not at all when no adapter changed status.
int AdapterStatusPath::applyHeartbeats(const std::vector<std::pair<string, time_t>>& batch) {
    int queued = 0;
    for (auto& [address, when] : batch) {
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(kHbInfo, "HB: %s:: Updating %s, hb time %ld, queue size %d\n", __func__, address.c_str(),
                     (long)when, (int)batch.size());
        string machine;
        if (!setAdapterHeartbeatReceived(address, when, machine)) continue;
        dprintfx(kHbInfo, "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n", __func__,
                 machine.c_str(), address.c_str(), (long)when);
        // Taken after setAdapterHeartbeatReceived has freed the tree. statusManagement takes
        // treeLock while holding changeLock_, so the opposite nesting here could deadlock.
        WriteLock g(changeLock_, __func__);
        changes_.push_back({machine, address});
        ++queued;
    }
    if (queued) {
        dprintfx(kHbInfo, "HB: %s: Posting status change event\n", __func__);
        changeEvent_.post_ready();
    }
    return queued;
}

// ---------------------------------------------------------------- the missed-heartbeat count

std::vector<string> AdapterStatusPath::statusManagement(time_t now, int interval, int retries) {
    // Held to the end of the method, so no reader can drain the queue while it is walked by index
    // below, and none sees a change before the machine's status has been worked out. Entries left
    // by applyHeartbeats are handled in the same pass.
    WriteLock q(changeLock_, __func__);
    {
        ReadLock t(treeLock, __func__);
        for (auto& [k, a] : tree_) {
            WriteLock g(a->lock, __func__);
            // An adapter that is down is not counted further; a heartbeat or a reset has to change
            // its status first.
            if (a->adapterHeartbeatStatusValue() == HB_DOWN) continue;
            // The deadline moves on by one interval with each miss. With interval 10, retries 3
            // and a last heartbeat at 100, the deadline is 110. A check at 111 makes missed 1, one
            // at 121 makes it 2, and one at 131 makes it 3 and the adapter goes down.
            time_t next = a->lastHeartbeat + (time_t)(a->missed + 1) * interval;
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(kHbInfo, "HB: Checking status of %s. last %ld; next  %ld; current %ld\n", k.c_str(),
                         (long)a->lastHeartbeat, (long)next, (long)now);
            // A check exactly at the deadline is not yet a miss.
            if (now <= next) continue;
            // At most one miss is added per call, however late the call is, so an adapter with a
            // count of 0 needs as many calls as retries to go down. The count stops at retries +
            // 1.
            if (a->missed <= retries) a->missed++;
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(kHbInfo, "HB: %s missed heartbeat; missed %d; max %d\n", k.c_str(), a->missed, retries);
            if (a->missed < retries) continue;
            interfaceStatusChangeOnSubnet(subnetOf(*a), a->adapterHeartbeatStatusValue(), HB_DOWN);
            a->setAdapterHeartbeatStatusValue(HB_DOWN);
            RegMgrMachine* m = a->machine();
            // Pushed directly, since changeLock_ is already held here and queueStatusChange would
            // take it again. An adapter without a machine is queued under an empty name.
            changes_.push_back({m ? m->name() : string(), a->interfaceAddress()});
            setMachineAdapters(m, a->interfaceAddress(), HB_DOWN);
        }
    }
    // Runs after the tallies have moved, so a subnet whose last adapter went down in this pass is
    // in the result. It also runs when the queue is empty, which keeps the list of down subnets
    // current.
    std::vector<string> newlyDown = updateDownSubnetList();
    if (changes_.empty()) return newlyDown;
    // Each machine named on the queue gets its status from its adapters.
    std::set<RegMgrMachine*> seen;
    for (size_t i = 0; i < changes_.size(); ++i) {
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(kHbInfo, "HB:%s:: Status change queue entry[%d]: machine=%s ipaddr=%s\n", __func__, (int)i,
                     changes_[i].first.c_str(), changes_[i].second.c_str());
        RegMgrMachine* m = nullptr;
        {
            // The address is looked up again because the adapter may have left the tree since it
            // was queued. Such an entry is skipped here but stays in the queue for the reader. The
            // reference keeps the machine alive after the tree is freed.
            ReadLock t(treeLock, __func__);
            auto it = tree_.find(changes_[i].second.str());
            if (it != tree_.end()) m = it->second->machine();
            if (m) m->get_ref(__func__);
        }
        if (!m) continue;
        // A machine queued under several addresses is worked out once per pass.
        if (seen.insert(m).second) {
            WriteLock g(m->lock, __func__, m->name().c_str());
            bool up = false;
            // Goes through the machine's own adapters, which setMachineAdapters keeps in step with
            // the tree. One valid interface that is up makes the machine up, whatever the others
            // are.
            for (BvAdapter* a : m->interfaceAdapters()) {
                if (!a->validInterface()) continue;
                if (a->adapterHeartbeatStatusValue() == HB_UP) {
                    dprintfx(kHbInfo, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", m->name().c_str(),
                             a->interfaceName().c_str());
                    up = true;
                    break;
                }
            }
            // Writes on a change only. A machine that is HB_UNKNOWN with no adapter up stays
            // HB_UNKNOWN rather than turning HB_DOWN.
            if (m->machineHeartbeatStatusValue() == HB_UP && !up) {
                dprintfx(kHbInfo, "HB: Setting machine %s to HB_DOWN state\n", m->name().c_str());
                m->setMachineHeartbeatStatusValue(HB_DOWN);
            } else if (m->machineHeartbeatStatusValue() != HB_UP && up) {
                dprintfx(kHbInfo, "HB: Setting machine %s to HB_UP state\n", m->name().c_str());
                m->setMachineHeartbeatStatusValue(HB_UP);
            }
        }
        m->rel_ref(__func__);
    }
    // The queue is left full for the reader. One woken now still has to wait for changeLock_ in
    // drainStatusChanges, so it gets the entries after this method is done.
    changeEvent_.post_ready();
    if (dprintf_flag_is_set(kHbInfo)) {
        dumpAdapterStatusPath();
        dumpSubnets();
    }
    return newlyDown;
}

// ---------------------------------------------------------------- subnets

namespace {
// Picks the tally that belongs to a status. Another value gives null, and callers then leave the
// three columns alone.
int* column(SubnetTracker& t, int status) {
    switch (status) {
        case HB_UNKNOWN: return &t.unknown;
        case HB_UP: return &t.up;
        case HB_DOWN: return &t.down;
        default: return nullptr;
    }
}
}  // namespace

// Creates the subnet's tracker at its first interface. Returns -1 without counting anything when
// the subnet is not usable.
int AdapterStatusPath::addInterfaceToSubnet(const string& subnet, int status) {
    if (!validSubnet(subnet)) return -1;
    WriteLock g(subnetLock_, __func__);
    auto [it, fresh] = subnets_.try_emplace(subnet.str());
    if (fresh) it->second.subnet = subnet;
    SubnetTracker& t = it->second;
    if (int* c = column(t, status)) ++*c;
    if (status == HB_UP) t.upFlag = 1;
    ++t.total;
    return 1;
}

// The status must be the one the interface is counted under now, or the wrong column goes down;
// removeAdapterLocked reads it from the adapter just before. A subnet missing from the map is
// logged and still gives 1.
int AdapterStatusPath::removeInterfaceFromSubnet(const string& subnet, int status) {
    if (!validSubnet(subnet)) return -1;
    WriteLock g(subnetLock_, __func__);
    auto it = subnets_.find(subnet.str());
    if (it == subnets_.end()) {
        dprintfx(D_ALWAYS, "HB: Subnet %s was not found in subnet map\n", subnet.c_str());
        return 1;
    }
    if (int* c = column(it->second, status)) --*c;
    --it->second.total;
    return 1;
}

// Moves one interface from one column to another and leaves total alone. Callers hold the
// adapter's write lock and set its new status right after, so that column and status stay
// together.
void AdapterStatusPath::interfaceStatusChangeOnSubnet(const string& subnet, int oldStatus, int newStatus) {
    if (!validSubnet(subnet)) return;
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(kHbInfo, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n", __func__, subnet.c_str(),
                 heartbeatStatusName(oldStatus), heartbeatStatusName(newStatus));
    WriteLock g(subnetLock_, __func__);
    auto it = subnets_.find(subnet.str());
    if (it == subnets_.end()) {
        dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
                 subnet.c_str());
        return;
    }
    SubnetTracker& t = it->second;
    if (int* c = column(t, oldStatus)) --*c;
    if (int* c = column(t, newStatus)) ++*c;
    if (newStatus == HB_UP) t.upFlag = 1;
    // The flag falls only when the whole subnet is down. With total 3, two down and one unknown,
    // it keeps its value; when the third goes down, down reaches 3 and the flag is cleared. The
    // test needs the increment above to have been made.
    if (newStatus == HB_DOWN && t.down == t.total) t.upFlag = 0;
}

// Rebuilds the list from the flags and returns just the subnets that were not on the previous one.
// If A was down and now A and B are, the list holds both and the result is B. A subnet that is up
// again simply drops off.
std::vector<string> AdapterStatusPath::updateDownSubnetList() {
    WriteLock g(subnetLock_, __func__);
    std::vector<string> before;
    before.swap(downSubnets_);
    std::vector<string> newly;
    for (auto& [k, t] : subnets_) {
        if (t.upFlag) continue;
        downSubnets_.push_back(t.subnet);
        if (std::find(before.begin(), before.end(), t.subnet) == before.end()) newly.push_back(t.subnet);
    }
    return newly;
}

// Returns a copy taken under the lock; an unknown subnet gives a default tracker.
SubnetTracker AdapterStatusPath::subnet(const string& subnet) {
    ReadLock g(subnetLock_, __func__);
    auto it = subnets_.find(subnet.str());
    return it == subnets_.end() ? SubnetTracker{} : it->second;
}

std::vector<string> AdapterStatusPath::downSubnets() {
    ReadLock g(subnetLock_, __func__);
    return downSubnets_;
}

// ---------------------------------------------------------------- the status change queue

void AdapterStatusPath::queueStatusChange(const string& machine, const string& address) {
    {
        WriteLock g(changeLock_, __func__);
        changes_.push_back({machine, address});
    }
    // Posted after changeLock_ is free, so the reader does not wake only to wait for that lock.
    changeEvent_.post_ready();
}

// Waits without holding changeLock_, since writers need it to add entries. Another drain can get
// in between the wait and the lock, so the result may be empty.
queueStrStrPairs_t AdapterStatusPath::takeStatusChanges() {
    changeEvent_.wait();
    return drainStatusChanges();
}

queueStrStrPairs_t AdapterStatusPath::drainStatusChanges() {
    WriteLock g(changeLock_, "Status Change Queue");
    queueStrStrPairs_t out;
    out.swap(changes_);
    // Cleared while changeLock_ is still held. A writer that gets the lock afterwards posts after
    // this clear, so its wake-up is not lost.
    changeEvent_.clear();
    return out;
}

// ---------------------------------------------------------------- dumps

void AdapterStatusPath::dumpAdapterStatusPath() {
    // Leaves early when the messages are switched off, which spares the locks and the walk.
    if (!dprintf_flag_is_set(kHbInfo)) return;
    dprintfx(kHbInfo, "HB:dump :=================================\n");
    dprintfx(kHbInfo, "HB:dump: ADAPTER STATUS TREE DUMP\n");
    dprintfx(kHbInfo, "HB:dump: =================================\n");
    ReadLock t(treeLock, __func__);
    if (tree_.empty()) {
        dprintfx(kHbInfo, "HB:dump: No adapters were found in the status path at this time\n");
        dprintfx(kHbInfo, "HB:dump: =================================\n");
        return;
    }
    for (auto& [k, a] : tree_) {
        ReadLock g(a->lock, __func__);
        RegMgrMachine* m = a->machine();
        // ctime_r ends its text with a newline, which is why the format that prints it has none.
        // The initial value keeps the line ended if the conversion fails.
        char when[32] = "\n";
        time_t lt = a->lastHeartbeat;
        ctime_r(&lt, when);
        dprintfx(kHbInfo, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
        dprintfx(kHbInfo, "HB:dump: \tAdapter name      : %s\n", a->adapterName().c_str());
        dprintfx(kHbInfo, "HB:dump: \tInterface name    : %s\n", a->interfaceName().c_str());
        dprintfx(kHbInfo, "HB:dump: \tIP Address        : %s\n", a->interfaceAddress().c_str());
        dprintfx(kHbInfo, "HB:dump: \tNetmask           : %s\n", a->interfaceNetmask().c_str());
        dprintfx(kHbInfo, "HB:dump: \tIPv6 Address      : %s\n", a->interfaceAddressIpv6().c_str());
        dprintfx(kHbInfo, "HB:dump: \tNetmask v6        : %s\n", a->interfaceNetmaskIpv6().c_str());
        dprintfx(kHbInfo, "HB:dump: \tConfig State      : %s\n", adapterStateName(a->adapterConfigStateValue()));
        dprintfx(kHbInfo, "HB:dump: \tConnection State  : %s\n", adapterStateName(a->adapterConnectionStateValue()));
        dprintfx(kHbInfo, "HB:dump: \tHeartbeat Status  : %s\n", heartbeatStatusName(a->adapterHeartbeatStatusValue()));
        dprintfx(kHbInfo, "HB:dump: \tLast Heartbeat at : %s", when);
        dprintfx(kHbInfo, "HB:dump: \tMissed count      : %d\n", a->missed);
        dprintfx(kHbInfo, "HB:dump: \tMachine           : %s\n", m ? m->name().c_str() : "");
        dprintfx(kHbInfo, "HB:dump: \tMachine Status    : %s\n",
                 machineStatusName(m ? (int)m->machineHeartbeatStatusValue() : 0));
        dprintfx(kHbInfo, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    }
    dprintfx(kHbInfo, "HB:dump: =================================\n");
}

void AdapterStatusPath::dumpSubnets() {
    if (!dprintf_flag_is_set(kHbInfo)) return;
    dprintfx(kHbInfo, "HB:dump: ==========================================================\n");
    dprintfx(kHbInfo, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
    dprintfx(kHbInfo, "HB:dump: ==========================================================\n");
    std::vector<string> down;
    {
        ReadLock g(subnetLock_, __func__);
        for (auto& [k, t] : subnets_)
            dprintfx(kHbInfo, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", t.subnet.c_str(), t.unknown, t.up, t.down,
                     t.total);
        // Copied so that the list below can be printed after subnetLock_ is free.
        down = downSubnets_;
    }
    dprintfx(kHbInfo, "HB:dump: ===========================================================\n");
    if (down.empty()) {
        dprintfx(kHbInfo, "HB:dump: All subnets of this region are UP\n");
        return;
    }
    dprintfx(kHbInfo, "HB:dump: Following subnets of this region are DOWN:\n");
    for (const string& s : down) dprintfx(kHbInfo, "HB:dump: %s\n", s.c_str());
}
