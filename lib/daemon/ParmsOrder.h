#pragma once
// Orders that carry the control parameters as one routed element and read no answer:
// AcctEvent 61, DrainClass 85, ResumeClass 86 (the master's, and the central manager's when it
// passes a class order on to an execution daemon).
#include "config/CmdParms.h"
#include "daemon/TransAction.h"

class ParmsOrderOut : public OutboundTransAction {
public:
    // Holds a reference on the parameters until it ends.
    ParmsOrderOut(Trans number, int sender, int receiver, CtlParms* parms);
    ~ParmsOrderOut() override;
    void do_command() override;

private:
    CtlParms* parms_;
};
