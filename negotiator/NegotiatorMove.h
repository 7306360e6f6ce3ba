#pragma once
// Moves of jobs to another cluster at the central manager (NegotiatorMove.cpp).
//
// MoveJob (143) from the move command of a user of this cluster: the move parameters (one
// element, a QueryParms: jobIds()[0] the job, `text` the target cluster, the routing record
// with the port on which the command waits). Answered with one int: 0 the move was ordered,
// -1 the parameters could not be read or name no job, -2 the job is not known here, -3 the
// user may not move it (neither its owner nor an administrator), -4 the target is empty or
// this cluster. The central manager holds the job (its move hold), and sends 143 with the
// parameters to the job's scheduler daemon, which answers -1 at once; the outcome goes from
// there to the command as return data. The daemon ends the move hold with hold type 3 when
// the move failed; a moved job's steps leave with their removal.
#include "daemon/TransAction.h"

namespace negotiator {

class MoveJobRequestIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

}  // namespace negotiator
