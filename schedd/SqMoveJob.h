#pragma once
// Moving a waiting job to another cluster, and the end of a job that lives on elsewhere.
//
// MoveJob (143), from this cluster's central manager: the move parameters (one element, a
// QueryParms: jobIds()[0] the job, `text` the target cluster, the routing record of the
// moving command), answered at once with one int, -1. Every step of the job must be Idle and
// not already being moved; each is marked (Step::flags bit 0x2, its flag word kept in its
// step variables to travel with it) and the job's cluster record is filled for the move.
// The job then leaves as a moved job ("bvmovejob"): from this daemon when it is an outbound
// scheduler daemon for the target cluster, else through the first outbound daemon of this
// cluster (ForwardRemoteJob 138). The outcome goes to the moving command as return data
// (cmd 143). A move that fails here is answered, its marks cleared and the move hold of the
// central manager released (hold type 3).
//
// RemoveMovedJob (144), from a scheduler daemon of this cluster: the job id and the move's
// return code, answered with one int (1, or -1 when unreadable). 0: the owner is mailed and
// every step removed; anything else: the marks are cleared and the job released (hold type 3).
//
// RemoveDuplicateRemoteJob (148), from a machine of this cluster: the job id, answered with one
// int (1, or -1). The owner is mailed and every step removed without telling the central
// manager.
#include "core/String.h"
#include "daemon/TransAction.h"

class MoveJobInboundTransaction : public InboundTransAction {
public:
    MoveJobInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class RemoveMovedJobInboundTransaction : public InboundTransAction {
public:
    RemoveMovedJobInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class RemoveDuplicateRemoteJobInboundTransaction : public InboundTransAction {
public:
    RemoveDuplicateRemoteJobInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class SqDaemon;

namespace sqmove {
// The bit of a step's flag word that marks a step being moved to another cluster.
inline constexpr int kMovingBit = 0x2;
// The end of a move that failed: the move marks of the job's steps cleared and stored, and the
// central manager's hold of the move released (hold type 3). The caller holds the control.
void endFailedMove(SqDaemon& d, const string& jobId, const char* fn);
}  // namespace sqmove
