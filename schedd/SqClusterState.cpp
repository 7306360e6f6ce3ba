// The scheduler daemon's share of the state of the other clusters: their up flag, as the
// queues to their gateways see it, and the requests for their central managers' contacts.
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "schedd/SqDaemon.h"

void SqDaemon::startClusterDownThread(BvMCluster* cluster) {
    if (!cluster) return;
    cluster->set_cluster_up(0);
    dprintfx(D_MUSTER, "%s: Cluster %s is marked down.\n", __PRETTY_FUNCTION__, cluster->name().c_str());
}

void SqDaemon::startClusterUpThread(BvMCluster* cluster) {
    if (!cluster) return;
    cluster->set_cluster_up(1);
    dprintfx(D_MUSTER, "%s: Cluster %s is marked up.\n", __PRETTY_FUNCTION__, cluster->name().c_str());
}

void SqDaemon::requestRemoteCMContacts() {
    static const char* who = "void SqDaemon::requestRemoteCMContacts()";
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return;
    if (BvMCluster* local = c->getMCluster()) {
        bool main = local->flagIsSet(BvMCluster::SCALE_ACROSS_MAIN) != 0;
        local->rel_ref(who);
        if (main) {
            BvMCluster::requestRemoteCMContacts();
            return;
        }
    } else {
        return;  // multicluster processing is off
    }
    BvMCluster* main = c->getMainCluster();
    if (!main) return;
    if (c->amIInboundMachine(main->name())) BvMCluster::requestRemoteCMContacts();
    main->rel_ref(who);
}
