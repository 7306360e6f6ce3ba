#pragma once
// Scale-across at the central manager (docs/scale-across.md): the handlers of the reports the
// main cluster's scheduler daemon sends a member cluster's central manager (174-179), of its
// reset (180), and the one outbound form every request of the exchange uses.
#include <functional>

#include "daemon/TransAction.h"

namespace negotiator {

// 174-179: a scale-across step's state, from the scheduler daemon of the main cluster that
// owns it (over TLS): the step id, the dispatch time and, from a newer peer, one more int;
// answered 1. An ended or vacated step lets its machines here go.
class RemoteStepReportIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// 180 RemoteResetCM from the main cluster's scheduler daemon: no body, no answer; this
// central manager fetches its share of that daemon's scale-across jobs again (181) and
// unblocks the daemon's queue to it (182).
class RemoteResetCMIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

}  // namespace negotiator

// A request of the central manager: `body` writes it; `answer`, when given, reads the
// answer record on the same connection (false: the attempt failed). Tried up to `limit`
// times; `atEnd` runs when the transaction goes, sent, given up or never queued (it lets go
// of what the lambdas hold).
class NegotiatorExchange : public OutboundTransAction {
public:
    NegotiatorExchange(Trans number, int receiver, std::function<bool(BvStream&)> body,
                       std::function<bool(BvStream&)> answer, int limit = 3, std::function<void()> atEnd = nullptr);
    ~NegotiatorExchange() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    std::function<bool(BvStream&)> body_, answer_;
    int limit_;
    std::function<void()> atEnd_;
};
