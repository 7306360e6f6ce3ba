/*
 * Finds out which central manager another cluster has now, and answers the same question for this
 * one. An asking transaction carries its whole gateway list: do_command asks the current gateway,
 * and reInit either retries there or moves the same object to the next gateway's queue. An answer
 * ends in takeCMContact, which checks the name against the configuration before it is kept.
 */
#include "daemon/ClusterContact.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/SenderRule.h"
#include "wire/Exchange.h"
#include "wire/ManagerMessages.h"
#include "wire/Transactions.h"

RemoteCMContactOut::RemoteCMContactOut(BvNetProcess& process, const string& cluster, std::vector<string> gateways,
                                       size_t index)
    : OutboundTransAction(Trans::RemoteCMContact, BV_SOCK_STREAM),
      process_(process),
      cluster_(cluster),
      gateways_(std::move(gateways)),
      index_(index) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_SCHEDD;
}

void RemoteCMContactOut::do_command() {
    brev::wire::NoFields request;
    brev::wire::RemoteCMContactAnswer answer;
    brev::wire::Exchanged r = brev::wire::exchange(*stream, request, answer);
    if (r != brev::wire::Exchanged::Answered) {
        dprintfx(D_ALWAYS, "%s: Cannot %s the central manager's contact of cluster %s from %s.\n", dprintf_command(),
                 r == brev::wire::Exchanged::RequestNotSent ? "ask for" : "read", cluster_.c_str(),
                 gateways_[index_].c_str());
        status = 0;
        return;
    }
    // Being answered is what counts as success: takeCMContact's result does not reach status, even
    // when the name is empty or refused.
    status = 1;
    brev::takeCMContact(cluster_, answer.centralManager);
}

// With kAttemptsPerGateway at 2, attempt 1 retries the same gateway and attempt 2 moves on, or
// gives up at the end of the list.
OutboundTransAction::_reinit_rc RemoteCMContactOut::reInit(int attempt) {
    if (attempt < kAttemptsPerGateway) return REINIT_RETRY;
    // Adding to index_ instead of subtracting from size() keeps an empty list from wrapping round:
    // 0 + 1 >= 0 gives up at once.
    if (index_ + 1 >= gateways_.size()) {
        dprintfx(D_ALWAYS, "%s: No inbound scheduler daemon of cluster %s answers the request for its central "
                           "manager's contact.\n", dprintf_command(), cluster_.c_str());
        return REINIT_GIVE_UP;
    }
    // The next gateway: this same request, on that gateway's queue.
    ++index_;
    BvMCluster* mc = BvConfig::this_cluster ? BvConfig::this_cluster->getRemoteCluster(cluster_) : nullptr;
    // Port 0 stands for a cluster that is no longer configured; queueToCluster refuses it and the
    // request ends here.
    int port = mc ? mc->scheddSslPort() : 0;
    if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(D_MUSTER, "%s: Asking %s of cluster %s for its central manager's contact.\n", dprintf_command(),
             gateways_[index_].c_str(), cluster_.c_str());
    return process_.queueToCluster(cluster_, gateways_[index_], port, this) ? REINIT_QUEUED_ELSEWHERE
                                                                              : REINIT_GIVE_UP;
}

void RemoteCMContactIn::do_command() {
    BvNetProcess* p = static_cast<BvNetProcess*>(arg);
    brev::wire::NoFields request;
    stream.decode();
    if (!request.decode(stream)) {
        status = 0;
        return;
    }
    brev::wire::RemoteCMContactAnswer answer;
    // Without a process the name stays empty, which the asker reads as no central manager known.
    if (p) answer.centralManager = p->cmName();
    dprintfx(D_MUSTER, "%s: Cluster %s asks for this cluster's central manager: %s.\n", dprintf_command(),
             brev::requestCluster().c_str(), answer.centralManager.empty() ? "none known" : answer.centralManager.c_str());
    stream.encode();
    status = answer.encode(stream) && stream.endofrecord(TRUE);
}

namespace brev {
int takeCMContact(const string& cluster, const string& centralManager) {
    // The record comes with a reference, so each path below the null check must reach rel_ref at
    // the end; g is not used after that.
    BvMCluster* mc = BvConfig::this_cluster ? BvConfig::this_cluster->getRemoteCluster(cluster) : nullptr;
    if (!mc) return 0;
    const BvGateway* g = centralManager.empty() ? nullptr : mc->gateway(centralManager);
    int rc = 0;
    // An empty name leaves the contact kept earlier as it was.
    if (centralManager.empty()) {
        dprintfx(D_ALWAYS, "%s: Cluster %s knows no central manager now.\n", dprintf_command(), cluster.c_str());
    } else if (!g || !(g->roles & BV_GATEWAY_CM)) {
        dprintfx(D_ALWAYS, "%s: Cluster %s named %s as its central manager, which is not one of its configured "
                           "central managers; ignored.\n", dprintf_command(), cluster.c_str(), centralManager.c_str());
    } else {
        mc->setCmContact(g->name);
        dprintfx(D_MUSTER, "%s: The central manager of cluster %s is %s.\n", dprintf_command(), cluster.c_str(),
                 g->name.c_str());
        rc = 1;
    }
    mc->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}
}  // namespace brev
