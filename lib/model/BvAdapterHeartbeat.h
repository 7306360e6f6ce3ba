#pragma once
// The adapter heartbeat map of one machine (190, from its region manager to its execution
// daemon): the interval and UDP port of the heartbeats, and the pairs (address of one of
// the machine's interfaces, address of an interface of the region manager's machine on the
// same subnet) that say which interface sends heartbeats to which.
//
// Wire form (routeFastPath): interval (int), port (int), the pair list (wire/RoutableContainer.h).
#include <netinet/in.h>

#include <cstdint>

#include "core/String.h"
#include "thread/Semaphore.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "wire/RoutableContainer.h"

class BvAdapterHeartbeat : public Context {
public:
    BvAdapterHeartbeat() = default;
    int sub_type() const override { return BV_TYPE_ADAPTER_HEARTBEAT; }
    const char* type_name() const override { return "BvAdapterHeartbeat"; }

    // The subnet of an IPv4 address and netmask (address AND netmask): 1, or -1 when
    // either text is no dotted IPv4 address.
    static int getSubnet(const string& address, const string& netmask, in_addr& subnet);
    // 1 when both subnets are the same, 0 otherwise.
    static int matchSubnet(const in_addr& a, const in_addr& b);
    // A subnet as dotted text.
    static string subnetText(const in_addr& subnet);

    // Guards interval, port and pairs ("bvadapterheartbeat" in traces).
    Semaphore lock{1, 0, "bvadapterheartbeat"};
    int interval = 0;
    int port = 0;
    HeartbeatPairs pairs;

    void insertHeartbeatPair(const string& machineAddress, const string& regionMgrAddress);
    // Logs the map under the debug mask.
    void dump(uint64_t mask);

    // interval, port, pairs. Decoding first empties nothing: received pairs go before any
    // pairs the map holds.
    int routeFastPath(BvStream& s) override;
    int preferFastPath() const override { return 1; }
};
