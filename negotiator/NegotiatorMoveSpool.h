#pragma once
// The central manager's side of a spool move (MoveSpoolJobsCmd 156): a scheduler daemon that
// takes over a lost daemon's job asks whether it may, and becomes the job's scheduler daemon.
#include "daemon/TransAction.h"

namespace negotiator {

// The job id, the lost daemon's host and the target's (the sender itself); one int answer:
// 1 the job is here and now the target's, 2 no such job here, 4 the lost daemon is a machine
// of the cluster and not fenced, 5 the target is fenced, 3 the target is not the sender.
class MoveSpoolJobsIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

}  // namespace negotiator
