#pragma once
// The checkpoint order (94) and update (93) on the wire, as every program sends and reads them:
// the route word, the record (CkptParms or CkptUpdateData, in their Context form) and the end
// of record; a request update (event 0) is answered with one int, the response.
#include "config/CmdParms.h"
#include "daemon/TransAction.h"

// Reads an order or an update into `into` (its tag must match). 0 when it was read.
int receiveCkptData(BvStream& s, Context* into);

// Writes an update and, for a request, reads the answer into its response. 1 when done. An
// update to a port a user's process chose (`toUserPort`) is written without the thread
// control (HeldOutput), the same bytes.
int routeCkptUpdate(BvStream& s, unsigned routeWord, CkptUpdateData* u, bool toUserPort = false);

// An order from one daemon kind to another. It holds a reference on the order; `retries`
// failed attempts are tried again, then the order's ckptOrderFailure tells its owner.
class CkptOrderOutboundTransaction : public OutboundTransAction {
public:
    CkptOrderOutboundTransaction(CkptParms* p, int from, int to, int retries = 3);
    ~CkptOrderOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    CkptParms* parms() const { return parms_; }

private:
    CkptParms* parms_;
    int retries_;
};

// An update from one daemon kind to another; it holds a reference on the update. A negative
// retry count tries again while the queue goes on trying.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    CkptUpdateOutboundTransaction(CkptUpdateData* u, int from, int to, int retries = -1);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    CkptUpdateData* update() const { return update_; }

private:
    CkptUpdateData* update_;
    int retries_;
};
