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
    // The answer is awaited without the daemon's thread control: the other cluster's gateway
    // may itself wait for this daemon (a job it sends here, whose arrival needs the control)
    // before it answers, and the two daemons would wait on each other until the read timed
    // out. The answer is kept in the cluster's record, which has a lock of its own.
    int set_thread_control() override;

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
