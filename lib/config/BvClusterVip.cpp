// The vipserver clients of the cluster configuration (VIPSERVER_LIST).
#include <arpa/inet.h>

#include "config/BvCluster.h"
#include "core/Log.h"

// Returns the client for a network, made at first use and owned by vipClients_, so callers must
// not delete it. The lock is held throughout, so two threads cannot both create one. An empty
// network takes the first well-formed entry.
VelmoraVipClient* BvCluster::findVipserver(const string& network) {
    std::lock_guard<std::mutex> g(vipLock_);
    auto known = vipClients_.find(network.str());
    if (known != vipClients_.end()) return known->second.get();
    for (const string& entry : listValue("VIPSERVER_LIST")) {
        std::string e = entry.str();
        size_t eq = e.find('='), colon = e.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
            dprintfx(D_ALWAYS, "VIPSERVER_LIST: \"%s\" is not of the form network=address:port.\n", e.c_str());
            continue;
        }
        std::string name = e.substr(0, eq), address = e.substr(eq + 1, colon - eq - 1), port = e.substr(colon + 1);
        if (!network.empty() && name != network.str()) continue;
        in_addr a;
        char* end = nullptr;
        long p = strtol(port.c_str(), &end, 10);
        // *end refuses text after the digits. Failure caches nothing, so a later call reads the
        // list again.
        if (inet_pton(AF_INET, address.c_str(), &a) != 1 || !end || *end || p <= 0 || p > 65535) {
            dprintfx(D_ALWAYS, "VIPSERVER_LIST: \"%s\" does not name an IPv4 address and port.\n", e.c_str());
            return nullptr;
        }
        auto c = std::make_unique<VelmoraVipClient>(string(name.c_str()), string(address.c_str()), (int)p);
        VelmoraVipClient* client = c.get();
        vipClients_[network.str()] = std::move(c);
        return client;
    }
    return nullptr;
}
