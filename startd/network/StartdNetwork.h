#pragma once
// The network tables of a step between the execution daemons of its tree (212): one table to
// a parent or a child, and the handler of a table that comes in.
#include "model/BvSwitchTable.h"
#include "startd/InboundStartd.h"
#include "thread/Thread.h"

class StarterTable;

class NetworkTableOutboundTransaction : public OutboundTransAction {
public:
    explicit NetworkTableOutboundTransaction(BvSwitchTable* t);  // takes a reference of its own
    ~NetworkTableOutboundTransaction() override;
    int set_thread_control() override {
        Thread::loseControl();
        return 0;
    }
    void do_command() override;
    _reinit_rc reInit(int) override;

    BvSwitchTable* table;
    // The starter table of the sending step (none: a failed delivery rejects no step).
    StarterTable* steps = nullptr;
    int ack = 0;
    int retryCount = 0;
    int retryLimit = 9;
};

// Taken from the step's parent in its tree or from one of its direct children only.
class NetworkTableInboundTransaction : public InboundStartd {
public:
    NetworkTableInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    int set_thread_control() override {
        Thread::loseControl();
        return 0;
    }
    void do_command() override;
};
