#pragma once
// Commands for another cluster, the issuing cluster's side (config/RemoteCmd.h):
//  - RemoteCmd (135) from a command process of this cluster: the command goes on to an
//    inbound scheduler daemon of the target cluster as ScheddRemoteCmd (142), tried four
//    times on each of the target's inbound hosts in turn;
//  - RemoteReturn (136) from a gateway of another cluster: the answer is handed to the
//    waiting command process, and the answer to a move tells the moved job's scheduler
//    daemon here (RemoveMovedJob 144).
// Failures found in this cluster are answered to the command process at once.
#include <vector>

#include "config/RemoteCmd.h"
#include "daemon/TransAction.h"

class BvNetProcess;
class SqDaemon;

// The outbound transactions that carry command parameters: they own them. Construction
// with `seal` sets the parameters' command code to the transaction's number and seals them.
class RemoteParmsOutboundTransaction : public OutboundTransAction {
public:
    ~RemoteParmsOutboundTransaction() override;
    CmdParms* parms() const { return parms_; }

protected:
    RemoteParmsOutboundTransaction(Trans t, CmdParms* parms, bool seal = true);  // takes the caller's reference
    void do_command() override = 0;
    CmdParms* parms_ = nullptr;
};

// ScheddRemoteCmd (142): to the target cluster's inbound scheduler daemons over TLS, four
// attempts on each, in the order of the list; an acknowledgement other than 0 is answered
// to the command process and not retried.
class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    static constexpr int kRetryLimit = 3;
    RemoteCmdOutboundTransaction(BvNetProcess& process, CmdParms* parms, const std::vector<string>& inbound, int port);
    ~RemoteCmdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

    // Queues the transaction on the first inbound host that takes it, from `from` on; false
    // when none did.
    bool queueFrom(size_t from);
    // Answers 2539-852 to the command process (no host took the command).
    void noHostAnswered();

private:
    BvNetProcess& process_;
    int retryCount_ = 0;
    int retryLimit_ = kRetryLimit;
    size_t index_ = 0;
    std::vector<string> inbound_;
    int port_;
};

// RemoveMovedJob (144): tells the scheduler daemon that holds a moved job the outcome of the
// move (the job id, then the result code; acknowledged with 1). Six attempts.
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 5;
    RemoveMovedJobOutboundTransaction(const string& jobId, int rc);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

    string jobId;
    int rc;
    int tries = 0;
    int retryLimit = kRetryLimit;
};

// RemoteCmd (135).
class RemoteCmdInboundTransaction : public InboundTransAction {
public:
    RemoteCmdInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// RemoteReturn (136).
class RemoteReturnInboundTransaction : public InboundTransAction {
public:
    RemoteReturnInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

namespace brev {
// The answer texts made in the issuing cluster.
string noInboundHostsText(const string& cluster);       // 2512-259
string notInboundHostText(const char* daemonName);      // 2512-258
string remoteErrorText();                               // 2539-851
string noInboundConnectionText(const string& cluster);  // 2539-852
}  // namespace brev
