#pragma once
// The master's orders about a daemon's own log, served alike by every daemon it sends them
// to: ControlLogging (111) and ControlSavelogs (112) switch printing and the saving of log
// files off or on (one integer element; the answer is the integer 1), Dumplogs (170) writes
// the messages the log buffer holds to the log file (no fields, no answer).
//
// NotServedCommand is the row of a number the list names for a daemon that does not take
// it: the request is refused with a line that says so (the sender is not left waiting).
#include "daemon/TransAction.h"

class ControlLoggingCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ControlSavelogsCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class DumplogsCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class NotServedCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
    void do_command() override {}
};

// The notice to the master of this machine that a full log could not be written into the
// saved-logs directory (DisableSavelog, 121): no fields, no answer.
class DisableSavelogOut : public OutboundTransAction {
public:
    explicit DisableSavelogOut(int sender);
    void do_command() override;
};

namespace brev {
// Whether this process saves its log files (ControlSavelogs; on until switched off).
bool savingLogs();
void setSavingLogs(bool on);
}  // namespace brev
