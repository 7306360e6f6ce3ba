#pragma once
// The administrator's commands to the scheduler daemon as a whole: Drain (45), Resume (46) and
// Flush (47) from the local master, which set the daemon's state with the configuration held
// for write, and Purge (71), which drops what is queued to named machines.
#include "daemon/TransAction.h"

class CmdParms;

// The handler of 45, 46 and 47 runs with the "Configuration" lock held for write: the start
// hook takes it, the end hook gives it up.
class ScheddStateInboundTransaction : public InboundTransAction {
public:
    ScheddStateInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void log_trans_start() override;
    void log_trans_end() override;

private:
    bool _held = false;
};

#define SQ_STATE_INBOUND(Name)                                                    \
    class Name : public ScheddStateInboundTransaction {                           \
    public:                                                                       \
        Name(BvStream& s, Machine* m) : ScheddStateInboundTransaction(s, m) {}    \
        void do_command() override;                                               \
    }

SQ_STATE_INBOUND(DrainInboundTransaction);
SQ_STATE_INBOUND(ResumeInboundTransaction);
SQ_STATE_INBOUND(FlushInboundTransaction);

// Purge: the parameters (a control-parameter object whose list names the machines) are kept
// with the transaction and released with it. The sender is checked before anything is
// answered: its credential's user must be the one the parameters name, known here under that
// id, and one of the configured administrators.
class ControlInboundTransaction : public InboundTransAction {
public:
    ControlInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~ControlInboundTransaction() override;
    void do_command() override;

private:
    // Why the sender may not purge, or "" when it may.
    string refusal() const;
    CmdParms* _parms = nullptr;
};

// The name of a user id in this machine's password database; false when it has none.
bool localUserName(int uid, string& name);

// Whether the user a request names (id and name) is the sender of the request: the id is
// known here under that name, and the request's credential is that user's. The log line of
// a refusal is the caller's.
enum class RequestUser { Matches, UnknownId, NameDiffers, NotTheSender };
RequestUser checkRequestUser(int uid, const string& user, string& localName);
