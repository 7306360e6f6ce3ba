#include "daemon/ParmsOrder.h"

ParmsOrderOut::ParmsOrderOut(Trans number, int sender, int receiver, CtlParms* parms)
    : OutboundTransAction(number, BV_SOCK_STREAM), parms_(parms) {
    senderKind = sender;
    receiverKind = receiver;
    if (parms_) parms_->get_ref("ParmsOrderOut");
}

ParmsOrderOut::~ParmsOrderOut() {
    if (parms_) parms_->rel_ref("ParmsOrderOut");
}

void ParmsOrderOut::do_command() {
    stream->encode();
    status = parms_ && stream->route(static_cast<Element&>(*parms_)) ? 1 : 0;
    // An order whose record could not be closed has not reached the peer: it is sent again.
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}
