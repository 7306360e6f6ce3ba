/*
 * Keeps the changing state of each cluster and passes requests for other clusters to one
 * process-wide link. Flags, change marks and the central manager's contact are guarded by
 * cluster_cm_lock, and no method holding it calls another that takes it. The link and the
 * reference count are atomics outside that lock. Gateway lookups read their list without locking,
 * so it must not change once the object is shared.
 */
#include "config/BvMCluster.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/MachineName.h"

bool BvGateway::hasAddress(const in_addr& a) const {
    for (const in_addr& x : addrs)
        if (x.s_addr == a.s_addr) return true;
    return false;
}

BvMCluster::BvMCluster(const string& name) : name_(name) {}

namespace {
std::atomic<BvClusterLink*> g_link{nullptr};
}  // namespace

int BvMCluster::flags() {
    ReadLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    return flags_;
}

int BvMCluster::flagIsSet(int mask) {
    int f;
    {
        ReadLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
        f = flags_;
    }
    // Any shared bit is enough: flags 0x4 with mask 0xC gives 1, although 0x8 is clear.
    return (f & mask) ? 1 : 0;
}

void BvMCluster::setFlag(int bits) {
    WriteLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    flags_ |= bits;
    // The index is 76010 - 76000 - 1 = 9. The mark is set even if the cluster was already up.
    if (bits & CLUSTER_UP) changeBits_.set(kUpAttribute - FIRST_MCLUSTER_SPEC - 1);
}

void BvMCluster::clearFlag(int bits) {
    WriteLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    flags_ &= ~bits;
    if (bits & CLUSTER_UP) changeBits_.set(kUpAttribute - FIRST_MCLUSTER_SPEC - 1);
}

int BvMCluster::set_cluster_up(int up) {
    WriteLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    // The result reports a real transition, while the mark below records every call. Setting up
    // twice returns 1, then 0, and marks both times.
    int changed = 0;
    if (up && !(flags_ & CLUSTER_UP)) {
        flags_ |= CLUSTER_UP;
        changed = 1;
    } else if (!up && (flags_ & CLUSTER_UP)) {
        flags_ &= ~CLUSTER_UP;
        changed = 1;
    }
    changeBits_.set(kUpAttribute - FIRST_MCLUSTER_SPEC - 1);
    return changed;
}

void BvMCluster::setChangebit(int id) {
    WriteLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    // Identifiers 76001 to 76099 map to bits 0 to 98; 76000 would give -1 and is ignored.
    changeBits_.set(id - FIRST_MCLUSTER_SPEC - 1);  // BitVector ignores an index outside the set
}

bool BvMCluster::isChanged(int id) {
    ReadLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    return changeBits_.test(id - FIRST_MCLUSTER_SPEC - 1) != 0;
}

void BvMCluster::clearChangebits() {
    WriteLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    changeBits_.clearAll();
}

string BvMCluster::cmContact() {
    ReadLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    return cmContact_;
}

void BvMCluster::setCmContact(const string& name) {
    WriteLock g(cluster_cm_lock, __PRETTY_FUNCTION__);
    cmContact_ = name;
    // Contact and flag change under one hold of the lock. An empty name sets the flag as well.
    flags_ |= CM_KNOWN;
}

void BvMCluster::setClusterLink(BvClusterLink* link) { g_link.store(link); }

BvClusterLink* BvMCluster::clusterLink() { return g_link.load(); }

int BvMCluster::queueCM(OutboundTransAction* tx) {
    BvClusterLink* l = g_link.load();
    if (!l) {
        // Only a daemon's process queues; a program without one sends nothing between clusters.
        dprintfx(D_ALWAYS, "%s: No process to queue a transaction to the central manager of cluster %s.\n",
                 __PRETTY_FUNCTION__, name_.c_str());
        return 0;
    }
    return l->queueToClusterCM(*this, tx);
}

int BvMCluster::requestRemoteCMContact(BvMCluster* cluster) {
    BvClusterLink* l = g_link.load();
    // A null cluster, this object itself, the local cluster or a missing link all answer 0 without
    // sending anything.
    if (!cluster || cluster == this || cluster->isLocal() || !l) return 0;
    return l->requestCMContact(*cluster);
}

const BvGateway* BvMCluster::gatewayByAddress(const in_addr& a) const {
    for (const BvGateway& g : gateways_)
        if (g.hasAddress(a)) return &g;
    return nullptr;
}

const BvGateway* BvMCluster::gateway(const string& name) const {
    for (const BvGateway& g : gateways_)
        if (brev::machineNameCompare(g.name.str(), name.str()) == 0) return &g;
    return nullptr;
}

int BvMCluster::get_ref(const char*) { return ++refs_; }

int BvMCluster::rel_ref(const char*) {
    // The decremented value is kept in a local, since the object may no longer exist when it is
    // returned.
    int n = --refs_;
    if (n == 0) delete this;
    return n;
}

void BvMCluster::requestRemoteCMContacts() {
    BvCluster* cfg = BvConfig::this_cluster;
    if (!cfg) return;
    BvMCluster* local = cfg->getMCluster();
    if (!local) return;
    // Results are ignored, so one cluster that cannot be asked does not stop the rest. The list
    // belongs to local, whose reference is therefore released only after the loop.
    for (const Remote& r : local->remoteClusters()) local->requestRemoteCMContact(r.cluster);
    local->rel_ref("static void BvMCluster::requestRemoteCMContacts()");
}
