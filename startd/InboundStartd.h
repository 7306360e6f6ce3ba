#pragma once
// The base of the daemon's inbound handlers: a request is refused while the daemon shuts
// down. Who may send a transaction is the command table's column (startd/StartdCommandTable.cpp);
// what needs the message (the step's scheduler daemon, the parent in the tree) is the
// handler's.
#include "daemon/TransAction.h"

class Startd;
namespace startd {
struct StartdServices;
}

// The daemon of the process that serves a request (a handler's `arg`, a received hierarchical
// message's receiver); null when there is none.
Startd* startdOf(void* process);
// What that daemon hands its parts (its starter table, directories and parameters): all that
// most handlers use of it. Null when there is no daemon.
const startd::StartdServices* startdServicesOf(void* process);

class InboundStartd : public InboundTransAction {
public:
    InboundStartd(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;

protected:
    // The daemon this request was given to, and its services.
    Startd* daemon() const { return startdOf(arg); }
    const startd::StartdServices& daemonServices() const { return *startdServicesOf(arg); }
};
// Base of the transactions of starters and the parallel environment.
class InboundUserCmd : public InboundStartd {
public:
    InboundUserCmd(BvStream& s, Machine* m) : InboundStartd(s, m) {}
};
