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
#include <vector>

#include "core/BitVector.h"
#include "core/String.h"
#include "thread/Semaphore.h"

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
class OutboundTransAction;

// What the process gives the cluster objects to reach other clusters (the daemon frame,
// daemon/BvNetProcess.h, registers itself with BvMCluster::setClusterLink): queueing a
// transaction to a cluster's central manager over TLS, and asking a cluster's inbound
// scheduler daemons which central manager it has now.
class BvClusterLink {
public:
    virtual ~BvClusterLink() = default;
    // Takes the transaction over; 0 when it could not be queued (it is then released).
    virtual int queueToClusterCM(BvMCluster& cluster, OutboundTransAction* tx) = 0;
    // 1 when the request went on its way, 0 otherwise.
    virtual int requestCMContact(BvMCluster& cluster) = 0;
};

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
    // The changed-attribute identifier every write of CLUSTER_UP marks; bit i of the
    // changed-attribute set stands for identifier FIRST_MCLUSTER_SPEC + 1 + i.
    static constexpr int kUpAttribute = 76010;
    enum { FIRST_MCLUSTER_SPEC = 76000, MCLUSTER_CHANGE_BITS = 99 };

    explicit BvMCluster(const string& name);
    BvMCluster(const BvMCluster&) = delete;
    BvMCluster& operator=(const BvMCluster&) = delete;

    const string& name() const { return name_; }
    bool isLocal() const { return local_; }

    // The flags word, read (flags, flagIsSet: 1 when any bit of the mask is set) and
    // written (setFlag, clearFlag) under cluster_cm_lock.
    int flags();
    int flagIsSet(int mask);
    void setFlag(int bits);
    void clearFlag(int bits);
    // Sets (up) or clears CLUSTER_UP under the write lock and marks kUpAttribute changed,
    // whether or not the flag changed; 1 exactly when it changed.
    int set_cluster_up(int up);
    // The changed-attribute set (under cluster_cm_lock): a mark outside the set is ignored.
    void setChangebit(int id);
    bool isChanged(int id);
    void clearChangebits();

    // The central manager the cluster's inbound scheduler daemons named last (one of its
    // configured central managers), or "" while none is known. setCmContact also sets
    // CM_KNOWN.
    string cmContact();
    void setCmContact(const string& name);

    // Queues a transaction to this cluster's central manager over TLS (the one it named
    // last, else its first configured one); the queue takes the transaction. 0 when it was
    // not queued.
    int queueCM(OutboundTransAction* tx);
    // On this cluster's own object: ask every remote cluster (requestRemoteCMContacts, from
    // the configuration in force), or one, for its central manager's contact. The answer
    // sets CM_KNOWN and the contact of that cluster. 1 when the request went on its way.
    static void requestRemoteCMContacts();
    int requestRemoteCMContact(BvMCluster* cluster);
    // The process's link to other clusters (null: nothing is sent).
    static void setClusterLink(BvClusterLink* link);
    static BvClusterLink* clusterLink();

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
    Semaphore cluster_cm_lock{1, 0, "cluster_cm_lock"};
    int flags_ = 0;
    BitVector changeBits_{MCLUSTER_CHANGE_BITS};
    string cmContact_;
    std::vector<string> cms_, inbound_, outbound_;
    std::vector<BvGateway> gateways_;
    int scheddSslPort_ = 0;
    int cmSslPort_ = 0;
    std::vector<Remote> remotes_;
    std::atomic<int> refs_{0};
};
