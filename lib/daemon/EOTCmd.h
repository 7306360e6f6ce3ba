#pragma once
// The end-of-batch marker (transaction 0) that every MachineQueue keeps: run on the
// queue's connection after the batch, it closes the record being written and sends it
// at once. It runs outside the process-wide thread control.
#include "daemon/TransAction.h"

class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type) : OutboundTransAction(Trans::EndOfTransmission, type) {}
    ~EOTCmd() override = default;

    int set_thread_control() override;
    void do_command() override;
};
