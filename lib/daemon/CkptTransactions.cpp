/*
 * Moves checkpoint orders and updates over a BvStream, in both directions. The sending
 * transactions hold a counted reference on their record from constructor to destructor, so that it
 * survives every retry, and do_command writes it with a route word made from the sender and
 * receiver kinds. The stream has one direction at a time, so each exchange with an answer switches
 * between encode and decode at a fixed point.
 */
#include "daemon/CkptTransactions.h"

#include <cerrno>

#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

int receiveCkptData(BvStream& s, Context* into) {
    if (!into) return 1;
    s.decode();
    Element* e = into;
    // The decoder gets the pointer by reference and could change it. A different pointer
    // afterwards means that the data did not land in the caller's object, so it counts as a
    // failure.
    if (!Element::route_decode(s, e) || e != into) {
        dprintfx(D_ALWAYS, "Cannot receive %s, errno=%d.\n", into->type_name(), errno);
        return 1;
    }
    // An order that one scheduler daemon hands to another (the inbound daemon of a command
    // from another cluster to the job's) is acknowledged once it was read; what becomes of it
    // is told later, as the checkpoint goes.
    unsigned word = s.routeWord();
    // All the conditions must hold: an order whose sender is not BV_SCHEDD, for example, gets no
    // acknowledgement. A failed acknowledgement is only logged, since the order itself has been
    // read.
    if (routeTrans(word) == Trans::CkptOrder && routeSender(word) == BV_SCHEDD && routeReceiver(word) == BV_SCHEDD &&
        dynamic_cast<CkptParms*>(into)) {
        s.encode();
        int one = 1;
        if (!s.route(one) || !s.endofrecord(TRUE))
            dprintfx(D_ALWAYS, "Cannot acknowledge %s, errno=%d.\n", into->type_name(), errno);
        s.decode();
    }
    // The rest of the record is the serve loop's to skip.
    return 0;
}

int routeCkptUpdate(BvStream& s, unsigned routeWord, CkptUpdateData* u, bool toUserPort) {
    s.setRouteWord(routeWord);
    s.encode();
    HeldOutput held(s, toUserPort);
    Element* e = u;
    // The chain stops at the first failure, so held.send() is reached only with a complete record.
    if (!s.route(e) || !s.endofrecord(TRUE) || !held.send()) {
        dprintfx(D_ALWAYS, "%s Cannot send checkpoint update (%s), errno=%d.\n", u->stepId.c_str(),
                 CkptUpdateData::eventName(u->event), errno);
        return 0;
    }
    // Only a request waits for an answer; other events are done once written. If the answer cannot
    // be read, the response keeps its former value.
    if (u->event != CkptUpdateData::EVENT_REQUEST) return 1;
    s.decode();
    int answer = 0;
    if (!s.route(answer)) {
        dprintfx(D_ALWAYS, "%s Cannot receive the answer to a checkpoint request, errno=%d.\n", u->stepId.c_str(),
                 errno);
        return 0;
    }
    s.skiprecord();
    u->response = answer;
    return 1;
}

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* p, int from, int to, int retries)
    : OutboundTransAction(Trans::CkptOrder, BV_SOCK_STREAM), parms_(p), retries_(retries) {
    senderKind = from;
    receiverKind = to;
    parms_->get_ref("CkptOrderOutboundTransaction");
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() { parms_->rel_ref("CkptOrderOutboundTransaction"); }

void CkptOrderOutboundTransaction::do_command() {
    BvStream& s = *stream;
    s.setRouteWord(routeWord((BV_RouteDaemon)senderKind, (BV_RouteDaemon)receiverKind, Trans::CkptOrder));
    s.encode();
    Element* e = parms_;
    status = s.route(e) && s.endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, "%s Cannot send checkpoint order (%s), errno=%d.\n", parms_->stepId().c_str(),
                 parms_->typeName(), errno);
}

OutboundTransAction::_reinit_rc CkptOrderOutboundTransaction::reInit(int attempt) {
    // With 3 retries, attempts up to 3 are tried again; attempt 4 reports the failure to the order
    // and gives up.
    if (attempt <= retries_) return REINIT_RETRY;
    parms_->ckptOrderFailure();
    return REINIT_GIVE_UP;
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* u, int from, int to, int retries)
    : OutboundTransAction(Trans::CkptUpdate, BV_SOCK_STREAM), update_(u), retries_(retries) {
    senderKind = from;
    receiverKind = to;
    update_->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
    update_->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
    // A receiver of kind BV_API_PROCESS is what marks the port as one chosen by a user's process.
    status = routeCkptUpdate(*stream, routeWord((BV_RouteDaemon)senderKind, (BV_RouteDaemon)receiverKind,
                                                Trans::CkptUpdate),
                             update_, receiverKind == BV_API_PROCESS);
}

OutboundTransAction::_reinit_rc CkptUpdateOutboundTransaction::reInit(int attempt) {
    // With the default of -1 this never gives up. With 2, attempt 3 does, and unlike an order the
    // update is not told.
    if (retries_ < 0 || attempt <= retries_) return REINIT_RETRY;
    return REINIT_GIVE_UP;
}
