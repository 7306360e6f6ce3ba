#pragma once
// A scale-across step at the scheduler daemon that owns it (wire/ScaleAcrossMessages.h has the
// bodies): the main central manager names the clusters that take part (DistributeJob 173: a
// distributing copy of the job to an inbound scheduler daemon of each, DistributeFail 183 for
// each that cannot be served), hands over each cluster's job map and cred map (SendJobMap
// 108), and orders the start (ScaleAcrossDispatch 110, served with JobStart's handler); the
// central manager of each cluster sends the machines it assigned (LocalResources 109). The
// step starts when the order came and every remaining cluster sent machines, all with the
// step's dispatch time, master machine first; each cluster's start orders carry its buffers.
#include "core/String.h"
#include "daemon/TransAction.h"

class BvMCluster;
class ScheddJob;

// DistributeJob (173), from the local central manager. Answer 0-3 (DistributeJobAnswer).
class DistributeJobInboundTransaction : public InboundTransAction {
public:
    DistributeJobInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // The copies to the clusters served, the clusters as step clusters of every step, 183
    // for each other name. The caller holds the job's write lock. Returns 0.
    int distributeJob(BvMCluster* local);

    string jobId;
    ScheddJob* scheddJob = nullptr;
    std::vector<string> clusterNames;
};

// SendJobMap (108), from the local central manager: one cluster's buffers for the job's first
// step. Answer 1 stored, 0 no such job or step cluster.
class SendJobMapInboundTransaction : public InboundTransAction {
public:
    SendJobMapInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// LocalResources (109), from the central manager of the cluster it names (over TLS): the
// machines that cluster assigned to the step. Answer 1, -1, or the start's result.
class LocalResourcesInboundTransaction : public InboundTransAction {
public:
    LocalResourcesInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

    // The machines of the step as it was read (no references: the process's records).
    std::vector<BvMachine*> machines;
};
