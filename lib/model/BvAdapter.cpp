/*
 * Holds one adapter's identity, states and group members, turns state numbers into names, and
 * moves the adapter to and from a stream. Encoding and decoding go through the table in fields(),
 * where plain members map directly while the group, the network id and the connectivity list use
 * custom set and write functions. A heartbeat change feeds the connection state, with the
 * configuration state as the value it returns to. The adapter owns one reference on each member
 * and gives it back when the member leaves or the adapter is destroyed.
 */
#include "model/BvAdapter.h"

#include "core/Log.h"
#include "wire/ModelWire.h"

// Some codes without an enumerator share a name with one that has it: 4 reads as 3, 12 as 5, 18 as
// 17 and 20 as 11.
const char* adapterStateName(int state) {
    switch ((unsigned)state) {
        case 0: return "READY";
        case 1: return "ErrNotConnected";
        case 2: return "ErrNotInitialized";
        case 3:
        case 4: return "ErrNTBL";
        case 5:
        case 12: return "ErrAdapter";
        case 7: return "ErrPerm";
        case 8: return "ErrKWLM";
        case 11:
        case 20: return "ErrDown";
        case 14: return "ErrType";
        case 15: return "ErrNTBLVersion";
        case 16: return "NOT READY";
        case 17:
        case 18: return "ErrNRT";
        case 19: return "ErrNRTVersion";
        case 21: return "ErrNotConfigured";
        case 6:
        case 9:
        case 10:
        case 13: return "ErrInternal";
        default: return "NOT READY";
    }
}

const char* heartbeatStatusName(int status) {
    switch (status) {
        case HB_UNKNOWN: return "HB_UNKNOWN";
        case HB_UP: return "HB_UP";
        case HB_DOWN: return "HB_DOWN";
        case HB_REGION_DOWN: return "HB_REGION_DOWN";
        default: return "UNKNOWN";
    }
}

BvAdapter::BvAdapter() { brev::registerModelTypes(); }

// The base is built fresh, not copied, and each member is cloned through this same constructor, so
// the copy shares no member with its source and holds one reference on each clone.
BvAdapter::BvAdapter(const BvAdapter& o)
    : Context(),
      name_(o.name_),
      interfaceName_(o.interfaceName_),
      address_(o.address_),
      netmask_(o.netmask_),
      addressV6_(o.addressV6_),
      netmaskV6_(o.netmaskV6_),
      networkType_(o.networkType_),
      kind_(o.kind_),
      configState_(o.configState_),
      connectionState_(o.connectionState_),
      heartbeat_(o.heartbeat_),
      machine_(o.machine_),
      current_(o.current_.load()) {
    networkId = o.networkId;
    connectivity = o.connectivity;
    for (BvAdapter* m : o.members_) {
        auto* c = new BvAdapter(*m);
        c->get_ref("BvAdapter::BvAdapter");
        members_.push_back(c);
    }
}

BvAdapter::~BvAdapter() { clearMembers(); }

void BvAdapter::clearMembers() {
    for (BvAdapter* m : members_) m->rel_ref("BvAdapter::members");
    members_.clear();
}

// The member gets this adapter's machine name on entry; later changes reach it through
// setMachineName().
void BvAdapter::addMember(BvAdapter* a) {
    if (!a) return;
    a->setMachineName(machine_);
    members_.push_back(a);
}

void BvAdapter::setMembers(std::vector<BvAdapter*> list) {
    for (BvAdapter* a : list)
        if (a) a->setMachineName(machine_);
    members_.swap(list);
    // After the swap, list holds the former members. They are released last, so an adapter in both
    // lists stays alive on the reference that came with the new list.
    for (BvAdapter* a : list)
        if (a) a->rel_ref("BvAdapter::members");
}

void BvAdapter::setMachineName(const string& m) {
    machine_ = m;
    for (BvAdapter* a : members_) a->setMachineName(m);
}

bool BvAdapter::validInterface() const {
    return !address_.empty() && address_ != "0.0.0.0" && !netmask_.empty() && netmask_ != "0.0.0.0";
}

void BvAdapter::setAdapterHeartbeatStatusValue(int v) {
    // A repeated status ends here, so a connection state set in the meantime by
    // BvAdapterManager::refresh() or the setter is not recomputed.
    if (v == heartbeat_) return;
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_ACCOUNT, "HB: %s: %s heartbeat state is being changed from %s to %s\n", __PRETTY_FUNCTION__,
                 name_.c_str(), heartbeatStatusName(heartbeat_), heartbeatStatusName(v));
    heartbeat_ = v;
    evaluateAdapterConnectionStatus();
}

// With a configuration state of 3 (ErrNTBL), a down heartbeat gives 11 (ErrDown) and a following
// up gives 3 again, so an adapter whose heartbeat is up need not be ready.
void BvAdapter::evaluateAdapterConnectionStatus() {
    if (heartbeat_ == HB_DOWN) connectionState_ = AdapterStatus::ErrDown;
    else if (heartbeat_ == HB_UP) connectionState_ = configState_;
}

string& BvAdapter::to_string(string& s) {
    s = string::format("%s(%s) %s/%s config=%s connection=%s heartbeat=%s", name_.c_str(), interfaceName_.c_str(),
                       address_.c_str(), netmask_.c_str(), adapterStateName(configState_),
                       adapterStateName(connectionState_), heartbeatStatusName(heartbeat_));
    return s;
}

const brev::FieldTable<BvAdapter>& BvAdapter::fields() {
    using F = brev::Field<BvAdapter>;
    static const brev::FieldTable<BvAdapter> table{
        {BV_ADAPTER_NAME, &BvAdapter::name_},
        {BV_ADAPTER_INTERFACE_NAME, &BvAdapter::interfaceName_},
        {BV_ADAPTER_INTERFACE_ADDRESS, &BvAdapter::address_},
        {BV_ADAPTER_INTERFACE_NETMASK, &BvAdapter::netmask_},
        {BV_ADAPTER_INTERFACE_ADDRESS_V6, &BvAdapter::addressV6_},
        {BV_ADAPTER_INTERFACE_NETMASK_V6, &BvAdapter::netmaskV6_},
        {BV_ADAPTER_NETWORK_TYPE, &BvAdapter::networkType_},
        {BV_ADAPTER_KIND, &BvAdapter::kind_},
        {BV_ADAPTER_CONFIG_STATE, &BvAdapter::configState_},
        {BV_ADAPTER_CONNECTION_STATE, &BvAdapter::connectionState_},
        {BV_ADAPTER_HEARTBEAT_STATUS, &BvAdapter::heartbeat_},
        F::custom(BV_ADAPTER_MEMBERS,
                  {.set = [](BvAdapter& a, BV_Specification, Element* e) {
                       std::vector<BvAdapter*> got;
                       if (!brev::wire::takeObjects(e, BV_TYPE_ADAPTER, got)) return 1;
                       // The size is checked before the old members go: 256 are accepted, while
                       // 257 are all released and the set fails with the present group untouched.
                       if ((int)got.size() > maxMembers) {
                           for (BvAdapter* m : got) m->rel_ref("brev::wire::takeObjects");
                           return 0;
                       }
                       a.clearMembers();
                       for (BvAdapter* m : got) {
                           // A member is an interface; a member that is itself a group is
                           // taken as a plain switch adapter without members.
                           m->clearMembers();
                           // addMember() takes over the reference that came from takeObjects(), so
                           // none is released here.
                           a.addMember(m);
                       }
                       return 1;
                   },
                   .write = [](BvAdapter& a, BV_Specification id, BvStream& s) {
                       if (a.members_.empty()) return 1;
                       return brev::wire::routeObjects(s, id, BV_TYPE_ADAPTER, a.members_);
                   }}),
        // The network and the connectivity states travel only when set, so an adapter
        // without them keeps its earlier form.
        F::custom(BV_ADAPTER_NETWORK_ID,
                  {.set = [](BvAdapter& a, BV_Specification, Element* e) {
                       long long v = 0;
                       // The id travels as a signed 64-bit integer and is cast back, so ids with
                       // the top bit set keep their bits: the largest one travels as -1.
                       if (brev::wire::takeInt64(e, v)) a.networkId = (unsigned long long)v;
                       return 1;
                   },
                   .write = [](BvAdapter& a, BV_Specification id, BvStream& s) {
                       if (!a.networkId) return 1;
                       return brev::wire::routeField(s, id, Element::allocate_int64((long long)a.networkId));
                   }}),
        F::custom(BV_ADAPTER_CONNECTIVITY,
                  {.set = [](BvAdapter& a, BV_Specification, Element* e) {
                       std::vector<int> v;
                       // A list longer than maxMembers is ignored and the old one kept, yet the
                       // set reports success; an oversized member list above is a failure.
                       if (brev::wire::takeInts(e, v) && (int)v.size() <= maxMembers) a.connectivity = v;
                       return 1;
                   },
                   .write = [](BvAdapter& a, BV_Specification id, BvStream& s) {
                       if (a.connectivity.empty()) return 1;
                       return brev::wire::routeField(s, id, brev::wire::ints(a.connectivity));
                   }}),
    };
    return table;
}
