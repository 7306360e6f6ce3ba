#include "resmgr/SchedulerRegistrationOutboundTransaction.h"

#include "core/Log.h"
#include "net/BvStream.h"
#include "thread/Thread.h"

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction(
    std::vector<SchedulerRegistration> list, int action)
    : OutboundTransAction(Trans::SchedulerRegistrationCmd, BV_SOCK_STREAM), list_(std::move(list)), action_(action) {
    senderKind = BV_RESOURCE_MGR;
    receiverKind = BV_SCHEDD;
}

int SchedulerRegistrationOutboundTransaction::set_thread_control() {
    Thread::loseControl();
    return 0;
}

void SchedulerRegistrationOutboundTransaction::do_command() {
    stream->encode();
    int action = action_;
    status = rmdSchedulerRegistrationManager::routeList(*stream, list_) && stream->route(action) &&
             stream->endofrecord(TRUE);
    if (!status) brevlog(1, "SchedulerRegistration: Failed to send the registration list.\n");
}
