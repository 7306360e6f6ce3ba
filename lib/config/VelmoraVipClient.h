#pragma once
// The client of the checkpoint/restart product's vipserver for one network: a status
// request, the network's netmask, and addresses taken, claimed again and given back for a
// step. Every request is one TCP connection to the vipserver carrying one request line and
// one answer line (docs/vipserver.md); a request that cannot be made, or that the vipserver
// refuses, throws a BvError pointer (the caller catches and deletes it).
//
// The client belongs to the cluster configuration that made it (BvCluster::findVipserver);
// a caller brackets each series of requests with beginUse/endUse and holds a reference
// (get_ref/rel_ref) while it uses the client.
#include <atomic>
#include <mutex>
#include <vector>

#include "core/String.h"

class VelmoraVipClient {
public:
    // `address` is the vipserver's IPv4 address as the routing table reaches it.
    VelmoraVipClient(const string& network, const string& address, int port);
    virtual ~VelmoraVipClient() = default;

    // Bracket a series of requests, on every path, with the caller's name.
    virtual void beginUse(const char* caller);
    virtual void endUse(const char* caller);
    int get_ref(const char* label);
    int rel_ref(const char* label);

    const string& network() const { return network_; }
    const string& address() const { return address_; }
    int port() const { return port_; }
    // Seconds a request may take before it fails (connect, write and answer).
    void timeout(int seconds) { timeout_ = seconds; }

    // Whether the vipserver serves the network; its free and used counts when asked.
    int status(int* count, std::vector<string>* addresses);
    // The netmask of the vipserver's network (dotted text), stored in `mask` and returned.
    string& getVipserverNetmask(string& mask);
    // Appends `count` addresses given to `requester` (a step id) to `addresses`.
    int get(int count, std::vector<string>& addresses, const char* requester);
    // The vipserver counts the listed addresses as the requester's again.
    int use(const std::vector<string>& addresses, const char* requester);
    // Gives the listed addresses back.
    int release(const std::vector<string>& addresses);

    // One request line and its answer's words after "OK"; throws on a failure. Words of the
    // request never hold blanks or line ends (checked).
    std::vector<string> request(const std::vector<string>& words);

private:
    string network_, address_;
    int port_;
    int timeout_ = 10;
    std::atomic<int> refs_{0};
    std::mutex useLock_;
    int inUse_ = 0;
};
