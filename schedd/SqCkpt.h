#pragma once
// Checkpoint orders (94) and updates (93) at the scheduler daemon: whether an order may go
// ahead for its step, the marks it sets, and the updates of the execution daemons that end
// a checkpoint.
#include "config/CmdParms.h"
#include "daemon/TransAction.h"

class ScheddStep;
class SqStep;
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
    explicit ScheddCkptParms(CmdType type = 0, SqDaemon* d = nullptr) : CkptParms(type), daemon(d) {}
    SqDaemon* daemon;  // the daemon that carries the order out
    string nodeName;   // the machine the order was queued to

    // Answers the requester (its reply port; nobody when negative) with a start failure
    // carrying `text`: here, or back to another cluster when the order came from there and
    // its requester waits.
    void sendStartError(string& text);
    // The order thread: takes the step's lock and sends the order. Holds one reference on
    // the parameters, released at its end.
    static void runCkptOrder(void* parms);
    // The order to the execution daemon of the step's first machine, the accounting
    // checkpoint start to all its machines; the caller holds the step's lock.
    void startCkpt(ScheddStep* s);
    // The order could not be delivered to the execution daemon.
    void ckptOrderFailure() override;
    // Seals the order and queues it to the execution daemon of the step's first machine; the
    // caller holds the step's lock. The machine's name, or "" when the step has none there is
    // an execution daemon port for.
    static string queueToFirstMachine(ScheddCkptParms* p, ScheddStep* s);
    // Stops the running checkpoint of a step that is being removed; the step is removed when
    // the checkpoint's end or its failure to start is reported. The caller holds the step's lock.
    static void abortForRemoval(ScheddStep* s);

private:
    // The order will not reach the step's first machine: the requester is told, the step's
    // marks cleared and a completion put off for the requester carried out.
    void orderNotDelivered(ScheddStep* s);
};

class ScheddCkptUpdateData : public CkptUpdateData {
public:
    explicit ScheddCkptUpdateData(SqDaemon* d = nullptr) : daemon(d) {}
    SqDaemon* daemon;
    ScheddStep* scheddStep = nullptr;  // the step runProcessData found
    int replyFlag = 0;                 // 1: the handler writes the answer back to the sender

    // Applies the update to its step under the step's lock.
    void runProcessData();
    int requestCkpt(Step* step) override;
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;

private:
    // Answers the step's waiting requester with this update (nobody waits: nothing).
    void answerRequester(SqStep* st, const char* label);
    // This update to the central manager.
    void tellNegotiator();
};

namespace sqckpt {
// A completion that was put off while a requester waited for the step's checkpoint is
// carried out now that nobody waits; the caller holds the step's lock.
void completePutOff(SqDaemon* d, ScheddStep* s);
}  // namespace sqckpt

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
