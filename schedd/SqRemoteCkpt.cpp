// The progress of a checkpoint ordered from another cluster on its way back: RemoteCkptUpdate
// (146) from the job's scheduler daemon to the inbound one, and from there the return data
// for the issuing cluster.
#include "schedd/SqRemoteCkpt.h"

#include <cerrno>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/CkptTransactions.h"
#include "daemon/RemoteReturn.h"
#include "model/Machine.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqRemoteTarget.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

namespace {
// The pointer belongs to the string passed in, so it is good only while that string lives
// unchanged; the uses here hand it straight to a log or format call.
const char* nameOf(const string& s) { return s.c_str(); }
}  // namespace

// Builds a new record holding just the fields that lead an update back to the issuing cluster:
// clusters, hosts, the two scheduler daemons and the port. Other fields of RemoteCmdParms keep
// their constructed values, so a field that the return path comes to need has to be added here as
// well.
RemoteCmdParms* sqckpt::copyReplyRoute(const RemoteCmdParms& r) {
    auto* c = new RemoteCmdParms;
    c->OrigClusterName = r.OrigClusterName;
    c->remoteCluster = r.remoteCluster;
    c->third = r.third;
    c->OrigHostName = r.OrigHostName;
    c->LocalOutboundSchedd = r.LocalOutboundSchedd;
    c->RemoteInboundSchedd = r.RemoteInboundSchedd;
    c->SocketPort = r.SocketPort;
    return c;
}

// Returns 0 once the transaction is queued and -1 for a null update, an unknown machine or a
// refused queueing. The 0 says nothing about delivery: a failed exchange shows up only in the
// transaction's status and log lines. The log lines use a pointer into the caller's update, which
// therefore has to stay alive and unchanged during the call.
int sqckpt::sendRemoteCkptUpdate(SqDaemon*, CkptUpdateData* update, const RemoteCmdParms& route) {
    if (!update) return -1;
    const char* sid = update->stepId.c_str();
    BvMachine* m = sqremote::knownMachine(route.RemoteInboundSchedd);
    if (!m) {
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n", sid,
                 nameOf(route.RemoteInboundSchedd));
        return -1;
    }
    // A copy of its own: the caller's update may be on its way elsewhere at the same time.
    auto* u = new CkptUpdateData;
    // This reference covers the function's own use. The transaction takes a second one in its
    // constructor, so the copy outlives the release at the end for as long as the transaction
    // exists.
    u->get_ref(__PRETTY_FUNCTION__);
    u->copyContent(*update);
    // The route is attached after the content is copied, so the update carries the route given by
    // the caller. The receiving daemon reads it back in sendCkptUpdateData and drops an update
    // that has none.
    RemoteCmdParms* r = copyReplyRoute(route);
    u->remoteParms(r);
    dprintfx(D_MUSTER, "(MUSTER) %s: %s Sending CkptUpdate (%s) to the inbound Schedd %s.\n", __PRETTY_FUNCTION__, sid,
             CkptUpdateData::eventName(u->event), nameOf(route.RemoteInboundSchedd));
    auto* tx = new RemoteCkptUpdateOutboundTransaction(u);
    tx->get_ref(__PRETTY_FUNCTION__);  // released here also when no queue takes it
    int queued = sqremote::queueSchedd(m, route.RemoteInboundSchedd, tx);
    tx->rel_ref(__PRETTY_FUNCTION__);
    if (queued != 1)
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s.\n", sid,
                 nameOf(route.RemoteInboundSchedd));
    u->rel_ref(__PRETTY_FUNCTION__);
    return queued == 1 ? 0 : -1;
}

// ---------------------------------------------------------------- 146 outbound

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* u)
    : OutboundTransAction(Trans::RemoteCkptUpdate, BV_SOCK_STREAM), update_(u) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_SCHEDD;
    if (update_) update_->get_ref("RemoteCkptUpdateOutboundTransaction");
}

RemoteCkptUpdateOutboundTransaction::~RemoteCkptUpdateOutboundTransaction() {
    if (update_) update_->rel_ref("RemoteCkptUpdateOutboundTransaction");
}

// Sends the update as one record, then waits for an integer in a record of its own. Status becomes
// 1 only when both directions worked, and 0 on any failure.
void RemoteCkptUpdateOutboundTransaction::do_command() {
    BvStream& s = *stream;
    s.encode();
    Element* e = update_;
    if (!update_ || !s.route(e) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s Cannot send the checkpoint update, errno=%d.\n", __PRETTY_FUNCTION__,
                 update_ ? update_->stepId.c_str() : "", errno);
        status = 0;
        return;
    }
    s.decode();
    int ack = 0;
    // Receiving the integer is what counts as the acknowledgement; its value is not compared. The
    // inbound handler below sends 1.
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s Cannot receive the acknowledgement of the checkpoint update, errno=%d.\n",
                 __PRETTY_FUNCTION__, update_->stepId.c_str(), errno);
        status = 0;
        return;
    }
    status = 1;
}

// The counter goes up before the test, so retryLimit_ is the number of retries granted. Counting
// from 0 with a limit of 3, calls one to three return REINIT_RETRY; the fourth gives up and logs
// 4.
OutboundTransAction::_reinit_rc RemoteCkptUpdateOutboundTransaction::reInit(int) {
    if (++tries_ <= retryLimit_) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s Tried to send the checkpoint update to the inbound Schedd %d times. Giving up.\n",
             __PRETTY_FUNCTION__, update_ ? update_->stepId.c_str() : "", tries_);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- 146 inbound

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    const char* fn = "ScheddRemoteCkptUpdateInbound::do_command";
    auto* u = new CkptUpdateData;
    u->get_ref(fn);
    dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    dprintfx(D_TRANSACTION, "@@@ RemoteCkptUpdate\n");
    if (receiveCkptData(stream, u) != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, errno=%d.\n",
                 errno);
        status = 0;
        u->rel_ref(fn);
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             u->stepId.c_str(), CkptUpdateData::eventName(u->event));
    // The acknowledgement goes out before the update is passed on, so it confirms receipt only.
    // The sender gets the same answer when sendCkptUpdateData later drops the update.
    stream.encode();
    int one = 1;
    if (!stream.route(one) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving checkpoint update data, errno=%d.\n",
                 errno);
        status = 0;
        u->rel_ref(fn);
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord.\n");
    stream.decode();
    status = stream.skiprecord();
    // Received and acknowledged: the command hears of it even when the rest of the record is lost.
    sendCkptUpdateData(u);
    u->rel_ref(fn);
}

// Turns the update into return data for the command that waits in the issuing cluster. The result
// is 0 in every case, also when the update is dropped, so only the log tells the two apart.
int ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(CkptUpdateData* u) {
    const char* fn = "(MUSTER) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData";
    dprintfx(D_MUSTER, "%s: Send CkptUpdate back to waiting command.\n", fn);
    RemoteCmdParms* r = u->remoteParms();
    if (!r) {
        dprintfx(D_ALWAYS, "%s: %s The checkpoint update has no routing record; it is dropped.\n", fn,
                 u->stepId.c_str());
        return 0;
    }
    // The answer goes only to a gateway scheduler daemon of the cluster the record names.
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c ? c->getRemoteCluster(r->OrigClusterName) : nullptr;
    const BvGateway* gw = mc ? mc->gateway(r->LocalOutboundSchedd) : nullptr;
    // Either role bit is enough. An unconfigured cluster, an unknown cluster name or an unlisted
    // daemon leaves gw null, which ends in the same drop. The test is done before mc is released
    // because gw was obtained from it.
    bool gateway = gw && (gw->roles & (BV_GATEWAY_INBOUND | BV_GATEWAY_OUTBOUND)) != 0;
    if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
    if (!gateway) {
        dprintfx(D_ALWAYS, "%s: %s The Schedd %s is no gateway of cluster %s; the checkpoint update is dropped.\n", fn,
                 u->stepId.c_str(), nameOf(r->LocalOutboundSchedd), nameOf(r->OrigClusterName));
        return 0;
    }
    auto* data = new CkptReturnData(u, brev::RETURN_FROM_REMOTE);
    data->get_ref(fn);
    data->flags = 1;
    data->rc = 0;
    // Two destinations are involved: host and port name the final receiver in the issuing cluster,
    // while the cluster and daemon names given to sendReturnData select the gateway that is the
    // next hop.
    data->desthostname = r->OrigHostName;
    data->socketport = r->SocketPort;
    dprintfx(D_MUSTER, "%s: Call sendReturnData to send return data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
             fn, nameOf(r->OrigClusterName), nameOf(r->LocalOutboundSchedd));
    string text;
    dprintfToBuf(text, D_ALWAYS, 54, 12, "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
                 nameOf(r->LocalOutboundSchedd));
    data->messages += text;
    SqDaemon::of(arg)->sendReturnData(data, r->OrigClusterName, r->LocalOutboundSchedd);
    data->rel_ref(fn);
    return 0;
}
