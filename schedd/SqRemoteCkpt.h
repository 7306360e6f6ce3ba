#pragma once
// The progress of a checkpoint ordered from another cluster, on its way back to the command
// that waits for it (SqRemoteCkpt.cpp):
//  - the job's scheduler daemon sends each update for that requester as RemoteCkptUpdate (146)
//    to the inbound scheduler daemon of this cluster that took the command
//    (RemoteInboundSchedd of the order's routing record);
//  - that daemon acknowledges it and hands it on, as CkptReturnData, to the scheduler daemon
//    of the issuing cluster that sent the command (LocalOutboundSchedd of OrigClusterName),
//    which gives it to the waiting command (RemoteReturn 136).
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "daemon/TransAction.h"

class SqDaemon;

namespace sqckpt {
// Sends a copy of the update, with a copy of the routing record, as RemoteCkptUpdate to the
// inbound scheduler daemon the record names. 0 queued, -1 not (logged).
int sendRemoteCkptUpdate(SqDaemon* d, CkptUpdateData* update, const RemoteCmdParms& route);
// A new record with the fields of a requester's routing record that its answers need (the
// others keep their first values).
RemoteCmdParms* copyReplyRoute(const RemoteCmdParms& r);
}  // namespace sqckpt

// RemoteCkptUpdate (146) to an inbound scheduler daemon of this cluster: the update (one
// reference held) as one element, answered with one int. Four attempts, then dropped.
class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData* update);
    ~RemoteCkptUpdateOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    CkptUpdateData* update() const { return update_; }

private:
    CkptUpdateData* update_;
    int tries_ = 0;
    int retryLimit_ = kRetryLimit;
};

// RemoteCkptUpdate (146) at the inbound scheduler daemon: acknowledged with 1, then relayed to
// the issuing cluster. Only scheduler daemons of this cluster send it (the command table's
// rule); an update without a routing record, or whose record names as the issuing cluster's
// scheduler daemon a machine that is no gateway of that cluster, is logged and dropped.
class ScheddRemoteCkptUpdateInboundTransaction : public InboundTransAction {
public:
    ScheddRemoteCkptUpdateInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    // Hands the update back to the waiting command as return data; 0.
    int sendCkptUpdateData(CkptUpdateData* update);
};
