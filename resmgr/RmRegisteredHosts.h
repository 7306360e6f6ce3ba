#pragma once
// 223 QueryRegisteredHosts: the hosts of a cluster whose configuration lives in the
// configuration database, for the control command (bvrctl -g) before it runs the
// configurator on each: the database's registered hosts in its order, then the configured
// machines the database lacks. With a file configuration nothing is answered.
#include "resmgr/CollectorCmd.h"

class QueryRegisteredHostsInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};
