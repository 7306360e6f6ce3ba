#pragma once
// Mail between clusters at the scheduler daemon: RemoteMail (139), mail of another cluster
// for a user here, taken only from the gateways of other clusters over TLS; ForwardMail
// (149), mail that a daemon of this cluster hands to this outbound scheduler daemon for
// another cluster, taken only from the machines of this cluster.
#include "daemon/TransAction.h"

class RemoteMailInboundTransaction : public InboundTransAction {
public:
    RemoteMailInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class ForwardMailInboundTransaction : public InboundTransAction {
public:
    ForwardMailInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
