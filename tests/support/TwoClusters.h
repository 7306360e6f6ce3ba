#pragma once
// Two whole clusters on one host, each machine a network namespace of its own (NetnsCluster):
// cluster alpha of machine a1 and cluster beta of machine b1, each machine its cluster's central
// manager, resource manager, scheduler daemon (inbound and outbound) and execution daemon, with
// credential keys of their own. Both run with MULTICLUSTER, name each other in cluster stanzas
// and talk over TLS with the keys `bvrclusterauth -k` makes, each accepting the other's
// certificate. Needs what NetnsCluster needs; unavailable() says why not otherwise.
#include <functional>
#include <memory>
#include <string>

#include "ClusterKeys.h"
#include "NetnsCluster.h"

namespace brevtest {

class TwoClusters {
public:
    TwoClusters();
    const std::string& unavailable() const { return unavailable_; }
    NetnsCluster& alpha() { return *alpha_; }
    NetnsCluster& beta() { return *beta_; }
    NetnsCluster::Machine& a1() { return alpha_->machine("a1"); }
    NetnsCluster::Machine& b1() { return beta_->machine("b1"); }
    // More of both configurations (keywords, further cluster stanzas), called before they are
    // written; the stanzas of alpha and beta are written after it.
    std::function<void(TestCluster& alpha, TestCluster& beta)> configure;
    // More lines of beta's stanza in alpha's configuration and of alpha's stanza in beta's
    // (e.g. "HIDDEN = true", or an ADDRESSES line that replaces the true one).
    std::string betaInAlpha, alphaInBeta;
    // Writes both configurations, makes and exchanges the TLS files and starts both clusters;
    // true when both scheduler daemons have set up TLS between the clusters.
    bool start();
    // The ends of every machine's logs, for a failed assertion's message.
    std::string logs() { return "==== alpha\n" + alpha_->logs() + "==== beta\n" + beta_->logs(); }

private:
    std::string unavailable_;
    std::unique_ptr<NetnsCluster> alpha_, beta_;
    std::unique_ptr<ClusterKeys> ka_, kb_;
};

}  // namespace brevtest
