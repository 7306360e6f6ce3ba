#pragma once
// Clusters that fail and come back: the handlers of RefetchJobsTx (116) and ClusterFailure
// (187), both from this cluster's central manager. The routing of another cluster's share of
// the scale-across jobs for RemoteSendAllJobs (181) is SqDaemon::remoteSendAllJobs, and the
// handler's 181 branch lives beside it (SqClusterFailure.cpp).
#include "daemon/TransAction.h"

// 116: the clusters to reset (all that take part in scale-across, or those listed, which are
// marked up again); answered 1, nothing when the request could not be read.
class RefetchJobsInboundTx : public InboundTransAction {
public:
    RefetchJobsInboundTx(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 187: a cluster that stopped answering and the steps to vacate; answered 1 as soon as it is
// read, the cluster marked down and the steps vacated in a thread of their own.
class ClusterFailureInboundTransaction : public InboundTransAction {
public:
    ClusterFailureInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
