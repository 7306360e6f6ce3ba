#pragma once
// A starter reports that a switch table could not be unloaded or that windows of a switch
// adapter failed (92); only a process of this machine may send it.
#include "startd/InboundStartd.h"

class SwitchTableFailureInboundTransaction : public InboundStartd {
public:
    SwitchTableFailureInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
