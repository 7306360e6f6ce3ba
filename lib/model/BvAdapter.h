#pragma once
// One network adapter of a machine: the interface it stands on (name, IPv4 address and
// netmask, IPv6 forms), its configuration and connection states and its heartbeat status.
// Every adapter travels under the tag BV_TYPE_ADAPTER; its kind (BV_ADAPTER_KIND) says what
// it is: a plain adapter (66), a switch adapter (67) or an aggregate (95), which stands for
// a group of member switch adapters and is never an interface itself.
//
// The execution daemon fills a machine's adapters (config/BvAdapterConfig.h) and sends the
// machine with them (120); the region manager and the resource manager decode them into
// their machine records (BvMachine::adapters).
#include <atomic>
#include <vector>

#include "core/String.h"
#include "model/FieldTable.h"
#include "model/Machine.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

// The adapter state names of configuration and connection states.
namespace AdapterStatus {
enum AdapterStatus_t {
    READY = 0,
    ErrNotConnected = 1,
    ErrNotInitialized = 2,
    ErrNTBL = 3,
    ErrAdapter = 5,
    ErrInternal = 6,
    ErrPerm = 7,
    ErrKWLM = 8,
    ErrDown = 11,
    ErrType = 14,
    ErrNTBLVersion = 15,
    NOT_READY = 16,
    ErrNRT = 17,
    ErrNRTVersion = 19,
    ErrNotConfigured = 21,
};
}  // namespace AdapterStatus
// "READY", "ErrNotConnected", ...; "NOT READY" for any value outside 0 to 21.
const char* adapterStateName(int state);

class BvAdapter : public Context {
public:
    BvAdapter();
    BvAdapter(const BvAdapter& other);  // members are copied too (each a new adapter)
    BvAdapter& operator=(const BvAdapter&) = delete;
    ~BvAdapter() override;

    int sub_type() const override { return BV_TYPE_ADAPTER; }
    const char* type_name() const override { return "BvAdapter"; }
    // True for the adapter's own kind, and for BV_TYPE_ADAPTER (every kind is an adapter);
    // an aggregate is also the adapter manager of its members (BV_TYPE_ADAPTER_MANAGER,
    // model/BvAdapterManager.h).
    bool isKindOf(int kind) const {
        return kind == BV_TYPE_ADAPTER || kind == kind_ ||
               (kind == BV_TYPE_ADAPTER_MANAGER && kind_ == BV_TYPE_AGGREGATE_ADAPTER);
    }
    int kind() const { return kind_; }
    void setKind(int k) { kind_ = k; }

    const string& adapterName() const { return name_; }
    const string& interfaceName() const { return interfaceName_; }
    const string& interfaceAddress() const { return address_; }
    const string& interfaceNetmask() const { return netmask_; }
    const string& interfaceAddressIpv6() const { return addressV6_; }
    const string& interfaceNetmaskIpv6() const { return netmaskV6_; }
    const string& networkType() const { return networkType_; }
    void setAdapterName(const string& v) { name_ = v; }
    void setInterfaceName(const string& v) { interfaceName_ = v; }
    void setInterfaceAddress(const string& v) { address_ = v; }
    void setInterfaceNetmask(const string& v) { netmask_ = v; }
    void setNetworkType(const string& v) { networkType_ = v; }

    int adapterConfigStateValue() const { return configState_; }
    int adapterConnectionStateValue() const { return connectionState_; }
    void setAdapterConfigStateValue(int v) { configState_ = v; }
    void setAdapterConnectionStateValue(int v) { connectionState_ = v; }
    int adapterHeartbeatStatusValue() const { return heartbeat_; }
    // Stores a new heartbeat status (nothing when it equals the current one) and then
    // evaluates the connection state from it.
    void setAdapterHeartbeatStatusValue(int v);
    // The connection state a heartbeat status gives: down is ErrDown, up is the
    // configuration state; unknown and region-down leave the state as it is.
    void evaluateAdapterConnectionStatus();
    int isReady() const { return connectionState_ == AdapterStatus::READY; }

    // A valid interface: address and netmask both neither empty nor "0.0.0.0".
    bool validInterface() const;

    // An aggregate's members (one reference held on each); empty for other kinds.
    const std::vector<BvAdapter*>& members() const { return members_; }
    void addMember(BvAdapter* a);  // takes the caller's reference over
    // Replaces the members; takes over one reference on each given, releases the old ones.
    void setMembers(std::vector<BvAdapter*> list);

    // Whether the machine's last adapter list brought the adapter back (a new or decoded
    // adapter is current). Kept by the receiving daemon; it does not travel.
    bool isCurrent() const { return current_.load(); }
    void setCurrent(bool on) { current_.store(on); }

    // A switch adapter's network and the connectivity state of each of its ports (1:
    // connected); 0 and empty when unknown.
    unsigned long long networkId = 0;
    std::vector<int> connectivity;
    // A switch adapter's id (what a network table's rows name it by) and its number of
    // windows, from the configuration; -1 and 0 when not configured.
    int adapterId = -1;
    int windowCount = 0;

    // The name of the machine the adapter belongs to (set when a machine takes it).
    const string& machineName() const { return machine_; }
    void setMachineName(const string& m);

    // "name(interface) address/netmask config=... connection=... heartbeat=..."
    string& to_string(string& s) override;

    static const brev::FieldTable<BvAdapter>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

    // Members of an aggregate at most, and adapters of a machine at most, that a decoder
    // takes.
    static constexpr int maxMembers = 256;

private:
    void clearMembers();

    string name_;
    string interfaceName_;
    string address_;
    string netmask_;
    string addressV6_;
    string netmaskV6_;
    string networkType_;
    int kind_ = BV_TYPE_ADAPTER;
    int configState_ = AdapterStatus::READY;
    int connectionState_ = AdapterStatus::READY;
    int heartbeat_ = HB_UNKNOWN;
    std::vector<BvAdapter*> members_;
    string machine_;
    std::atomic<bool> current_{true};
};
