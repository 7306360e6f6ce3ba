#pragma once
// GetHistory (49): the history merge command collects the job or reservation history file
// and, when it acknowledges the transfer, the file is emptied.
#include "daemon/TransAction.h"

class GetHistoryInboundTransaction : public InboundTransAction {
public:
    GetHistoryInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    int validateFailure() override;
};
