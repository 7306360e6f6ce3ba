#pragma once
// The clusters of a multicluster configuration as this cluster knows them: this cluster
// itself (CLUSTER_NAME) and every other cluster of a [cluster <name>] stanza, each with its
// central managers, the scheduler daemons that take traffic from other clusters
// (INBOUND_HOSTS) and those that send to other clusters (OUTBOUND_HOSTS), and the addresses
// those gateway machines have. Built once per configuration (BvCluster::mclusters()) and
// valid as long as that configuration.
//
// Traffic between machines of different clusters is TLS; the peer of such a connection is
// a gateway of one configured cluster, told by its address and by its certificate, which
// must agree (daemon/SenderRule.h).
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/String.h"

// The roles a machine of another cluster plays for this one.
enum BvGatewayRole : unsigned {
    BV_GATEWAY_INBOUND = 0x1,   // its scheduler daemon takes other clusters' traffic
    BV_GATEWAY_OUTBOUND = 0x2,  // its scheduler daemon sends to other clusters
    BV_GATEWAY_CM = 0x4,        // one of the cluster's central managers
};

// One gateway machine of a cluster: its name, its roles and its IPv4 addresses (the
// stanza's ADDRESSES entry for it, else what its name resolves to).
struct BvGateway {
    string name;
    unsigned roles = 0;
    std::vector<in_addr> addrs;
    bool hasAddress(const in_addr& a) const;
};

class BvMCluster;

// The attribute of a remote cluster in a cluster's list: the inbound scheduler daemons
// configured for it, in configuration order.
struct BvMClusterUsage {
    std::vector<string> inbound_hosts;
};

class BvMCluster {
public:
    // Flag bits, read and written under cluster_cm_lock.
    enum : int {
        SCALE_ACROSS_MAIN = 0x1,   // the main cluster of scale-across
        SCALE_ACROSS = 0x2,        // takes part in scale-across
        CLUSTER_UP = 0x4,          // its gateways answer
        CM_KNOWN = 0x8,            // its central manager is known
        HIDDEN_IN_QUERY = 0x10,    // left out of the multicluster answer
    };
    // The changed-attribute identifier every write of CLUSTER_UP marks.
    static constexpr int kUpAttribute = 76010;

    explicit BvMCluster(const string& name);
    BvMCluster(const BvMCluster&) = delete;
    BvMCluster& operator=(const BvMCluster&) = delete;

    const string& name() const { return name_; }
    bool isLocal() const { return local_; }

    // The flags word, under cluster_cm_lock.
    int flags();
    int flagIsSet(int bits);
    void setFlag(int bits);
    void clearFlag(int bits);
    // Whether CLUSTER_UP was written since the last call (identifier kUpAttribute), cleared.
    bool takeUpChanged();

    // The cluster's central managers (first primary), inbound and outbound scheduler
    // daemons, in configuration order.
    const std::vector<string>& centralManagers() const { return cms_; }
    const std::vector<string>& inboundHosts() const { return inbound_; }
    const std::vector<string>& outboundHosts() const { return outbound_; }
    // Every gateway machine with its roles (a machine may have several).
    const std::vector<BvGateway>& gateways() const { return gateways_; }
    // The gateway of this cluster at that address, or null.
    const BvGateway* gatewayByAddress(const in_addr& a) const;
    const BvGateway* gateway(const string& name) const;
    // The ports of the cluster's TLS listeners: scheduler daemons and central manager.
    int scheddSslPort() const { return scheddSslPort_; }
    int cmSslPort() const { return cmSslPort_; }

    // This cluster's list of the other clusters (only on the local cluster's object).
    struct Remote {
        BvMCluster* cluster;
        BvMClusterUsage usage;
    };
    const std::vector<Remote>& remoteClusters() const { return remotes_; }

    // Labelled references; the configuration holds one.
    int get_ref(const char* label);
    int rel_ref(const char* label);

private:
    friend class BvMClusterBuilder;
    string name_;
    bool local_ = false;
    std::mutex cluster_cm_lock;
    int flags_ = 0;
    bool upChanged_ = false;
    std::vector<string> cms_, inbound_, outbound_;
    std::vector<BvGateway> gateways_;
    int scheddSslPort_ = 0;
    int cmSslPort_ = 0;
    std::vector<Remote> remotes_;
    std::atomic<int> refs_{0};
};
