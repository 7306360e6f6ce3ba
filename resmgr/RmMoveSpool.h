#pragma once
// 156 MoveSpoolJobs: the check a scheduler daemon asks, job by job, before it takes over the
// spooled jobs of a lost one: the previous scheduler daemon must be fenced (or unknown), the
// target known and not fenced, and the job in the job mirror. One int answers; nothing is
// changed.
#include "daemon/TransAction.h"

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
