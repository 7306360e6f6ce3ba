#pragma once
// ProtocolReset (36) in and out. The receiving side sets the named machine's last known
// protocol version (a machine of the configuration only); the sending side carries a reset on.
#include "daemon/TransAction.h"
#include "wire/ProtocolReset.h"

class InProtocolResetCommand : public InboundTransAction {
public:
    InProtocolResetCommand(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

protected:
    brev::wire::ProtocolReset reset;
    bool applied = false;  // the body was read and the machine is one of the configuration
};

class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(int receiver, const string& host, int version);
    void do_command() override;
    // No answer is read; a reset that cannot be delivered is tried three times.
    _reinit_rc reInit(int attempt) override { return attempt < 3 ? REINIT_RETRY : REINIT_GIVE_UP; }

private:
    brev::wire::ProtocolReset reset_;
};
