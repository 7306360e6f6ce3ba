#pragma once
// Checkpoint orders (94) and updates (93) at the scheduler daemon: whether an order may go
// ahead for its step, the marks it sets, and the updates of the execution daemons that end
// a checkpoint.
#include "config/CmdParms.h"
#include "daemon/TransAction.h"

class ScheddStep;
class SqDaemon;

namespace sqckpt {

// What the decision of an order looks at.
struct OrderFacts {
    bool found = true;
    int state = 3;            // the step's state (3 Running)
    int checkpointing = 0;    // the step's checkpointing flag
    int replyPort = -1;       // the step's checkpoint reply port
    int ckptSetting = 1;      // the step variables' checkpoint setting (2: not enabled)
    bool coschedule = false;
    bool ckptOnVacate = false;
    bool flushMark = false;   // the step's flush-after-checkpoint mark
    int cmdType = 0;          // 0 a user's order, 3 an execution daemon's
    int type = 1;             // the order type
    bool userValid = true;    // the requester is a user of this host
    int permission = 1;       // 0 not permitted, 2 permitted as privileged, other permitted
};

// The decision: a refusal's catalogue message (set 0: none), or the order goes ahead.
struct Verdict {
    int set = 0, number = 0;
    bool accepted = false;     // marked and handed to the order thread
    bool keepMarks = false;    // a refusal that leaves the step's marks as they are
    bool vacate = false;       // a flush order for a step that no longer runs: vacate it
    bool setFlushMark = false;
    bool setHoldMark = false;
    bool privileged = false;
    bool markStep = false;     // the step was marked (an abort never marks it)
};

Verdict decideCkptOrder(const OrderFacts& f);

}  // namespace sqckpt

// The scheduler daemon's order; its start errors go to the requester.
class ScheddCkptParms : public CkptParms {
public:
    void sendStartError(string& text);
    // The order thread: passes the order on to the execution daemon of the step's first
    // machine.
    static void runCkptOrder(ScheddCkptParms* p, SqDaemon* d);
    // Seals the order and queues it to the execution daemon of the step's first machine; the
    // caller holds the step's lock. The machine's name, or "" when the step has none there is
    // an execution daemon port for.
    static string queueToFirstMachine(ScheddCkptParms* p, ScheddStep* s);
    // Stops the running checkpoint of a step that is being removed; the step is removed when
    // the checkpoint's end or its failure to start is reported. The caller holds the step's lock.
    static void abortForRemoval(ScheddStep* s);
};

class ScheddCkptUpdateData : public CkptUpdateData {
public:
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
};

class ScheddCkptOrderInboundTransaction : public InboundTransAction {
public:
    ScheddCkptOrderInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class ScheddCkptUpdateInboundTransaction : public InboundTransAction {
public:
    ScheddCkptUpdateInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
