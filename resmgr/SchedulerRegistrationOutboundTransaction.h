#pragma once
// 210 to a scheduler daemon: the registrations it is to hold (action 0 replaces its list,
// 1 adds, 2 removes), in one record, without an answer (brev::wire::SchedulerRegistrationCmd).
#include <vector>

#include "daemon/TransAction.h"
#include "resmgr/RmSchedulerRegistrations.h"

class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
public:
    enum { REPLACE = brev::wire::SchedulerRegistrationCmd::REPLACE, ADD = brev::wire::SchedulerRegistrationCmd::ADD,
           REMOVE = brev::wire::SchedulerRegistrationCmd::REMOVE };
    SchedulerRegistrationOutboundTransaction(std::vector<SchedulerRegistration> list, int action);
    int set_thread_control() override;
    void do_command() override;
    // A scheduler daemon that cannot be reached gets the whole list again at its next
    // reset, so a few attempts are enough.
    _reinit_rc reInit(int attempt) override { return attempt < 3 ? REINIT_RETRY : REINIT_GIVE_UP; }

private:
    brev::wire::SchedulerRegistrationCmd body_;
};
