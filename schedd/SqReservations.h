#pragma once
// The scheduler daemon's reservation transactions: a user's request to make a reservation
// (123) and its forwarding to the central manager, the central manager's changes (124),
// removals (125) and job bindings (126), the full exchange of reservations (131), and the
// announcement of a job of a recurring reservation for its next occurrence (171).
#include <memory>

#include "schedd/SqTransactions.h"

class BvMakeReservationParms;
class ScheddJob;

// MakeReservation to the central manager: sent at most three times; the result (the central
// manager's code, -8 while none was read) reaches the waiting request when the transaction
// goes. The request and the transaction share the event, so that whichever goes last ends it.
class MakeReservationOutboundTransaction : public SqOutbound {
public:
    MakeReservationOutboundTransaction(BvMakeReservationParms* request, std::shared_ptr<Event> done);
    ~MakeReservationOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    BvMakeReservationParms* _request;  // the waiting handler's
    std::shared_ptr<Event> _done;
    int _attempts = 0;
    int _limit = 2;
    int _result = -8;
};

// RecurringJobArrived: a job of a recurring reservation, handed to the central manager again
// for its next occurrence; the steps are bound to the occurrence the central manager answers.
// It holds its job and counts its sends as JobArrived does.
class RecurringJobArrivedOutboundTransaction : public JobArrivedOutboundTransaction {
public:
    explicit RecurringJobArrivedOutboundTransaction(ScheddJob* j)
        : JobArrivedOutboundTransaction(Trans::RecurringJobArrived, j) {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

SQ_INBOUND(MakeReservationInboundTransaction, InboundTransAction);
SQ_INBOUND(ChangeReservationInboundTransaction, InboundTransAction);
SQ_INBOUND(RemoveReservationInboundTransaction, InboundTransAction);
SQ_INBOUND(JobBindInboundTransaction, InboundTransAction);

// SendAllReservations: the central manager's queues are drained before the exchange; the
// central manager lets them go again with EnableNegotiatorQueue.
class SendAllReservationsInboundTransaction : public InboundTransAction {
public:
    SendAllReservationsInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void log_trans_start() override;
    void do_command() override;
};

// The new reservation identifier of RecurringJobArrived: what comes before the last 'r' of
// the step's identifier (nothing when there is no 'r', or it is the first character), then
// "r." and the occurrence's binding number.
string recurringReservationId(const string& stepReservationId, int oid, int* position = nullptr);
