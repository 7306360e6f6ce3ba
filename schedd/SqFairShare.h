#pragma once
// FairShareOrder (155) from the central manager, on the daemon's fair share
// (fairshare/ScheddFairShare.h).
#include "daemon/TransAction.h"
#include "schedd/fairshare/ScheddFairShare.h"

// FairShareOrder (155) from the central manager: 0 clears the daemon's fair-share data, 1
// replaces it with the table that follows.
class FairShareOrderInboundTransaction : public InboundTransAction {
public:
    FairShareOrderInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

private:
    void refuse();
};

