#pragma once
// The master's accounting event (61): every running step's usage is totalled and recorded
// with the event's name, the first string of the parameters. No answer.
#include <string>

#include "startd/InboundStartd.h"

namespace startd {

// The name of a step's last accounting event after its final status code: "completed",
// "rejected", "removed", "vacated" (15), else the code's number (kept in `scratch`).
const char* lastEventName(int code, std::string& scratch);

}  // namespace startd

class AcctEventCommand : public InboundStartd {
public:
    AcctEventCommand(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};
