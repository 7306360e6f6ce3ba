/*
 * Carries a command's answer back to the process waiting for it, either straight to its port on a
 * machine of this cluster or through a scheduler daemon of the issuing cluster. The senders for
 * commands and for jobs build a counted ReturnData, choose the way and drop their own reference,
 * while a queued transaction keeps one of its own. sendReturnData falls back to the direct way
 * when the issuing cluster is this one. A result of 0 means queued, not delivered: later failures
 * appear only in the log. Spool move results use a separate transaction that copies its record.
 */
#include "daemon/RemoteReturn.h"

#include <errno.h>
#include <string.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "wire/MoveSpoolMessages.h"

ReturnDataOutbound::ReturnDataOutbound(ReturnData* data, int sender, int receiver)
    : OutboundTransAction(Trans::RemoteReturnCmd, BV_SOCK_STREAM), data_(data) {
    senderKind = sender;
    receiverKind = receiver;
    // The senders release their reference as soon as the transaction is queued, so this one keeps
    // the answer alive through the later attempts.
    if (data_) data_->get_ref("ReturnDataOutbound");
}

ReturnDataOutbound::~ReturnDataOutbound() {
    if (data_) data_->rel_ref("ReturnDataOutbound");
}

// Sends the answer as one record, then waits for one int on the same stream. Status becomes 1 only
// after that int was read; each earlier exit leaves 0.
void ReturnDataOutbound::do_command() {
    BvStream& s = *stream;
    s.encode();
    Element* e = data_;
    // The queue to a command process runs its transactions under the thread control: the port
    // is one the command process chose, and the answer is written once the control is given
    // back (HeldOutput), so that a process that reads slowly, or not at all, holds only this
    // queue, not every other handler of the daemon.
    HeldOutput held(s);
    if (!data_ || !s.route(e) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot send the return data.\n", __PRETTY_FUNCTION__);
        status = 0;
        return;
    }
    if (!held.send()) {
        // Saved first, because the logging call may change errno before strerror reads it.
        int err = errno;
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot send the return data to host %s port %d: %s.\n",
                 __PRETTY_FUNCTION__, data_->desthostname.c_str(), data_->socketport, strerror(err));
        status = 0;
        return;
    }
    s.decode();
    int ack = 0;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive the acknowledgement of the return data.\n", __PRETTY_FUNCTION__);
        status = 0;
        return;
    }
    // Drops what is left of the acknowledgement's record, so that a further read on this
    // connection would start at a new record.
    s.skiprecord();
    status = 1;
}

// With attempt counting the sends made so far, 1, 2 and 3 ask for another and 4 gives up, which
// makes four sends in all.
OutboundTransAction::_reinit_rc ReturnDataOutbound::reInit(int attempt) {
    if (attempt <= kRetryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(MUSTER) %s: Tried to send the return data for %s port %d %d times. Giving up.\n",
             __PRETTY_FUNCTION__, data_ ? data_->desthostname.c_str() : "", data_ ? data_->socketport : -1, attempt);
    return REINIT_GIVE_UP;
}

int brev::deliverToCommandProcess(ReturnData* d) {
    if (!d) return -1;
    BvCluster* c = BvConfig::this_cluster;
    // Only a machine of this cluster is sent to: the host and port come from the answer.
    if (!c || d->desthostname.empty() || !c->machine(d->desthostname)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", __PRETTY_FUNCTION__,
                 d->desthostname.c_str());
        return -1;
    }
    // Port 0 or a negative one means that no process can be waiting; the upper bound is the
    // largest TCP port.
    if (d->socketport <= 0 || d->socketport > 65535) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: No port to send the return data to on host %s (port %d).\n",
                 __PRETTY_FUNCTION__, d->desthostname.c_str(), d->socketport);
        return -1;
    }
    // Null both when the name has no machine object and when the object is not a BvMachine, so one
    // test covers the two cases.
    auto* m = dynamic_cast<BvMachine*>(brev::machineByName(d->desthostname));
    if (!m) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", __PRETTY_FUNCTION__,
                 d->desthostname.c_str());
        return -1;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending return data to host %s.\n", __PRETTY_FUNCTION__, d->desthostname.c_str());
    // The transaction takes its own reference to d, and the caller still has to release the one it
    // holds. The queue's 1 becomes 0 here, anything else -1.
    return queueTransaction(m, "API", d->socketport, new RemoteReturnDataOutboundTransaction(d), BV_SOCK_STREAM, 0) == 1
               ? 0
               : -1;
}

namespace {
// An answer with one reference (the caller's, under `label`) for the command process waiting
// at host and port.
ReturnData* newAnswer(int dataType, int cmd, int rc, const string& text, const string& host, int port,
                      const char* label) {
    // The reference is taken under the caller's label, and the caller must release it under the
    // same one once it has handed the answer on.
    auto* d = new ReturnData;
    d->get_ref(label);
    d->rc = rc;
    d->cmd = cmd;
    d->type = dataType;
    d->messages = text;
    d->desthostname = host;
    d->socketport = port;
    return d;
}
}  // namespace

int BvNetProcess::sendCmdReturnData(const RemoteCmdParms* r, int returnCmdType, int dataType, int cmd, int rc,
                                    const string& text) {
    if (!r) return -1;
    ReturnData* d = newAnswer(dataType, cmd, rc, text, r->OrigHostName, r->SocketPort, __PRETTY_FUNCTION__);
    // Only RETURN_DIRECT goes straight to the command process; any other value takes the way
    // through the issuing cluster.
    int result = returnCmdType == brev::RETURN_DIRECT ? brev::deliverToCommandProcess(d)
                                                      : sendReturnData(d, r->OrigClusterName, r->LocalOutboundSchedd);
    // Released whether or not queueing worked: a queued transaction has its own reference.
    d->rel_ref(__PRETTY_FUNCTION__);
    return result;
}

// Walks the list from its end, passing over empty names and machines of this cluster. With hosts A
// and B from elsewhere followed by C of this cluster, C is skipped and B is returned. Without a
// cluster configuration no name counts as local, so the last one that is not empty is returned.
string brev::moveJobHost(const ClusterInfo& info) {
    BvCluster* c = BvConfig::this_cluster;
    for (auto it = info.inboundScheddHosts.rbegin(); it != info.inboundScheddHosts.rend(); ++it)
        if (!it->empty() && !(c && c->machine(*it))) return *it;
    return string();
}

int BvNetProcess::sendSubmitReturnData(Job* job, int returnCmdType, int dataType, int cmd, int rc,
                                       const string& text, bool outcome) {
    ClusterInfo* info = job ? job->clusterInfo() : nullptr;
    // A job without cluster information, or with a report port of 0 or less, has no command to
    // answer; this also covers a null job.
    if (!info || info->reportPort <= 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: No submitting command to report to for job %s: %s", __PRETTY_FUNCTION__,
                 job ? job->id().c_str() : "", text.c_str());
        return -1;
    }
    // The command that moved a job waits where the move was issued.
    const bool moved = info->movedJob == 1;
    // Host and cluster fall back separately: a moved job whose record lacks the issuing host but
    // names the issuing cluster uses the submit host together with that cluster.
    const string& host = moved && !info->origHostName.empty() ? info->origHostName : job->submitHost;
    const string& cluster = moved && !info->origClusterName.empty() ? info->origClusterName : info->submittingCluster;
    ReturnData* d = newAnswer(dataType, cmd, rc, text, host, info->reportPort, __PRETTY_FUNCTION__);
    d->jobId = job->id();
    // The flag and the holder's host are filled in only for the outcome of a move, on a job marked
    // as moved; other answers keep the values a new ReturnData starts with.
    if (outcome && moved && cmd == transNumber(Trans::MoveJobCmd)) {
        d->flags = 1;
        d->jobHost = brev::moveJobHost(*info);
    }
    int result;
    if (returnCmdType == brev::RETURN_DIRECT) {
        result = brev::deliverToCommandProcess(d);
    } else if (info->outboundScheddHosts.empty()) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s passed no outbound scheduler daemon to report through.\n",
                 __PRETTY_FUNCTION__, d->jobId.c_str());
        result = -1;
    } else {
        // The branch above has ruled out an empty list, on which back() would be undefined. The
        // last outbound daemon recorded is the one reported through.
        result = sendReturnData(d, cluster, info->outboundScheddHosts.back());
    }
    // Every branch above sets result and comes through here; a return added between newAnswer and
    // this line would leak the answer.
    d->rel_ref(__PRETTY_FUNCTION__);
    return result;
}

// Borrows d: the caller's reference is neither taken over nor released, whatever the result.
int BvNetProcess::sendReturnData(ReturnData* d, const string& origCluster, const string& localOutbound) {
    if (!d) return -1;
    BvCluster* c = BvConfig::this_cluster;
    if (c && c->isThisMyLocalCluster(origCluster)) return brev::deliverToCommandProcess(d);
    BvMCluster* mc = c ? c->getRemoteCluster(origCluster) : nullptr;
    // The port has to be read before the reference to the cluster is released; after that mc is
    // only compared with null and no longer followed.
    int port = mc ? mc->scheddSslPort() : 0;
    if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
    if (!mc || localOutbound.empty()) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: No scheduler daemon of cluster %s to send the return data for %s to.\n",
                 __PRETTY_FUNCTION__, origCluster.c_str(), d->desthostname.c_str());
        return -1;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending return data to %s in cluster %s.\n", __PRETTY_FUNCTION__,
             localOutbound.c_str(), origCluster.c_str());
    return queueToCluster(origCluster, localOutbound, port, new RemoteReturnOutboundTransaction(d)) == 1 ? 0 : -1;
}

namespace {

// One result of a spool move to the bvrmovespool command; tried kRetryLimit + 1 times.
class MoveSpoolReturnOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // Copies the result, since the caller's record is a local variable that is gone before the
    // queue sends it.
    explicit MoveSpoolReturnOutboundTransaction(const brev::wire::MoveSpoolReturn& r)
        : OutboundTransAction(Trans::MoveSpoolJobsCmd, BV_SOCK_STREAM), r_(r) {
        senderKind = BV_SCHEDD;
        receiverKind = BV_API_PROCESS;
    }
    // Unlike the ReturnData transactions, this one reads no acknowledgement: it only writes the
    // record and sets status to 0 when that fails.
    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        if (!r_.encode(s) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot send the result of job %s to bvrmovespool.\n",
                     __PRETTY_FUNCTION__, r_.jobId.c_str());
            status = 0;
        }
    }
    // Counts in its own field and ignores the argument: the counter reaches 1, 2 and 3 for a retry
    // and 4 for giving up.
    _reinit_rc reInit(int) override {
        if (++attempts_ <= kRetryLimit) return REINIT_RETRY;
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The result of job %s was not taken by bvrmovespool: %s",
                 __PRETTY_FUNCTION__, r_.jobId.c_str(), r_.message.c_str());
        return REINIT_GIVE_UP;
    }

private:
    brev::wire::MoveSpoolReturn r_;
    int attempts_ = 0;
};

}  // namespace

int BvNetProcess::sendMoveSpoolReturnData(Job* job, int dataType, int rc, const string& message, int port,
                                          const string& host, int final) {
    brev::wire::MoveSpoolReturn r;
    r.dataType = dataType;
    // A null job is allowed and gives an empty identifier, for a result that belongs to no
    // particular job.
    r.jobId = job ? job->id() : string();
    r.rc = rc;
    r.message = message;
    r.final = final;
    BvCluster* c = BvConfig::this_cluster;
    // Only the command on a machine of this cluster is answered, at a port it named.
    auto* m = c && !host.empty() && c->machine(host) ? dynamic_cast<BvMachine*>(brev::machineByName(host)) : nullptr;
    // A null m stands for a missing cluster configuration, an empty host, a host outside this
    // cluster or one without a BvMachine object.
    if (!m || port <= 0 || port > 65535) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: No bvrmovespool command at host %s port %d for job %s: %s",
                 __PRETTY_FUNCTION__, host.c_str(), port, r.jobId.c_str(), message.c_str());
        return -1;
    }
    return queueTransaction(m, "API", port, new MoveSpoolReturnOutboundTransaction(r), BV_SOCK_STREAM, 0) == 1 ? 0
                                                                                                           : -1;
}
