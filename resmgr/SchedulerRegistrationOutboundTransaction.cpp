/*
 * Carries a list of scheduler registrations and an action code to a scheduler daemon: the
 * constructor fills the body, and do_command encodes it as one record and reads nothing back.
 */
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"

#include "core/Log.h"
#include "wire/BvStream.h"
#include "thread/Thread.h"

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction(
    std::vector<SchedulerRegistration> list, int action)
    : OutboundTransAction(Trans::SchedulerRegistrationCmd, BV_SOCK_STREAM) {
    body_.list.registrations = std::move(list);
    body_.action = action;
    senderKind = BV_RESOURCE_MGR;
    receiverKind = BV_SCHEDD;
}

int SchedulerRegistrationOutboundTransaction::set_thread_control() {
    Thread::loseControl();
    return 0;
}

void SchedulerRegistrationOutboundTransaction::do_command() {
    stream->encode();
    // The record is ended only if the whole body was encoded; a failure of either step clears
    // status.
    status = body_.encode(*stream) && stream->endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "SchedulerRegistration: Failed to send the registration list.\n");
}
