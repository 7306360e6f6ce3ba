#pragma once
// The machine of a connection, found from the connection's address among the machines of
// the cluster's configuration (and the other clusters' gateway machines), never from a
// name in a message. Every listener asks it before reading a request; filters that accept
// only one machine (the central manager, ...) compare the peer's name with
// peerIsMachine() (daemon/BvNetProcess.h).
//
// Until a machine list is given, only loopback addresses are taken as this machine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "core/String.h"

class PeerCheck {
public:
    static PeerCheck& instance();

    // Replaces the list of machine names; each is resolved to its addresses now.
    // Returns the number of names that resolved.
    int setMachines(const std::vector<string>& names);
    // Adds one machine (a gateway of another cluster); returns 1 when it resolved.
    int addMachine(const string& name);
    // Adds an address for a machine name (tests, extra adapters).
    void addAddress(const string& name, const sockaddr* addr, socklen_t len);
    void clear();
    // Whether a list was given.
    int configured();

    // The machine name of an address; 1 when found (name set), 0 when the address belongs
    // to no configured machine. Loopback addresses answer this machine's name when this
    // machine is configured (or no list was given).
    int lookup(const sockaddr* addr, socklen_t len, string& name);
    // The IPv4 address of a peer (an IPv4-mapped IPv6 one too); false for other families.
    static bool ipv4Of(const sockaddr* addr, socklen_t len, in_addr& out);
    // The other configured cluster whose gateway has this address ("" when none). Such a
    // peer is no machine of this cluster: its requests come over TLS only.
    static string remoteClusterOf(const sockaddr* addr, socklen_t len);
    // The printable form of an address ("10.0.0.1", "::1").
    static string addressText(const sockaddr* addr, socklen_t len);

    // This machine's name (the configuration's local name by default).
    void setLocalName(const string& name) { localName_ = name; }
    string localName();

private:
    struct Entry {
        string name;
        std::vector<sockaddr_storage> addrs;
    };
    static bool sameHost(const sockaddr_storage& a, const sockaddr* b);
    int resolveInto(Entry& e);

    std::mutex mu_;
    bool configured_ = false;
    std::vector<Entry> machines_;
    string localName_;
};
