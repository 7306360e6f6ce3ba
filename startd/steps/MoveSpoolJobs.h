#pragma once
// MoveSpoolJobs (156): a step's scheduler daemon has moved to another host; the step, its
// starter, or the status file of the step that ended here, take the new host.
#include "startd/InboundStartd.h"

class MoveSpoolJobsInboundTransaction : public InboundStartd {
public:
    MoveSpoolJobsInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
