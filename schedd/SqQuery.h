#pragma once
// Query (31): the jobs a query client asks for, all of them, by job id, by step id or by
// owner, each routed whole (or with only the asked-for steps), then the ending integer.
#include <vector>

#include "daemon/TransAction.h"

class QueryParms;

class QueryInboundTransaction : public InboundTransAction {
public:
    QueryInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~QueryInboundTransaction() override;
    void do_command() override;
    int enableRoute(Element* e) override;
    int validateFailure() override;

    QueryParms* parms() const { return _parms; }
    std::vector<string>& stepIds() { return _stepIds; }

private:
    // The ending integer alone: the answer of a refused or failed query.
    void endOnly();
    QueryParms* _parms = nullptr;
    std::vector<string> _stepIds;
};
