#pragma once
// The scheduler daemon's handlers of the traffic between clusters (SqMulticluster.cpp).
#include "daemon/TransAction.h"

// QueryMClusterCmd (141): the multicluster answer (SqDaemon::queryMClusterCommand).
class QueryMClusterCmdInboundTransaction : public InboundTransAction {
public:
    QueryMClusterCmdInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
