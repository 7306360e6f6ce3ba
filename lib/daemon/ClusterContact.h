#pragma once
// 226 RemoteCMContact: a scheduler daemon asks another cluster's inbound scheduler daemons,
// in configuration order, which central manager that cluster has now. The first that
// answers names it; the asking side keeps the name (BvMCluster::setCmContact, which sets
// CM_KNOWN) when it is one of the central managers configured for that cluster. Each
// gateway gets kAttemptsPerGateway attempts; after the last gateway the request is given up,
// and with it (when no other gateway of the cluster answered last) the cluster is down
// (BvNetProcess::startClusterDownThread).
#include <vector>

#include "core/String.h"
#include "daemon/TransAction.h"

class BvNetProcess;

class RemoteCMContactOut : public OutboundTransAction {
public:
    static constexpr int kAttemptsPerGateway = 2;
    // `gateways` are the cluster's inbound scheduler daemons; the request goes to gateways[index].
    RemoteCMContactOut(BvNetProcess& process, const string& cluster, std::vector<string> gateways, size_t index = 0);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    // Like every transaction to another cluster, it runs without the daemon's thread control
    // (BvNetProcess::queueToCluster): the answer is kept in the cluster's record, which has a
    // lock of its own.

private:
    BvNetProcess& process_;
    string cluster_;
    std::vector<string> gateways_;
    size_t index_;
};

// The inbound scheduler daemon's side: answers the central manager its process knows now
// (BvNetProcess::cmName), "" when none. Its row's sender rule is Sender::RemoteGateway.
class RemoteCMContactIn : public InboundTransAction {
public:
    RemoteCMContactIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

namespace brev {
// Takes a cluster's answer: the name is kept as that cluster's central manager (and CM_KNOWN
// set) when it is one of its configured central managers; 1 then, 0 otherwise (logged).
int takeCMContact(const string& cluster, const string& centralManager);
}  // namespace brev
