#include "config/BvMCluster.h"

#include "model/MachineName.h"

bool BvGateway::hasAddress(const in_addr& a) const {
    for (const in_addr& x : addrs)
        if (x.s_addr == a.s_addr) return true;
    return false;
}

BvMCluster::BvMCluster(const string& name) : name_(name) {}

int BvMCluster::flags() {
    std::lock_guard<std::mutex> g(cluster_cm_lock);
    return flags_;
}

int BvMCluster::flagIsSet(int bits) {
    std::lock_guard<std::mutex> g(cluster_cm_lock);
    return (flags_ & bits) ? 1 : 0;
}

void BvMCluster::setFlag(int bits) {
    std::lock_guard<std::mutex> g(cluster_cm_lock);
    flags_ |= bits;
    if (bits & CLUSTER_UP) upChanged_ = true;
}

void BvMCluster::clearFlag(int bits) {
    std::lock_guard<std::mutex> g(cluster_cm_lock);
    flags_ &= ~bits;
    if (bits & CLUSTER_UP) upChanged_ = true;
}

bool BvMCluster::takeUpChanged() {
    std::lock_guard<std::mutex> g(cluster_cm_lock);
    bool c = upChanged_;
    upChanged_ = false;
    return c;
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
    int n = --refs_;
    if (n == 0) delete this;
    return n;
}
