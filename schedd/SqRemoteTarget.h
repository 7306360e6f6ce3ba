#pragma once
// Commands from another cluster, at this cluster's inbound scheduler daemon (SqRemoteTarget.cpp).
//
// ScheddRemoteCmd (142) brings a command from the gateway of another cluster: its parameters
// (the CmdParms family) with their routing record (config/RemoteCmd.h). The handler
// acknowledges it (0, or 2 when this daemon does not take that cluster's commands, -1 when
// the parameters cannot be read) and hands it on inside this cluster with one of the outbound
// transactions below: to the central manager, or to the scheduler daemon of a host the
// command names. Each of them answers the command once, as return data that goes back to the
// issuing cluster (BvNetProcess::sendCmdReturnData / sendReturnData): after a delivered
// attempt, or when it gives up.
//
// Every transaction owns the parameters it is given (one reference) and releases them when it
// goes; the handler releases the parameters no transaction took.
#include "config/RemoteCmd.h"
#include "daemon/TransAction.h"
#include "schedd/SqRemoteCmd.h"

class BvMachine;
class CkptParms;
class CmdParms;
class QueryParms;
class SqDaemon;

namespace sqremote {
// The machine record of a host of this cluster's configuration, or null.
BvMachine* knownMachine(const string& host);
// Queues a transaction on the scheduler daemon of a machine of this cluster; 1 when queued
// (the queue then holds it), else 0.
int queueSchedd(BvMachine* m, const string& host, OutboundTransAction* tx);
}  // namespace sqremote

class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
public:
    ScheddRemoteCmdInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

    // The user mapping of a command from another cluster: the command's owner, then (for a
    // cancel, a hold or a job query) its user list, each name through the cluster_user_mapper
    // exit; without the exit the names stay as they came and must be users here. The owner,
    // mapped or not, must be a user here, and not root unless ALLOW_ROOT_JOBS. A non-zero
    // result means the command was answered (refused) and the handling ends.
    int RemoteCmdUserMapper(CmdParms* parms);
    int RemoteCmdUserListMapper(QueryParms* parms);

private:
    // Names from another cluster must be users here (after the mapping): an empty or unknown
    // name is answered -9 and ends the handling (non-zero). The command's `owner` acts as
    // that user here (its uid is taken from this cluster), so it is refused the same way when
    // it is root and ALLOW_ROOT_JOBS is not set.
    int checkUser(CmdParms* parms, const string& name, bool owner);
    void dispatch(SqDaemon& d, CmdParms*& parms);
    void query(SqDaemon& d, QueryParms*& q);
    // Answers the command here: rc and text to the waiting command process.
    void answer(SqDaemon& d, CmdParms* parms, int rc, const string& text);
};

// The base of the transactions that carry a command from another cluster on inside this one:
// parameter-carrying transactions (SqRemoteCmd.h) that take a reference of their own on the
// parameters and leave their seal to the kind that needs one; the daemon sends the answers.
class TargetParmsOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    RemoteCmdParms* route() const;
    int retryCount() const { return retryCount_; }
    int retryLimit() const { return retryLimit_; }
    int transactionRc() const { return transaction_rc; }
    // Each kind answers its command once: after the attempt that was answered it sends
    // nothing more, even when the queue counts that attempt as failed (the end of the reply's
    // record could not be read).
    bool answered() const { return answered_; }
    // Gives up at once, answering the command as after the last attempt: for a transaction
    // that no queue took.
    void giveUpNow() {
        retryCount_ = retryLimit_;
        reInit(retryLimit_ + 1);
    }

protected:
    TargetParmsOutboundTransaction(Trans t, SqDaemon& d, CmdParms* parms, int limit);
    // The routed parameters (the caller ends the record); false on failure.
    bool sendParms();
    // reInit after an attempt that sent its answer: nothing more is sent.
    _reinit_rc answeredAlready(const char* fn);
    SqDaemon& daemon_;
    int retryCount_ = 0;
    int retryLimit_;
    int transaction_rc = 0;
    bool answered_ = false;
};

// Priority (38), cancel (39) and hold (40) to the central manager.
class UserCmdOutboundTransaction : public TargetParmsOutboundTransaction {
public:
    static constexpr int kRetryLimit = 3;
    UserCmdOutboundTransaction(Trans t, SqDaemon& d, CmdParms* parms);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

// Modify (35) to the central manager; a refusal comes back with the central manager's lists.
class ModifyCmdOutboundTransaction : public TargetParmsOutboundTransaction {
public:
    static constexpr int kRetryLimit = 3;
    // Above this protocol version a refusal carries the second string list.
    static constexpr int kSecondListAbove = 149;
    ModifyCmdOutboundTransaction(SqDaemon& d, CmdParms* parms);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

// The queries: each collects the text of every failed attempt and sends it with its answer.
class RemoteQueryOutboundTransaction : public TargetParmsOutboundTransaction {
public:
    const string& errorText() const { return errorText_; }

protected:
    // peerName "central manager" (the receiver is the central manager) or "Schedd".
    RemoteQueryOutboundTransaction(Trans t, SqDaemon& d, CmdParms* parms, int limit, const char* peerName);
    // A failed attempt's text (logged with the function, and kept).
    void failed(const char* fn, const string& text);
    // The common start: the header, the routed parameters, the end of the record, the switch
    // to decoding; false (texts kept, status 0) on failure.
    bool startQuery(const char* fn);
    // The give-up: rc -9 when no other code was set, then 2539-858 kept; the text for the
    // answer.
    void giveUpText(const char* fn, int attempts);
    // Fills an answer's common fields and sends it back.
    void sendAnswer(ReturnData* r);
    string header_;
    string errorText_;
    const char* peerName_;  // "central manager" or "Schedd"
};

class QueryMachinesCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
public:
    static constexpr int kRetryLimit = 5;
    QueryMachinesCmdOutboundTransaction(SqDaemon& d, CmdParms* parms)
        : RemoteQueryOutboundTransaction(Trans::QueryMachines, d, parms, kRetryLimit, "central manager") {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

class QueryClassesCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
public:
    static constexpr int kRetryLimit = 5;
    QueryClassesCmdOutboundTransaction(SqDaemon& d, CmdParms* parms)
        : RemoteQueryOutboundTransaction(Trans::QueryClassesCmd, d, parms, kRetryLimit, "central manager") {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

class QueryClustersCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
public:
    static constexpr int kRetryLimit = 5;
    QueryClustersCmdOutboundTransaction(SqDaemon& d, CmdParms* parms)
        : RemoteQueryOutboundTransaction(Trans::QueryClustersCmd, d, parms, kRetryLimit, "central manager") {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

// The multicluster query (141) to a scheduler daemon of this cluster (this one when the
// command names no host).
class QueryMClusterCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
public:
    static constexpr int kRetryLimit = 5;
    QueryMClusterCmdOutboundTransaction(SqDaemon& d, CmdParms* parms)
        : RemoteQueryOutboundTransaction(Trans::QueryMClusterCmd, d, parms, kRetryLimit, "Schedd") {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
};

// The job query (31) to the scheduler daemon of the named host, else the central manager.
class QueryRemoteJobOutboundTransaction : public TargetParmsOutboundTransaction {
public:
    static constexpr int kRetryLimit = 3;
    QueryRemoteJobOutboundTransaction(SqDaemon& d, CmdParms* parms)
        : TargetParmsOutboundTransaction(Trans::Query, d, parms, kRetryLimit) {}
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    bool connected_ = false;  // an attempt reached do_command
};

// A checkpoint order from another cluster (CkptOrder 94) to the scheduler daemon of the job:
// the order, sealed, with its routing record (RemoteInboundSchedd is this daemon). Four
// attempts; any acknowledgement is a delivery, answered at once to a command that does not
// wait for the outcome (wait 0); after the last failed attempt the command is answered -9.
class CkptCmdOutboundTransaction : public TargetParmsOutboundTransaction {
public:
    static constexpr int kRetryLimit = 3;
    CkptCmdOutboundTransaction(SqDaemon& d, CkptParms* parms);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    CkptParms* ckptParms() const;
};
