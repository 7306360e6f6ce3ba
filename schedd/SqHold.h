#pragma once
// Holds asked of the central manager: the hold parameters and ScheddHold. Holds live in
// the central manager; the daemon only asks for them, and the hold flags come back with the
// central manager's job commands.
#include "config/CmdParms.h"
#include "containers/Vector.h"
#include "schedd/SqTransactions.h"

// Type tag and specification ids of the hold parameters.
enum : int {
    BV_TYPE_HOLDPARMS = 85,
    BV_HOLD_TYPE = 85001,
    BV_HOLD_COMMAND = 85002,
    BV_HOLD_TIME = 85003,
    BV_HOLD_LIST_FIRST = 85010,  // 85010-85013: the four lists
};

// The hold of one step or job: command type 2, the hold kind (0 user, 1 system, 3 the hold
// of a job moved between clusters), the command code 58, the administrator who asks, the
// time of the request and four lists, of which the third names steps and the fourth jobs.
class BvHoldParms : public CmdParms {
public:
    enum { USER_HOLD = 0, SYSTEM_HOLD = 1, MOVE_HOLD = 3 };
    BvHoldParms() : CmdParms(2) {}
    int sub_type() const override { return BV_TYPE_HOLDPARMS; }
    const char* type_name() const override { return "BvHoldParms"; }

    int holdType = USER_HOLD;
    int command = 0;
    int requestTime = 0;
    Vector<string> lists[4];  // each (0, 5)
    Vector<string>& stepIds() { return lists[2]; }
    Vector<string>& jobIds() { return lists[3]; }
    // The first step named, or "" (a job hold); reading it adds nothing to the list.
    string firstStep() const;

    int encode(BvStream& s) override;
    Element* fetch(BV_Specification id) override;
    int insert(BV_Specification id, Element* e) override;

    static Context* allocate();
};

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
