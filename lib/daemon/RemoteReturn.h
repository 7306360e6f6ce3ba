#pragma once
// The answers of commands for another cluster on their way back (config/RemoteCmd.h):
//  - RemoteReturnOutboundTransaction (RemoteReturn 136): from the cluster that carried the
//    command out, over TLS to the scheduler daemon of the issuing cluster that took it
//    (LocalOutboundSchedd of OrigClusterName);
//  - RemoteReturnDataOutboundTransaction (RemoteReturnData 136, route word 0x28000088): from
//    a scheduler daemon of the issuing cluster to the command process, on the machine's "API"
//    queue at the port where the process waits.
// Both carry the answer as one element; the receiver acknowledges with one int (1 taken). Each
// is tried kRetryLimit + 1 times; an answer nobody takes is logged and dropped.
#include "config/RemoteCmd.h"
#include "daemon/TransAction.h"

class BvNetProcess;
class ClusterInfo;

class ReturnDataOutbound : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    ~ReturnDataOutbound() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    ReturnData* data() const { return data_; }

protected:
    ReturnDataOutbound(ReturnData* data, int senderKind, int receiverKind);  // a reference taken
    ReturnData* data_;
};

class RemoteReturnOutboundTransaction : public ReturnDataOutbound {
public:
    explicit RemoteReturnOutboundTransaction(ReturnData* data) : ReturnDataOutbound(data, BV_SCHEDD, BV_SCHEDD) {}
};

class RemoteReturnDataOutboundTransaction : public ReturnDataOutbound {
public:
    explicit RemoteReturnDataOutboundTransaction(ReturnData* data)
        : ReturnDataOutbound(data, BV_SCHEDD, BV_API_PROCESS) {}
};

namespace brev {
// Hands an answer to the command process at its desthostname and socketport: queued on that
// machine's "API" queue when the host is a machine of this cluster and the port a port. 0
// when queued, -1 when not (logged).
int deliverToCommandProcess(ReturnData* data);
// The kinds of return (ReturnCmdType): 1 the answer is made in the issuing cluster and goes
// straight to the command process; 0 it is made in the cluster that carried the command out
// and goes back to the issuing cluster.
enum ReturnCmdType : int { RETURN_FROM_REMOTE = 0, RETURN_DIRECT = 1 };
// The scheduler daemon that held a moved job when its move began: the last of the inbound
// scheduler daemons the job's record names that is no machine of this cluster (the move puts
// the holder last; the cluster that takes the job in appends its own daemon after it). "" when
// there is none.
string moveJobHost(const ClusterInfo& info);
}  // namespace brev
