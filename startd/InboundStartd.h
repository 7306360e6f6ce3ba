#pragma once
// The base of the daemon's inbound handlers: a request is refused while the daemon shuts
// down. Who may send a transaction is the command table's column (startd/StartdCommandTable.cpp);
// what needs the message (the step's scheduler daemon, the parent in the tree) is the
// handler's.
#include "daemon/TransAction.h"

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
};
// Base of the transactions of starters and the parallel environment.
class InboundUserCmd : public InboundStartd {
public:
    InboundUserCmd(BvStream& s, Machine* m) : InboundStartd(s, m) {}
};
