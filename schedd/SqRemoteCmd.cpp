// Commands for another cluster in the cluster that issued them: RemoteCmd (135), its way on
// as ScheddRemoteCmd (142), the answers that come back (RemoteReturn 136) and the order to
// the scheduler daemon of a moved job (RemoveMovedJob 144).
#include "schedd/SqRemoteCmd.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "daemon/RemoteReturn.h"
#include "model/Machine.h"
#include "schedd/SqDaemon.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"

namespace {
const char* kRemoteCmd = "RemoteCmd";

// Every answer made in this cluster: straight to the command process, data kind 1.
void answer(BvNetProcess& p, const RemoteCmdParms* r, const string& text) {
    p.sendCmdReturnData(r, brev::RETURN_DIRECT, 1, -9, -2, text);
}

// Switches the stream to encoding itself, so a caller may call it straight after decoding a
// request. It gives false when either the value or the end of the record cannot be sent; the
// callers here log that and carry on.
bool sendAck(BvStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}
}  // namespace

namespace brev {
// Like the three texts below, it ends with its own newline, which is why the callers log it with a
// bare "%s" at the end of their format.
string noInboundHostsText(const string& cluster) {
    string t;
    dprintfToBuf(t, D_ALWAYS, 1, 134, "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                 kRemoteCmd, cluster.c_str());
    return t;
}
string notInboundHostText(const char* daemonName) {
    string t;
    dprintfToBuf(t, D_ALWAYS, 1, 133, "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                 kRemoteCmd, daemonName);
    return t;
}
string remoteErrorText() {
    string t;
    dprintfToBuf(t, D_ALWAYS, 56, 26, "%s2539-851 An error occurred processing the remote command in this cluster.\n",
                 "RemoteCmd: ");
    return t;
}
string noInboundConnectionText(const string& cluster) {
    string t;
    dprintfToBuf(t, D_ALWAYS, 56, 27, "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
                 "RemoteCmd: ", cluster.c_str());
    return t;
}
}  // namespace brev

// ---------------------------------------------------------------- the outbound transactions

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(Trans t, CmdParms* parms, bool seal)
    : OutboundTransAction(t, BV_SOCK_STREAM), parms_(parms) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_SCHEDD;
    if (parms_ && seal) {
        // Set before enCryptData runs, so that the parameters already carry their final command
        // code when they are sealed.
        parms_->commandCode = number;
        enCryptData(parms_, parms_->words);
    }
}

RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction() {
    // Gives back the reference the constructor took over from its caller. The creator of the
    // transaction must therefore not release the parameters once it has handed them in.
    if (parms_) parms_->rel_ref("RemoteParmsOutboundTransaction");
    parms_ = nullptr;
}

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(BvNetProcess& process, CmdParms* parms,
                                                           const std::vector<string>& inbound, int port)
    : RemoteParmsOutboundTransaction(Trans::ScheddRemoteCmd, parms), process_(process), inbound_(inbound), port_(port) {}

RemoteCmdOutboundTransaction::~RemoteCmdOutboundTransaction() { inbound_.clear(); }

// Walks the inbound list from the given position and stops at the first host whose queue takes the
// transaction. index_ then stays on that host, which is where reInit goes on from. With three
// hosts and from = 1, a refusal by host 1 leads to host 2; if that one refuses too, the loop ends
// and the result is false. A start past the end of the list gives false at once.
bool RemoteCmdOutboundTransaction::queueFrom(size_t from) {
    RemoteCmdParms* r = parms_ ? parms_->remoteParms() : nullptr;
    if (!r) return false;
    for (index_ = from; index_ < inbound_.size(); ++index_) {
        // Each host gets its full number of attempts, whatever the host before it used up.
        retryCount_ = 0;
        // A refusal releases what it was given: the reference taken here keeps the
        // transaction for the next host.
        get_ref(__PRETTY_FUNCTION__);
        int queued = process_.queueToCluster(r->remoteCluster, inbound_[index_], port_, this);
        rel_ref(__PRETTY_FUNCTION__);
        if (queued == 1) return true;
    }
    return false;
}

// Called when queueFrom found no host, either at the first queueing or after the last retry. It
// reads the routing record out of parms_, so the caller must still hold the transaction, and with
// it the parameters.
void RemoteCmdOutboundTransaction::noHostAnswered() {
    RemoteCmdParms* r = parms_ ? parms_->remoteParms() : nullptr;
    if (!r) return;
    string text = brev::noInboundConnectionText(r->remoteCluster);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRemoteCmd, text.c_str());
    answer(process_, r, text);
}

void RemoteCmdOutboundTransaction::do_command() {
    BvStream& s = *stream;
    s.encode();
    Element* e = parms_;
    if (!parms_ || !s.route(e)) {
        dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
        // Status 0 marks the attempt as failed, which brings reInit and its retry count into play.
        // Nothing is answered to the command process here, as a later attempt or another host may
        // still succeed.
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound: Error sending endofrecord.\n");
        status = 0;
        return;
    }
    s.decode();
    int ack = -1;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
        status = 0;
        return;
    }
    // Set before the acknowledgement is looked at: any value that arrived ends the transaction. A
    // refusal is answered below and is not sent again to this or another host.
    status = 1;
    if (ack == 0) return;  // the answer comes back through RemoteReturn
    dprintfx(D_ALWAYS, "(MUSTER) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound Schedd.\n",
             ack);
    // The queue to the other cluster runs without the control: it is taken for the answer.
    WithControl c;
    // Acknowledgement 2 gets the text that names this daemon as no inbound host of the target
    // cluster. Every other nonzero value, such as -1, gets the general error text.
    string text = ack == 2 ? brev::notInboundHostText(SqDaemon::of(&process_)->myName()) : brev::remoteErrorText();
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRemoteCmd, text.c_str());
    answer(process_, parms_->remoteParms(), text);
}

// The count goes up before the comparison. With a limit of 3, failures one to three retry the same
// host, and the fourth makes the count 4 and moves on to the host after index_.
OutboundTransAction::_reinit_rc RemoteCmdOutboundTransaction::reInit(int) {
    if (++retryCount_ <= retryLimit_) return REINIT_RETRY;
    // Logged before queueFrom is called, because that resets retryCount_ to 0 for the next host.
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. Giving up.\n",
             retryCount_);
    // Once another queue has the transaction, the present one must let go of it without reporting
    // a failure; the separate return value tells it so.
    if (queueFrom(index_ + 1)) return REINIT_QUEUED_ELSEWHERE;
    noHostAnswered();
    return REINIT_GIVE_UP;
}

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& id, int result)
    : OutboundTransAction(Trans::RemoveMovedJobCmd, BV_SOCK_STREAM), jobId(id), rc(result) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_SCHEDD;
}

void RemoveMovedJobOutboundTransaction::do_command() {
    const char* host = machine ? machine->name().c_str() : "";
    BvStream& s = *stream;
    s.encode();
    // A status that is already 0 on entry sends nothing and counts as a failed attempt. The order
    // of the fields, job id and then result code, is what the receiver has to decode.
    if (!status || !s.route(jobId) || !s.route(rc) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", __PRETTY_FUNCTION__, host);
        status = 0;
        return;
    }
    s.decode();
    int ack = -1;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", __PRETTY_FUNCTION__, host);
        status = 0;
        return;
    }
    // Only 1 counts as done. Any other acknowledgement leaves the status 0 and is tried again,
    // unlike RemoteCmdOutboundTransaction, where a refusal is final.
    status = ack == 1 ? 1 : 0;
}

OutboundTransAction::_reinit_rc RemoveMovedJobOutboundTransaction::reInit(int) {
    // With a limit of 5, the first five failures retry and the sixth gives up. There is no second
    // host to turn to, as only the daemon that holds the job can use the order.
    if (++tries <= retryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", __PRETTY_FUNCTION__,
             jobId.c_str(), machine ? machine->name().c_str() : "");
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- RemoteCmd (135)

void RemoteCmdInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ RemoteCmd\n");
    SqDaemon* d = SqDaemon::of(arg);
    stream.decode();
    Element* e = nullptr;
    // The type is checked here, which is what allows the plain static_cast further down. An
    // element of another type is disposed of in the same way as a failed decoding.
    if (!Element::route_decode(stream, e) || !e || !dynamic_cast<CmdParms*>(e)) {
        dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Cannot receive command parameters.\n");
        disposeElement(e);
        if (!sendAck(stream, -1)) dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
        status = 0;
        return;
    }
    auto* p = static_cast<CmdParms*>(e);
    // This reference has one owner at a time: the refusals below release it, and otherwise the
    // outbound transaction takes it over.
    p->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_MUSTER, "(MUSTER) RemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
             p->sub_type());
    RemoteCmdParms* r = p->remoteParms();
    // Without a routing record there is nowhere to answer: the command sees the refusal in
    // the acknowledgement.
    if (!r) {
        dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: The command parameters have no routing record.\n");
        if (!sendAck(stream, -1)) dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
        p->rel_ref(__PRETTY_FUNCTION__);
        status = 0;
        return;
    }
    // From here on the command process has been told that its command was taken. Every later
    // failure must go through refuse or noHostAnswered, or the command would wait for an answer
    // that does not come. A lost acknowledgement is logged and the command still goes on.
    if (!sendAck(stream, 0)) dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
    status = 1;

    BvCluster* c = BvConfig::this_cluster;
    // The command acts for the user its credential names, and its answer goes back to the
    // machine that asked, in this cluster: what the process wrote in those fields is not
    // taken.
    const brev::PeerIdentity& who = brev::requestIdentity();
    p->user = string(who.user.c_str());
    // An unknown requester gets -1, and the check further down refuses the command.
    p->uid = who.known ? (int)who.uid : -1;
    r->OrigClusterName = c ? c->clusterName() : string();
    r->OrigHostName = peer ? peer->name() : string();
    dprintfx(D_MUSTER, "(MUSTER) RemoteCmdInboundTransaction::do_command: The target cluster is %s.\n",
             r->remoteCluster.c_str());
    // The answer from the other cluster finds its way back through this name, so it has to be the
    // daemon that sends the command out.
    r->LocalOutboundSchedd = d->localNameCopy();

    auto refuse = [&](const string& text) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRemoteCmd, text.c_str());
        // r belongs to p, so the answer must be sent before the reference is released. The caller
        // returns right after refuse and touches neither again.
        answer(*d, r, text);
        p->rel_ref(__PRETTY_FUNCTION__);
    };
    if (!who.known || who.user.empty()) {
        refuse(string::format("%s: The command's user (uid %d) has no name on this machine.\n", kRemoteCmd,
                              who.known ? (int)who.uid : -1));
        return;
    }
    // A missing cluster object is tested first, because the other tests and the look-ups below
    // call through c.
    if (!c || r->remoteCluster.empty() || c->isThisMyLocalCluster(r->remoteCluster)) {
        refuse(string::format("%s: The command names this cluster (\"%s\"), not another one.\n", kRemoteCmd,
                              r->remoteCluster.c_str()));
        return;
    }
    std::vector<string> list;
    string error;
    // A nonzero result comes with its explanation in error, which is passed to the command process
    // as it stands.
    if (c->getRemoteInboundScheddList(r->remoteCluster, list, error) != 0) {
        refuse(error);
        return;
    }
    // A list whose first name is empty counts as no list at all.
    if (list.empty() || list[0].empty()) {
        refuse(brev::noInboundHostsText(r->remoteCluster));
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER) RemoteCmdInboundTransaction::do_command: The first inbound Schedd is %s.\n",
             list[0].c_str());
    BvMCluster* mc = c->getRemoteCluster(r->remoteCluster);
    // The port is read before the cluster's reference goes back. It stays 0 when the target
    // cluster has no record here.
    int port = mc ? mc->scheddSslPort() : 0;
    if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
    // The transaction takes the parameters over with the reference taken above.
    auto* tx = new RemoteCmdOutboundTransaction(*d, p, list, port);
    // Held across both calls on the next line: when all hosts refuse, noHostAnswered still needs
    // the transaction's members. The release after it destroys the transaction, and the parameters
    // with it, if no queue holds it.
    tx->get_ref(__PRETTY_FUNCTION__);
    if (!tx->queueFrom(0)) tx->noHostAnswered();
    tx->rel_ref(__PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------- RemoteReturn (136)

void RemoteReturnInboundTransaction::do_command() {
    const char* me = "RemoteReturnInboundTransaction::do_command";
    dprintfx(D_MUSTER, "(MUSTER) %s: Received RemoteReturnCmd.\n", me);
    stream.decode();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e || !dynamic_cast<ReturnData*>(e)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot returnData object.\n", me);
        disposeElement(e);
        // In this exchange 0 means refused and 1 means received. RemoteCmd above works the other
        // way round, with 0 for taken.
        if (!sendAck(stream, 0)) dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack = %d.\n", me, 0);
        status = 0;
        return;
    }
    auto* data = static_cast<ReturnData*>(e);
    // Keeps the answer alive past its delivery, as the handling of a move below still reads its
    // fields.
    data->get_ref(me);
    dprintfx(D_MUSTER,
             "(MUSTER) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d flags = %d "
             "timestamp = %d\nmessages = %s\n",
             data->rc, data->desthostname.c_str(), data->socketport, data->type, data->cmd, data->flags, data->timestamp,
             data->messages.c_str());
    // Sent before the delivery, so the gateway of the other cluster is not kept waiting for the
    // command process, and a failed delivery does not make it send the answer again.
    if (!sendAck(stream, 1)) dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack %d.\n", me, 1);
    status = 1;

    brev::deliverToCommandProcess(data);

    if (data->cmd == transNumber(Trans::MoveJobCmd) && data->flags == 1) {
        BvCluster* c = BvConfig::this_cluster;
        // Only a scheduler daemon of this cluster is told: the host comes from the answer.
        BvMachine* m = c && !data->jobHost.empty() && c->machine(data->jobHost)
                           ? dynamic_cast<BvMachine*>(brev::machineByName(data->jobHost))
                           : nullptr;
        // The null machine is tested first, since c is known to be set only when m is. A port of 0
        // then leads to the same log line as an unknown host.
        int port = m ? c->streamPort(brev::DaemonKind::Schedd, c->machine(data->jobHost)) : 0;
        if (!m || port <= 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", me, data->jobHost.c_str());
        } else {
            // The result code of the move travels on unchanged; the daemon that holds the job
            // decides by it.
            queueTransaction(m, "schedd", port, new RemoveMovedJobOutboundTransaction(data->jobId, data->rc),
                             BV_SOCK_STREAM, 0);
        }
    }
    data->rel_ref(me);
}
