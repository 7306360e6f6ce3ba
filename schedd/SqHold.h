#pragma once
// Holds asked of the central manager: the hold parameters and ScheddHold. Holds live in
// the central manager; the daemon only asks for them, and the hold flags come back with the
// central manager's job commands.
#include "config/HoldParms.h"
#include "schedd/SqTransactions.h"

// ScheddHold to the central manager: the hold parameters, answered by one int that is not examined.
// Sent at most six times: once and five retries.
class ScheddHoldOutboundTransaction : public SqOutbound {
public:
    explicit ScheddHoldOutboundTransaction(BvHoldParms* p);
    ~ScheddHoldOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

private:
    BvHoldParms* _parms;
    int _attempts = 0;
    int _limit = 5;
};

class ScheddStep;
class SqDaemon;

namespace SqHold {
// Asks the central manager to hold the step; nothing for a step of an external scheduler.
void holdStep(SqDaemon* d, ScheddStep* s, int type);
// Completes the parameters (kind, command code, administrator, time) and queues 40; the
// caller keeps its own reference on `p`.
void sendHoldCmd(SqDaemon* d, BvHoldParms* p, int type);
}  // namespace SqHold
