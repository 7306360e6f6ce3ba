#pragma once
// 202 RegisterScheduler: an outside scheduler registers (or unregisters) to receive the
// resource manager's events (brev::wire::RegisterSchedulerRequest: the requesting user, its
// uid and the unregister flag, then the registration). Answer: one int, 0 done, 1 the user
// is not valid on this host, 2 not an administrator, 3 unregister of an id not registered
// (or the store could not save), -1 the request could not be read. An accepted change goes
// to every scheduler daemon that has reported, as 210.
#include "daemon/TransAction.h"

class RmRegistrationInboundTransaction : public InboundTransAction {
public:
    RmRegistrationInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
