#pragma once
// The resource manager's handlers of the daemons' traffic: machine reports (19, 20),
// adapter lists (120), shutdown notices (24, 27), the scheduler reset (22) and the region
// managers' announcements, keep-alives and heartbeat states (189, 208, 206).
#include "net/CommandDriver.h"
#include "net/TransAction.h"

class ResMgrMachine;

// Base of the handlers of daemon traffic: the request must come from a machine of the
// configuration, which is marked as having talked to the resource manager.
class InboundColTransAction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
    void log_trans_start() override;
    int set_thread_control() override;

protected:
    ResMgrMachine* machine();
};

void resMgrCommandTable(CommandTable& t);
