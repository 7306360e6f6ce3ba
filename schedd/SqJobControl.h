#pragma once
// Job control by API processes of outside schedulers (route kind 8): DeleteJob (204),
// JobIdle (205), JobControlResumeCmd (221) and JobControlPreempt (222); and their own job's
// completion and probe by the API process of a job of the API kind: CompleteJob (89),
// JobCheck (72); and ClearJobQueueKeyCmd (152). Each handler calls the daemon's command of
// the same name (SqJobControl.cpp, SqCompleteJob.cpp).
//
// Who may send them: 204, 205 and 221 any user of a machine of the cluster, acting for the
// job's owner by name (a name that is empty, unknown, not the job's owner or not one the
// request's credential may act for is refused); 222 only the host of a registered outside
// scheduler (it names no user); 89 and 72 only the job's API host; 152 a daemon of this
// machine.
#include "schedd/SqTransactions.h"

SQ_INBOUND(JobDeleteInboundTransaction, InboundTransAction);
SQ_INBOUND(JobIdleInboundTransaction, InboundTransAction);
SQ_INBOUND(JobControlResumeInboundTransaction, InboundTransAction);
SQ_INBOUND(CompleteJobInboundTransaction, InboundTransAction);
SQ_INBOUND(JobCheckInboundTransaction, InboundTransAction);
SQ_INBOUND(ClearJobQueueKeyInboundTransaction, InboundTransAction);

class JobControlPreemptInboundTransaction : public InboundTransAction {
public:
    JobControlPreemptInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Refuses (nothing read, nothing answered) a peer that is no registered outside
    // scheduler's host.
    int commandFilter() override;
    void do_command() override;
};
