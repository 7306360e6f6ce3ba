/*
 * Finds which configured machine a network address belongs to. Addresses pass through normalize()
 * before they are stored or compared, so an IPv4 peer seen through an IPv6 socket matches its IPv4
 * entry. Once setMachines(), addMachine() or addAddress() has filled the list guarded by mu_,
 * lookup() uses that list in place of the cluster configuration; with neither, it knows only
 * loopback. Unix-domain peers and gateways of other clusters are settled before the list is
 * searched.
 */
#include "daemon/PeerCheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"

namespace {
// An IPv4-mapped IPv6 address becomes its IPv4 form.
sockaddr_storage normalize(const sockaddr* a, socklen_t len) {
    // The result starts zeroed, so a null or empty address comes back with family 0, which
    // sameHost() never matches. The copy is cut at the size of sockaddr_storage, whatever length
    // is passed in.
    sockaddr_storage out{};
    if (!a || len <= 0) return out;
    memcpy(&out, a, len < (socklen_t)sizeof out ? len : sizeof out);
    if (a->sa_family == AF_INET6) {
        const sockaddr_in6* s6 = (const sockaddr_in6*)a;
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
            sockaddr_in s4{};
            s4.sin_family = AF_INET;
            memcpy(&s4.sin_addr, &s6->sin6_addr.s6_addr[12], 4);
            memset(&out, 0, sizeof out);
            memcpy(&out, &s4, sizeof s4);
        }
    }
    return out;
}

bool isLoopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const sockaddr_in* s = (const sockaddr_in*)&a;
        return (ntohl(s->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6* s = (const sockaddr_in6*)&a;
        return IN6_IS_ADDR_LOOPBACK(&s->sin6_addr);
    }
    return false;
}
}  // namespace

PeerCheck& PeerCheck::instance() {
    static PeerCheck* p = new PeerCheck;  // lives for the whole process
    return *p;
}

// Only the family and the address bytes are compared. The port is left out, as a client's port
// changes from one connection to the next.
bool PeerCheck::sameHost(const sockaddr_storage& a, const sockaddr* b) {
    if (a.ss_family != b->sa_family) return false;
    if (a.ss_family == AF_INET)
        return ((const sockaddr_in*)&a)->sin_addr.s_addr == ((const sockaddr_in*)b)->sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return memcmp(&((const sockaddr_in6*)&a)->sin6_addr, &((const sockaddr_in6*)b)->sin6_addr,
                      sizeof(in6_addr)) == 0;
    return false;
}

int PeerCheck::resolveInto(Entry& e) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(e.name.c_str(), nullptr, &hints, &res) != 0) return 0;
    int n = 0;
    for (addrinfo* a = res; a; a = a->ai_next) {
        sockaddr_storage s = normalize(a->ai_addr, a->ai_addrlen);
        e.addrs.push_back(s);
        n++;
    }
    freeaddrinfo(res);
    return n > 0 ? 1 : 0;
}

int PeerCheck::setMachines(const std::vector<string>& names) {
    std::vector<Entry> list;
    int ok = 0;
    // Names are resolved before the lock is taken, because getaddrinfo can block for long and
    // lookup() needs the same mutex. A name that does not resolve stays in the list without
    // addresses, where the loopback rule of lookup() can still find it by name.
    for (const string& n : names) {
        Entry e;
        e.name = n;
        ok += resolveInto(e);
        list.push_back(e);
    }
    std::lock_guard<std::mutex> g(mu_);
    machines_.swap(list);
    configured_ = true;
    return ok;
}

int PeerCheck::addMachine(const string& name) {
    Entry e;
    e.name = name;
    int ok = resolveInto(e);
    std::lock_guard<std::mutex> g(mu_);
    machines_.push_back(e);
    configured_ = true;
    return ok;
}

void PeerCheck::addAddress(const string& name, const sockaddr* addr, socklen_t len) {
    sockaddr_storage s = normalize(addr, len);
    std::lock_guard<std::mutex> g(mu_);
    // One added address is enough to switch lookup() from the cluster configuration to the list.
    configured_ = true;
    for (Entry& e : machines_)
        if (e.name == name) {
            e.addrs.push_back(s);
            return;
        }
    Entry e;
    e.name = name;
    e.addrs.push_back(s);
    machines_.push_back(e);
}

void PeerCheck::clear() {
    std::lock_guard<std::mutex> g(mu_);
    machines_.clear();
    // With the flag down, lookup() goes back to the cluster configuration. An empty list given to
    // setMachines() differs: the flag stays up and only Unix-domain peers are found.
    configured_ = false;
}

int PeerCheck::configured() {
    std::lock_guard<std::mutex> g(mu_);
    return configured_ ? 1 : 0;
}

string PeerCheck::localName() {
    if (!localName_.empty()) return localName_;
    return BvConfig::localHostName();
}

bool PeerCheck::ipv4Of(const sockaddr* addr, socklen_t len, in_addr& out) {
    if (!addr || len <= 0) return false;
    sockaddr_storage a = normalize(addr, len);
    if (a.ss_family != AF_INET) return false;
    out = ((const sockaddr_in*)&a)->sin_addr;
    return true;
}

string PeerCheck::remoteClusterOf(const sockaddr* addr, socklen_t len) {
    BvCluster* cluster = BvConfig::this_cluster;
    in_addr a4{};
    if (!cluster || !ipv4Of(addr, len, a4)) return string();
    BvMCluster* other = nullptr;
    if (!cluster->remoteGatewayByAddress(a4, &other) || !other) return string();
    return other->name();
}

int PeerCheck::lookup(const sockaddr* addr, socklen_t len, string& name) {
    if (!addr || len <= 0) return 0;
    sockaddr_storage a = normalize(addr, len);
    if (a.ss_family == AF_UNIX) {
        // Only a process of this machine can reach a Unix-domain socket.
        name = localName();
        return 1;
    }
    // A gateway of another cluster is none of this cluster's machines, whatever address
    // family or loopback rule would make it one: its requests come over TLS.
    if (!remoteClusterOf(addr, len).empty()) return 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (configured_) {
            for (const Entry& e : machines_)
                for (const sockaddr_storage& s : e.addrs)
                    if (sameHost(s, (const sockaddr*)&a)) {
                        name = e.name;
                        return 1;
                    }
            // A loopback peer is this machine when this machine is in the list.
            if (isLoopback(a)) {
                string local = localName();
                for (const Entry& e : machines_)
                    if (brev::machineNameCompare(e.name.str(), local.str()) == 0) {
                        name = e.name;
                        return 1;
                    }
            }
            // A given list is final: an address missing from it is not looked up in the cluster
            // configuration.
            return 0;
        }
    }
    BvCluster* cluster = BvConfig::this_cluster;
    if (cluster) {
        // Only IPv4 addresses, mapped ones included, are looked up among the configured machines;
        // another IPv6 peer can be found here only as loopback.
        if (a.ss_family == AF_INET) {
            BvMachineStanza* m = cluster->machineByAddress(((const sockaddr_in*)&a)->sin_addr);
            if (m) {
                name = m->name();
                return 1;
            }
        }
        if (isLoopback(a)) {
            BvMachineStanza* local = cluster->localMachine();
            if (local) {
                name = local->name();
                return 1;
            }
        }
        return 0;
    }
    // Nothing configured: only this machine itself is known.
    if (isLoopback(a)) {
        name = localName();
        return 1;
    }
    return 0;
}

string PeerCheck::addressText(const sockaddr* addr, socklen_t len) {
    if (!addr || len <= 0) return string("(none)");
    sockaddr_storage a = normalize(addr, len);
    char buf[INET6_ADDRSTRLEN + 8] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &((const sockaddr_in*)&a)->sin_addr, buf, sizeof buf);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((const sockaddr_in6*)&a)->sin6_addr, buf, sizeof buf);
    else if (a.ss_family == AF_UNIX)
        return string("(local)");
    else
        return string("(unknown)");
    return string(buf);
}
