// Commands from another cluster at this cluster's inbound scheduler daemon: the ScheddRemoteCmd
// handler, the transactions that carry the commands on inside the cluster and answer them,
// and the text job query (bvqsProcess).
#include "schedd/SqRemoteTarget.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMasterConfig.h"
#include "config/BvStanza.h"
#include "config/CmdParms.h"
#include "config/QueryIds.h"
#include "containers/BTree.h"
#include "core/Log.h"
#include "core/UserCache.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "daemon/RemoteReturn.h"
#include "daemon/SenderRule.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqUserMapper.h"
#include "thread/Thread.h"
#include "thread/Event.h"
#include "thread/Process.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/MClusterMessages.h"

namespace {

constexpr const char* kPrefix = "RemoteCmd: ";
constexpr int kSet = 56;

const char* nameOf(const string& s) { return s.c_str(); }

// The name of a host as this cluster's configuration knows it (the name of its stanza);
// unknown names stay as they are.
void adjustHostName(string& host) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* m = c && !host.empty() ? c->machine(host) : nullptr;
    if (m) host = m->name();
}

// Rewrites the host list of the query in place, so the transaction built from the same parameters
// later carries the configured names. An empty entry or a host without a stanza passes through
// unchanged, and no entry is dropped.
void normaliseHosts(QueryParms* q) {
    Vector<string>& h = brev::hosts(*q);
    for (int i = 0; i < h.count(); ++i) adjustHostName(h[i]);
}

using sqremote::knownMachine;
using sqremote::queueSchedd;

// Copies element by element from the containers the stream fills to the std::vector fields of the
// return data. The source stays as it was, and an empty source gives an empty vector.
template <class T>
std::vector<T> toVector(Vector<T>& v) {
    std::vector<T> out;
    for (int i = 0; i < v.count(); ++i) out.push_back(v[i]);
    return out;
}

// One failed attempt's "The %s route from the %s failed" text.
// Reads a reply's sequence of elements up to the integer element that ends it, handing each
// record of kind T to take (with a reference held while it runs) and dropping any other
// element. False when an element cannot be decoded.
template <class T, class Take>
bool readSequence(BvStream& s, Take take) {
    // The loop ends at an integer element or at the first decoding failure. Two records followed
    // by an integer give two calls of take and true; an integer at the very start gives true with
    // no call, so an empty result is a success and not an error.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            // A failed decode can still have left an element behind; it is disposed of here
            // because the caller never sees it.
            if (e) disposeElement(e);
            return false;
        }
        // Just the type of the closing element matters; its value is not read. The rest of the
        // record is left to the caller, which follows a successful read with skiprecord.
        if (e->type() == BV_INTEGER) {
            disposeElement(e);
            return true;
        }
        if (auto* t = dynamic_cast<T*>(e)) {
            t->get_ref("readSequence");
            take(t);
            t->rel_ref("readSequence");
        } else {
            disposeElement(e);
        }
    }
}

string routeFailed(const string& header, const char* part, const char* peer) {
    string t;
    dprintfToBuf(t, D_ALWAYS, kSet, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", header.c_str(),
                 part, peer);
    return t;
}

}  // namespace

// Two conditions must hold: the host has a stanza in this cluster's configuration, and the machine
// record found under that name is a BvMachine. A null result is what the callers use to answer
// that the host is missing or unknown, so they test it before building a transaction.
BvMachine* sqremote::knownMachine(const string& host) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c || host.empty() || !c->machine(host)) return nullptr;
    return dynamic_cast<BvMachine*>(brev::machineByName(host));
}

// Returns 0 without touching tx when there is no cluster, no machine or no usable port. The
// transaction then still belongs to the caller, which must hold a reference of its own and end it
// with giveUpNow so that the waiting command gets an answer.
int sqremote::queueSchedd(BvMachine* m, const string& host, OutboundTransAction* tx) {
    BvCluster* c = BvConfig::this_cluster;
    int port = c ? c->streamPort(brev::DaemonKind::Schedd, c->machine(host)) : 0;
    if (!m || port <= 0) return 0;
    return queueTransaction(m, "schedd", port, tx, BV_SOCK_STREAM, 0);
}

// ================================================================ ScheddRemoteCmd (142)

void ScheddRemoteCmdInboundTransaction::do_command() {
    // The handler answers in two stages. First comes an ack on this connection: -1 for unreadable
    // parameters, 2 for a refused cluster, 0 for a command taken in. The command's real result
    // travels later as return data to the issuing cluster, sent either from here or by the
    // transaction that dispatch queues.
    dprintfx(D_TRANSACTION, "@@@ ScheddRemoteCmd\n");
    SqDaemon& d = *SqDaemon::of(arg);
    stream.decode();
    Element* e = nullptr;
    int decoded = Element::route_decode(stream, e);
    // The cast is made only after a successful decode, so a half-read element counts as no
    // parameters at all. An element of another type ends in the same refusal, and e is still
    // disposed of there.
    CmdParms* parms = decoded && e ? dynamic_cast<CmdParms*>(e) : nullptr;
    RemoteCmdParms* r = parms ? parms->remoteParms() : nullptr;
    if (!parms || !r) {
        // Parameters without their routing record cannot be answered: refused as unreadable.
        if (e) disposeElement(e);
        dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        stream.encode();
        int ack = -1;
        status = stream.route(ack) && stream.endofrecord(TRUE);
        if (!status) dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    status = decoded;
    // This is the handler's own reference. It is released once: on the refusal below, inside
    // dispatch when a transaction takes the parameters over, or at the end of this method when
    // parms is still set.
    parms->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
             parms->commandKind);
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's cluster %s.\n",
             nameOf(r->OrigClusterName));
    BvCluster* c = BvConfig::this_cluster;
    // The issuing cluster is the one the gateway's certificate and address name; a command
    // that claims another cluster is not taken.
    const std::string& from = brev::requestCluster();
    bool inbound = c && c->amIInboundMachine(r->OrigClusterName);
    // The test for an empty name comes first because two empty strings compare equal: without it,
    // a request with no known cluster would match a command that leaves its cluster name blank.
    bool sameCluster = !from.empty() && from == r->OrigClusterName.str();
    if (!inbound || !sameCluster) {
        if (inbound)
            dprintfx(D_ALWAYS,
                     "(MUSTER) ScheddRemoteCmdInbound: The command names cluster %s but comes from a gateway of cluster %s.\n",
                     nameOf(r->OrigClusterName), from.c_str());
        else
            dprintfx(D_ALWAYS,
                     "(MUSTER) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command from cluster %s\n",
                     d.localNameCopy().c_str(), nameOf(r->OrigClusterName));
        stream.encode();
        // The value 2 tells the sender that the command was read but refused, which differs from
        // the -1 for parameters that could not be read. No return data follows a refusal.
        int ack = 2;
        stream.route(ack) && stream.endofrecord(TRUE);
        parms->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
    stream.encode();
    int ack = 0;
    status = stream.route(ack) && stream.endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");

    // A nonzero result from the mapper means that the failure has already been answered, so
    // nothing more is sent. dispatch receives parms by reference and sets it to null when it hands
    // the reference on; that is what keeps the release below from running twice.
    if (RemoteCmdUserMapper(parms) == 0) dispatch(d, parms);
    // What no transaction took goes with the handler.
    if (parms) parms->rel_ref(__PRETTY_FUNCTION__);
}

// Returns 0 once parms->uid holds the id of a valid local user and parms->user holds the local
// name. Returns -1 after an answer with code -9 has been sent, so a caller must not answer again.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms* parms) {
    SqDaemon& d = *SqDaemon::of(arg);
    // No mapping program: the name stays as it came, and must be a user here (not root
    // unless ALLOW_ROOT_JOBS).
    if (!d.userMapperConfigured()) return checkUser(parms, parms->user, true);
    RemoteCmdParms* r = parms->remoteParms();
    // The mapper works on copies, so parms keeps the name it came with until the mapped name has
    // also passed checkUser.
    string user = parms->user, cluster = r->OrigClusterName, mapped, message;
    int rc = d.userMapperProcess(user, cluster, mapped, message);
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user name is %s, message is %s, rc = %d\n",
             user.c_str(), mapped.c_str(), message.c_str(), rc);
    if (rc == 0) {
        // The mapped name must be a user here, as an unmapped one must.
        if (checkUser(parms, mapped, true) != 0) return -1;
        parms->user = mapped;
        return 0;
    }
    // What the exit said stays in the log; the command hears that the mapping failed.
    BvCluster* c = BvConfig::this_cluster;
    string path = c ? c->clusterUserMapper() : string(), text;
    dprintfToBuf(text, D_ALWAYS, kSet, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n", kPrefix,
                 path.c_str(), -1);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    dprintfx(D_MUSTER,
             "(MUSTER)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             nameOf(r->OrigHostName), r->SocketPort, nameOf(r->OrigClusterName));
    answer(d, parms, -9, text);
    return -1;
}

// Works on the users a command names as its subjects, not on the user who issued it. Returns 0 to
// go on and -1 when an answer has already been sent. An empty list needs no mapping and returns 0.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(QueryParms* q) {
    SqDaemon& d = *SqDaemon::of(arg);
    Vector<string>& users = brev::users(*q);
    if (!d.userMapperConfigured()) {
        // No mapping program: the names stay as they came, and each must be a user here.
        for (int i = 0; i < users.count(); ++i)
            if (checkUser(q, users[i], false) != 0) return -1;
        return 0;
    }
    RemoteCmdParms* r = q->remoteParms();
    dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is %d\n",
             q->commandKind);
    // The list changes only when every name has been mapped; the first failure ends it.
    std::vector<string> copy = toVector(users);
    string cluster = r->OrigClusterName;
    bool failed = false;
    for (string& name : copy) {
        string mapped, message;
        int rc = d.userMapperProcess(name, cluster, mapped, message);
        dprintfx(D_MUSTER,
                 "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, mapped user name is %s, message is %s, rc = %d\n",
                 name.c_str(), mapped.c_str(), message.c_str(), rc);
        if (rc != 0) {
            failed = true;
            break;
        }
        name = mapped;
    }
    if (!failed) {
        // The copy was made from the same list and has kept its length, so the indexes match one
        // to one.
        for (int i = 0; i < (int)copy.size(); ++i) users[i] = copy[(size_t)i];
        return 0;
    }
    dprintfx(D_MUSTER,
             "(MUSTER)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper failed, send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             nameOf(r->OrigHostName), r->SocketPort, nameOf(r->OrigClusterName));
    string text;
    dprintfToBuf(text, D_ALWAYS, kSet, 23, "%s2539-848 The user list mapper failed in cluster %s.\n", kPrefix,
                 nameOf(r->remoteCluster));
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    answer(d, q, -9, text);
    return -1;
}

// With owner true the name is the account the command acts as: its uid goes into the parameters
// and root needs ALLOW_ROOT_JOBS. With owner false the name is an entry of the user list: it only
// has to exist, root is accepted and parms->uid stays untouched. An empty name is never found. On
// failure the answer with -9 goes out from here, before the return of -1.
int ScheddRemoteCmdInboundTransaction::checkUser(CmdParms* parms, const string& name, bool owner) {
    brev::UserEntry u;
    bool found = !name.empty() && brev::userByName(name.str(), u);
    BvCluster* c = BvConfig::this_cluster;
    // The owner acts here as this user: as root only where root may run jobs.
    if (found && owner && u.uid == 0 && !(c && c->allowRootJobs())) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: the user %s is root here and ALLOW_ROOT_JOBS is not set.\n",
                 __PRETTY_FUNCTION__, name.c_str());
        found = false;
    }
    if (found) {
        if (owner) parms->uid = (int)u.uid;
        return 0;
    }
    RemoteCmdParms* r = parms->remoteParms();
    string text;
    dprintfToBuf(text, D_ALWAYS, kSet, 22,
                 "%s2539-847 The mapped user name %s is not a valid user in cluster %s. The user mapping failed.\n",
                 kPrefix, name.empty() ? "\"\"" : name.c_str(), nameOf(r->remoteCluster));
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    answer(*SqDaemon::of(arg), parms, -9, text);
    return -1;
}

// The routing record inside the parameters says where the answer goes, so the parameters must
// still be held when this is called. In dispatch and query it is therefore used only on paths that
// have not handed the reference on.
void ScheddRemoteCmdInboundTransaction::answer(SqDaemon& d, CmdParms* parms, int rc, const string& text) {
    d.sendCmdReturnData(parms->remoteParms(), brev::RETURN_FROM_REMOTE, 1, transNumber(Trans::RemoteCmd), rc, text);
}

// Either queues one transaction and leaves parms null, or leaves parms set for the handler to
// release. Each break out of the switch leads to the answer at the end, so a kind whose parameters
// have the wrong type is answered like an unknown kind.
void ScheddRemoteCmdInboundTransaction::dispatch(SqDaemon& d, CmdParms*& parms) {
    RemoteCmdParms* r = parms->remoteParms();
    auto* q = dynamic_cast<QueryParms*>(parms);
    // The transaction holds the parameters from now on (its own reference); the handler lets
    // its reference go and queues it for the central manager. A queue that does not take it
    // (no central manager known) leaves it to give up at once: the command is answered.
    auto toCm = [&](TargetParmsOutboundTransaction* tx) {
        // The order matters. The transaction took its reference when it was constructed as the
        // argument of this call, so the parameters outlive this release. parms is captured by
        // reference, and setting it to null reaches the handler's own pointer.
        parms->rel_ref(__PRETTY_FUNCTION__);
        parms = nullptr;
        // Holds the transaction across the queueing: a queue that takes it may finish with it
        // before this function goes on, and one that refuses it leaves it to be ended here.
        tx->get_ref(__PRETTY_FUNCTION__);
        if (d.queueNegotiator(tx) != 1) {
            dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCmdInbound: No central manager to send the remote command to.\n");
            tx->giveUpNow();
        }
        tx->rel_ref(__PRETTY_FUNCTION__);
    };
    int kind = parms->commandKind;
    switch (kind) {
    case REMOTE_PRIO:
    case REMOTE_CANCEL:
    case REMOTE_HOLD: {
        // A priority, cancel or hold command must arrive as query parameters; otherwise it falls
        // through to the error answer below.
        if (!q) break;
        // Cancel and hold can name hosts and users, which must be turned into this cluster's names
        // before the central manager sees them. A priority command skips both steps. When the user
        // list fails, its answer has already been sent, and parms stays set for the handler to
        // release.
        if (kind != REMOTE_PRIO) {
            normaliseHosts(q);
            if (RemoteCmdUserListMapper(q) != 0) return;
        }
        Trans t = kind == REMOTE_PRIO ? Trans::UserPrioCmd : kind == REMOTE_CANCEL ? Trans::UserCancelCmd : Trans::ScheddHold;
        dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for %s request.\n",
                 kind == REMOTE_PRIO ? "prio" : kind == REMOTE_CANCEL ? "cancel" : "hold");
        toCm(new UserCmdOutboundTransaction(t, d, parms));
        return;
    }
    case REMOTE_MODIFY: {
        dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM for modify request.\n");
        toCm(new ModifyCmdOutboundTransaction(d, parms));
        return;
    }
    case REMOTE_QUERY:
        if (!q) break;
        query(d, q);
        // query works on its own pointer q. When it has given the parameters to a transaction it
        // sets q to null, and that has to be carried over to parms, or the handler would release a
        // reference it no longer holds.
        if (!q) parms = nullptr;
        return;
    case REMOTE_CKPT: {
        auto* ckpt = dynamic_cast<CkptParms*>(parms);
        if (!ckpt) break;
        dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for checkpoint request.\n");
        // The job's scheduler daemon sends the checkpoint's progress back through this one.
        r->RemoteInboundSchedd = d.localNameCopy();
        BvMachine* m = knownMachine(r->ScheddHostName);
        if (!m) {
            // No host, or one that is no machine of this cluster: nobody to hand the order to.
            dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
            dprintfx(D_MUSTER, "(MUSTER)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                     nameOf(r->OrigHostName), r->SocketPort, nameOf(r->OrigClusterName));
            string text;
            dprintfToBuf(text, D_ALWAYS, kSet, 21, "%s2539-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                         kPrefix, nameOf(r->remoteCluster));
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
            answer(d, parms, -9, text);
            // parms is still set here, so the handler releases it after this return.
            return;
        }
        dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
        // The transaction takes a reference of its own; the handler lets its own go.
        auto* tx = new CkptCmdOutboundTransaction(d, ckpt);
        parms->rel_ref(__PRETTY_FUNCTION__);
        parms = nullptr;
        // r lies inside the parameters, and the handler's reference to them has just gone. The
        // transaction holds them, and this reference holds the transaction, so r->ScheddHostName
        // can still be read for the queueing below.
        tx->get_ref(__PRETTY_FUNCTION__);
        if (queueSchedd(m, r->ScheddHostName, tx) != 1) {
            dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCmdInbound: The checkpoint order cannot be queued for the Schedd on %s.\n",
                     m->name().c_str());
            tx->giveUpNow();
        }
        tx->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    default: break;
    }
    dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", kind);
    // The command process waits for an answer: it gets one.
    string text = string::format("%sThe remote command of kind %d is not known in cluster %s.\n", kPrefix, kind,
                                 nameOf(r->remoteCluster));
    answer(d, parms, -9, text);
}

// Chooses the target by the command the query was issued as. Machines, classes and clusters go to
// the central manager; a multicluster query goes to a scheduler daemon; a job query is run here as
// text or goes to the central manager or a named scheduler daemon. On return q is null if a
// transaction took the parameters and unchanged if the query was answered here.
void ScheddRemoteCmdInboundTransaction::query(SqDaemon& d, QueryParms*& q) {
    RemoteCmdParms* r = q->remoteParms();
    normaliseHosts(q);
    int orig = r->OrigCmd;
    // Only the job query has its user list mapped. A failure there has already been answered, so
    // the return is silent.
    if (orig == transNumber(Trans::Query) && RemoteCmdUserListMapper(q) != 0) return;
    r->RemoteInboundSchedd = d.localNameCopy();
    // The header is a copy of its own, made while the parameters are surely held. The lambdas
    // below use it after the parameters have been given away, when r may no longer be read.
    string header = brev::makeQueryDebugHeader(r);
    const char* h = header.c_str();
    // As for the commands for jobs: the transaction holds the parameters, the handler lets go.
    auto give = [&] {
        q->rel_ref(__PRETTY_FUNCTION__);
        q = nullptr;
    };
    // Expects the caller to have taken a reference on tx before queueing it, and releases that
    // one. Any result other than 1 means that no queue has the transaction, so it is made to give
    // up and answer the command.
    auto queued = [&](TargetParmsOutboundTransaction* tx, int rc) {
        if (rc != 1) {
            dprintfx(D_ALWAYS, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: The query cannot be queued.\n", h);
            tx->giveUpNow();
        }
        tx->rel_ref(__PRETTY_FUNCTION__);
    };
    auto toCm = [&](TargetParmsOutboundTransaction* tx) {
        // tx already exists as the argument of this call and holds the parameters, so letting go
        // here cannot free them.
        give();
        tx->get_ref(__PRETTY_FUNCTION__);
        queued(tx, d.queueNegotiator(tx));
    };
    if (orig == transNumber(Trans::QueryMachines)) {
        dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending QueryMachinesCmdOutboundTransaction to CM for status request.\n", h);
        toCm(new QueryMachinesCmdOutboundTransaction(d, q));
    } else if (orig == transNumber(Trans::QueryClassesCmd)) {
        dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending QueryClassesCmdOutboundTransaction to CM.\n", h);
        toCm(new QueryClassesCmdOutboundTransaction(d, q));
    } else if (orig == transNumber(Trans::QueryClustersCmd)) {
        dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending QueryClustersCmdOutboundTransaction to CM for status request.\n", h);
        toCm(new QueryClustersCmdOutboundTransaction(d, q));
    } else if (orig == transNumber(Trans::QueryMClusterCmd)) {
        // Without a named host the query is meant for this daemon itself. It still goes through
        // the transaction and the queue, so the local case and the remote case share one path.
        string host = r->ScheddHostName.empty() ? d.localNameCopy() : r->ScheddHostName;
        BvMachine* m = knownMachine(host);
        if (!m) {
            // This failure is answered with the return type of the multicluster query and code -3,
            // and not through answer(). The local reference keeps data alive while its fields are
            // filled and sent, and is released right after.
            auto* data = new QMclusterReturnData;
            data->get_ref(__PRETTY_FUNCTION__);
            string text;
            dprintfToBuf(text, D_PROCESS, "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found in cluster %s.\n",
                         h, nameOf(r->ScheddHostName), nameOf(r->remoteCluster));
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
            data->flags = 1;
            data->rc = -3;
            data->messages += text;
            data->desthostname = r->OrigHostName;
            data->socketport = r->SocketPort;
            d.sendReturnData(data, r->OrigClusterName, r->LocalOutboundSchedd);
            data->rel_ref(__PRETTY_FUNCTION__);
            return;
        }
        dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending QueryMClusterCmdOutboundTransaction to Schedd for status request.\n", h);
        auto* tx = new QueryMClusterCmdOutboundTransaction(d, q);
        give();
        tx->get_ref(__PRETTY_FUNCTION__);
        queued(tx, queueSchedd(m, host, tx));
    } else if (orig == transNumber(Trans::Query)) {
        if (q->flags & REMOTE_QUERY_TEXT) {
            string steps;
            // Builds one list with a space after each identifier, step ids before job ids: a step
            // S and a job J give "S J ". The trailing space does no harm, because bvqsProcess
            // drops empty words when it splits the list.
            for (int i = 0; i < q->stepIds().count(); ++i) steps += q->stepIds()[i] + " ";
            for (int i = 0; i < q->jobIds().count(); ++i) steps += q->jobIds()[i] + " ";
            dprintfx(D_MUSTER, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: bvrq -s %s\n", h, steps.c_str());
            string output;
            int rc = d.bvqsProcess(steps, r->remoteCluster, output);
            dprintfx(D_MUSTER, "(MUSTER)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send bvrq -s output to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                     nameOf(r->OrigHostName), r->SocketPort, nameOf(r->OrigClusterName));
            // The query ran to its end inside this call. The parameters were not handed on, q
            // stays set, and the handler releases them.
            answer(d, q, rc, output);
            return;
        }
        if (r->ScheddHostName.empty()) {
            dprintfx(D_MUSTER, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to CM.\n", h);
            auto* tx = new QueryRemoteJobOutboundTransaction(d, q);
            // The same transaction class serves the central manager and the scheduler daemons, so
            // the receiver is set here, before the transaction is queued, and not in a
            // constructor.
            tx->receiverKind = BV_NEGOTIATOR;
            toCm(tx);
            return;
        }
        BvMachine* m = knownMachine(r->ScheddHostName);
        if (!m) {
            // The command process waits for an answer: the host is not one of this cluster.
            string text = string::format("%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be found in cluster %s.\n",
                                         h, nameOf(r->ScheddHostName), nameOf(r->remoteCluster));
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
            answer(d, q, -9, text);
            return;
        }
        dprintfx(D_MUSTER, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                 h, nameOf(r->ScheddHostName));
        auto* tx = new QueryRemoteJobOutboundTransaction(d, q);
        give();
        tx->get_ref(__PRETTY_FUNCTION__);
        queued(tx, queueSchedd(m, r->ScheddHostName, tx));
    } else {
        dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n", h);
        // The command process waits for an answer: it gets one.
        string text = string::format("%s%s: The query %d is not known in cluster %s.\n", kPrefix, h, orig,
                                     nameOf(r->remoteCluster));
        answer(d, q, -9, text);
    }
}

// ================================================================ the outbound transactions

namespace {
// Takes the reference while the base class is being initialised, before the creator lets its own
// go. A null pointer is passed on as it is.
CmdParms* referenced(CmdParms* p) {
    if (p) p->get_ref("TargetParmsOutboundTransaction");
    return p;
}
}  // namespace

TargetParmsOutboundTransaction::TargetParmsOutboundTransaction(Trans t, SqDaemon& d, CmdParms* parms, int limit)
    : RemoteParmsOutboundTransaction(t, referenced(parms), false), daemon_(d), retryLimit_(limit) {}

// An attempt can send its answer and still end with a failed status, for instance when the end of
// the peer's record cannot be read. The queue may then ask for another attempt, and a second one
// would answer the same command twice.
OutboundTransAction::_reinit_rc TargetParmsOutboundTransaction::answeredAlready(const char* fn) {
    dprintfx(D_MUSTER, "(MUSTER) %s: The command was answered; it is not sent again.\n", fn);
    return REINIT_GIVE_UP;
}

RemoteCmdParms* TargetParmsOutboundTransaction::route() const { return parms_ ? parms_->remoteParms() : nullptr; }

// Switches the stream to sending and routes the parameters, but does not end the record. Each
// caller sends the endofrecord itself and reports that failure separately. Without parameters the
// result is false.
bool TargetParmsOutboundTransaction::sendParms() {
    stream->encode();
    Element* e = parms_;
    return parms_ && stream->route(e);
}

// ---------------------------------------------------------------- UserCmd (38, 39, 40)

UserCmdOutboundTransaction::UserCmdOutboundTransaction(Trans t, SqDaemon& d, CmdParms* parms)
    : TargetParmsOutboundTransaction(t, d, parms, kRetryLimit) {
    receiverKind = BV_NEGOTIATOR;
    // The number of this transaction becomes the command code, so one class serves priority,
    // cancel and hold. The code is set and enCryptData is run once, in the constructor; each retry
    // sends these same parameters.
    parms_->commandCode = number;
    enCryptData(parms_, parms_->words);
}

void UserCmdOutboundTransaction::do_command() {
    // Each attempt starts without an error, so the code left by a failed attempt does not reach
    // the answer of a later one.
    transaction_rc = 0;
    RemoteCmdParms* r = route();
    if (!sendParms()) {
        dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Cannot send parameters to CM.\n");
        transaction_rc = -1;
        status = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Error sending endofrecord.\n");
        transaction_rc = -1;
        status = 0;
        return;
    }
    stream->decode();
    int ack = 0;
    // A failure anywhere up to this point leaves status 0 and answered_ false, so reInit may try
    // again. Once the ack has been read, its value is only logged: its arrival is what lets the
    // command be reported as sent, with code 1.
    if (!stream->route(ack) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. \n");
        transaction_rc = -1;
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "(MUSTER) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    dprintfx(D_MUSTER, "(MUSTER)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
             nameOf(r->OrigHostName), r->SocketPort, nameOf(r->OrigClusterName), transaction_rc);
    string text;
    dprintfToBuf(text, D_ALWAYS, 54, 13, "The remote command has been sent to the central manager in cluster %s.\n",
                 nameOf(r->remoteCluster));
    dprintfx(D_MUSTER, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    answered_ = true;
    daemon_.sendCmdReturnData(r, brev::RETURN_FROM_REMOTE, 1, transNumber(Trans::RemoteCmd), 1, text);
    status = 1;
}

namespace {
string sendFailedText(RemoteCmdParms* r) {
    string text;
    dprintfToBuf(text, D_ALWAYS, kSet, 24, "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
                 kPrefix, nameOf(r->remoteCluster));
    return text;
}
}  // namespace

// Counts failed attempts. With a limit of 5, failures one to five return REINIT_RETRY and the
// sixth gives up, so the count in the log is 6. The give-up sends the answer with -9, because a
// command process is still waiting for a result.
OutboundTransAction::_reinit_rc UserCmdOutboundTransaction::reInit(int) {
    if (answered_) return answeredAlready(__PRETTY_FUNCTION__);
    if (++retryCount_ <= retryLimit_) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(MUSTER)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retryCount_);
    string text = sendFailedText(route());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    answered_ = true;
    daemon_.sendCmdReturnData(route(), brev::RETURN_FROM_REMOTE, 1, transNumber(Trans::RemoteCmd), -9, text);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- ModifyCmd (35)

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(SqDaemon& d, CmdParms* parms)
    : TargetParmsOutboundTransaction(Trans::JobModify, d, parms, kRetryLimit) {
    receiverKind = BV_NEGOTIATOR;
}

// Beyond the plain ack, this exchange can bring back a refusal with lists of errors. A refusal is
// a final answer and is passed on with code -2; only a broken exchange is tried again.
void ModifyCmdOutboundTransaction::do_command() {
    transaction_rc = 0;
    RemoteCmdParms* r = route();
    dprintfx(D_MUSTER, "(MUSTER)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    auto fail = [&](const char* text) {
        dprintfx(D_ALWAYS, "%s", text);
        transaction_rc = -1;
        status = 0;
    };
    if (!sendParms()) return fail("(MUSTER)ModifyCmdOutbound: Cannot send parameters to CM.\n");
    if (!stream->endofrecord(TRUE)) return fail("(MUSTER)ModifyCmdOutbound: Error sending endofrecord.\n");
    stream->decode();
    int ack = 0;
    if (!stream->route(ack) || !stream->skiprecord())
        return fail("(MUSTER)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n");
    dprintfx(D_MUSTER, "(MUSTER) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack);
    std::vector<int> ints;
    std::vector<string> strings, strings2;
    if (ack != 0) {
        transaction_rc = -2;
        // The peer's version decides how many lists are on the wire. Reading a third list from a
        // peer that sends two would fail and turn a proper refusal into a retry.
        bool second = remoteVersion() > kSecondListAbove;
        // The lists as the central manager writes them: the codes, the step ids and, from a
        // newer one, the reasons.
        Vector<int> vi;
        Vector<string> vs, vr;
        bool ok = stream->route(vi) && stream->route(vs) && (!second || stream->route(vr));
        if (ok) {
            ints = toVector(vi);
            strings = toVector(vs);
            strings2 = toVector(vr);
        }
        // fail replaces the -2 set above with -1 and status 0: lists that cannot be read count as
        // a broken exchange, not as a refusal.
        if (!ok) return fail("(MUSTER)ModifyCmdOutbound: Cannot receive the error lists from central manager.\n");
    }
    // The record of the ack was already skipped when the ack was read. The lists follow in a
    // record of their own, so there is a second end to skip only when ack is not 0.
    int skipped = ack == 0 ? 1 : stream->skiprecord();
    auto* data = new ModifyReturnData;
    data->get_ref(__PRETTY_FUNCTION__);
    data->flags = 1;
    data->rc = transaction_rc;
    data->desthostname = r->OrigHostName;
    data->socketport = r->SocketPort;
    if (transaction_rc == 0) {
        dprintfx(D_MUSTER, "(MUSTER)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        dprintfToBuf(data->messages, D_ALWAYS, 54, 13,
                     "The remote command has been sent to the central manager in cluster %s.\n", nameOf(r->remoteCluster));
    } else {
        dprintfx(D_MUSTER, "(MUSTER)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. transaction_rc = %d\n",
                 transaction_rc);
        data->ints = std::move(ints);
        // The step ids and reasons are moved, so the local vectors must not be used after this.
        // From a peer without the third list, strings2 is empty.
        data->strings = std::move(strings);
        data->strings2 = std::move(strings2);
    }
    // Answered: final, whatever the end of the refusal's record did (reInit sends nothing more).
    answered_ = true;
    daemon_.sendReturnData(data, r->OrigClusterName, r->LocalOutboundSchedd);
    data->rel_ref(__PRETTY_FUNCTION__);
    status = skipped;
}

OutboundTransAction::_reinit_rc ModifyCmdOutboundTransaction::reInit(int) {
    if (answered_) return answeredAlready(__PRETTY_FUNCTION__);
    if (++retryCount_ <= retryLimit_) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(MUSTER)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retryCount_);
    string text = sendFailedText(route());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    answered_ = true;
    daemon_.sendCmdReturnData(route(), brev::RETURN_FROM_REMOTE, 1, transNumber(Trans::RemoteCmd), -1, text);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- CkptCmd (94)

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(SqDaemon& d, CkptParms* parms)
    : TargetParmsOutboundTransaction(Trans::CkptOrder, d, parms, kRetryLimit) {
    parms_->commandCode = number;
    enCryptData(parms_, parms_->words);
}

// The cast needs no check because the constructor accepts nothing but CkptParms.
CkptParms* CkptCmdOutboundTransaction::ckptParms() const { return static_cast<CkptParms*>(parms_); }

void CkptCmdOutboundTransaction::do_command() {
    CkptParms* p = ckptParms();
    RemoteCmdParms* r = route();
    const char* sid = p->stepId().c_str();
    dprintfx(D_MUSTER, "(MUSTER)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n", sid,
             p->typeName());
    transaction_rc = 0;
    if (!sendParms()) {
        dprintfx(D_ALWAYS, "(MUSTER)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n", sid,
                 errno);
        transaction_rc = -1;
        status = 0;
        return;
    }
    int ack = 0;
    bool ended = stream->endofrecord(TRUE);
    // The stream turns to receiving only after the record has been ended. If that failed, the
    // condition below stops at its first test and no ack is read.
    if (ended) stream->decode();
    if (!ended || !stream->route(ack) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, "(MUSTER)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, errno=%d.\n",
                 sid, errno);
        transaction_rc = -1;
        status = 0;
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    // status is set before the test on wait, so both ways out of this method count as delivered.
    // Only the command that does not wait is answered here, with code 0.
    status = 1;
    // Delivered. A command that waits hears of the checkpoint as it goes (RemoteCkptUpdate).
    if (p->wait() != 0) return;
    dprintfx(D_MUSTER, "(MUSTER)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
             nameOf(r->OrigHostName), r->SocketPort, nameOf(r->OrigClusterName), 0);
    string text;
    dprintfToBuf(text, D_ALWAYS, 54, 14, "The remote command has been sent to the Schedd in cluster %s.\n",
                 nameOf(r->remoteCluster));
    dprintfx(D_MUSTER, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    answered_ = true;
    daemon_.sendCmdReturnData(r, brev::RETURN_FROM_REMOTE, 1, transNumber(Trans::RemoteCmd), 0, text);
}

OutboundTransAction::_reinit_rc CkptCmdOutboundTransaction::reInit(int attempt) {
    if (answered_) return answeredAlready(__PRETTY_FUNCTION__);
    const char* sid = ckptParms()->stepId().c_str();
    // The queue counts the attempts made; an order no queue took is given up at once.
    retryCount_ = std::max(retryCount_ + 1, attempt);
    dprintfx(D_ALWAYS, "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n", sid);
    if (retryCount_ <= retryLimit_) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. Giving up.\n",
             sid, retryCount_);
    transaction_rc = -1;
    RemoteCmdParms* r = route();
    string text;
    dprintfToBuf(text, D_ALWAYS, 6, 14,
                 "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be sent to the %3$s on node %4$s.\n",
                 "CkptCmd", sid, "Schedd", nameOf(r->RemoteInboundSchedd));
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    answered_ = true;
    daemon_.sendCmdReturnData(r, brev::RETURN_FROM_REMOTE, 1, transNumber(Trans::RemoteCmd), -9, text);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- the queries

RemoteQueryOutboundTransaction::RemoteQueryOutboundTransaction(Trans t, SqDaemon& d, CmdParms* parms, int limit,
                                                               const char* peerName)
    : TargetParmsOutboundTransaction(t, d, parms, limit), peerName_(peerName) {
    // The peer name does two jobs: it appears in the messages and it picks the receiver. Exactly
    // "Schedd" leaves receiverKind alone; any other text makes the transaction one for the central
    // manager, so a change of wording here changes the routing.
    if (std::strcmp(peerName, "Schedd") != 0) receiverKind = BV_NEGOTIATOR;
}

// Texts add up over the attempts. A query that fails once and then succeeds is answered with code
// 0 and still carries the text of the first failure in its messages. transaction_rc is left to the
// caller.
void RemoteQueryOutboundTransaction::failed(const char* fn, const string& text) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, text.c_str());
    errorText_ += text;
    status = 0;
}

// The common first half of the queries: it sends the parameters and turns the stream to receiving.
// On false the failure is already recorded and the caller just returns. transaction_rc stays 0 for
// a failure to send, which giveUpText later turns into -9, whereas a caller that fails while
// reading can set -5 of its own.
bool RemoteQueryOutboundTransaction::startQuery(const char* fn) {
    transaction_rc = 0;
    header_ = brev::makeQueryDebugHeader(route()) + ": ";
    if (!sendParms()) {
        string t;
        dprintfToBuf(t, D_ALWAYS, kSet, 28, "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                     header_.c_str(), peerName_);
        failed(fn, t);
        return false;
    }
    if (!stream->endofrecord(TRUE)) {
        string t;
        dprintfToBuf(t, D_ALWAYS, kSet, 29, "%s2539-854 An error occurred sending endofrecord. Will Retry.\n", header_.c_str());
        failed(fn, t);
        return false;
    }
    stream->decode();
    return true;
}

void RemoteQueryOutboundTransaction::giveUpText(const char* fn, int attempts) {
    if (transaction_rc == 0) transaction_rc = -9;
    // The header is still empty when no attempt ever started, as with a query that no queue took.
    if (header_.empty()) header_ = brev::makeQueryDebugHeader(route()) + ": ";
    string t;
    dprintfToBuf(t, D_ALWAYS, kSet, 33, "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
                 header_.c_str(), peerName_, attempts);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, t.c_str());
    errorText_ += t;
}

// Fills in the address and result and sends. The caller must hold a reference on data and release
// it afterwards. answered_ is set before the sending, so from here on reInit refuses another
// attempt whatever status the caller sets.
void RemoteQueryOutboundTransaction::sendAnswer(ReturnData* data) {
    RemoteCmdParms* r = route();
    data->flags = 1;
    data->rc = transaction_rc;
    data->desthostname = r->OrigHostName;
    data->socketport = r->SocketPort;
    data->messages += errorText_;
    answered_ = true;
    daemon_.sendReturnData(data, r->OrigClusterName, r->LocalOutboundSchedd);
}

// A query's give-up: the count, the texts, an empty answer of its kind.
#define QUERY_GIVE_UP(Answer)                                            \
    if (answered_) return answeredAlready(__PRETTY_FUNCTION__);          \
    if (++retryCount_ <= retryLimit_) return REINIT_RETRY;               \
    giveUpText(__PRETTY_FUNCTION__, retryCount_);                        \
    auto* data = new Answer;                                             \
    data->get_ref(__PRETTY_FUNCTION__);                                  \
    sendAnswer(data);                                                    \
    data->rel_ref(__PRETTY_FUNCTION__);                                  \
    return REINIT_GIVE_UP

void QueryMachinesCmdOutboundTransaction::do_command() {
    dprintfx(D_MUSTER, "(MUSTER)QueryMachinesCmdOutboundTransaction::do_command: Sending query machines request to CM.\n");
    if (!startQuery(__PRETTY_FUNCTION__)) return;
    auto* data = new QmachineReturnData;
    data->get_ref(__PRETTY_FUNCTION__);
    if (!readSequence<MachineGroupRecord>(*stream, [&](MachineGroupRecord* g) { data->addGroup(g); })) {
        transaction_rc = -5;
        // A sequence that breaks off is never answered in part: the groups collected so far go
        // with data, and the next attempt starts a new one.
        failed(__PRETTY_FUNCTION__, routeFailed(header_, "Machine", peerName_));
        data->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    // The end of the record decides whether the connection goes on; the answer is sent either
    // way, and once sent it is final (reInit sends nothing more).
    int skipped = stream->skiprecord();
    sendAnswer(data);
    data->rel_ref(__PRETTY_FUNCTION__);
    status = skipped;
}

// The macro holds the whole body, including the return statements. The answer after the last
// attempt has the type the command expects but no groups in it, just the code and the collected
// texts.
OutboundTransAction::_reinit_rc QueryMachinesCmdOutboundTransaction::reInit(int) { QUERY_GIVE_UP(QmachineReturnData); }

void QueryClassesCmdOutboundTransaction::do_command() {
    dprintfx(D_MUSTER, "(MUSTER)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to CM.\n");
    if (!startQuery(__PRETTY_FUNCTION__)) return;
    Vector<string> names;
    Vector<int> maxSlots, freeSlots, constraints;
    const char* part = nullptr;
    // The four lists must be read in exactly this order. The chain stops at the first that fails,
    // and part keeps its name for the message; a null part afterwards means that all four were
    // read.
    if (!stream->route(names)) part = "classNames";
    else if (!stream->route(maxSlots)) part = "maximumSlots";
    else if (!stream->route(freeSlots)) part = "freeSlots";
    else if (!stream->route(constraints)) part = "classConstraints";
    if (part) {
        transaction_rc = -5;
        failed(__PRETTY_FUNCTION__, routeFailed(header_, part, peerName_));
        return;
    }
    stream->skiprecord();
    std::vector<string> local;
    if (BT_Path* tree = BvConfig::select_tree(BV_STANZA_CLASS)) {
        dprintfx(D_LOCKING, " LOCK: Requested lock for class bt_ptr in %s\n", __PRETTY_FUNCTION__);
        SimpleVector<BT_Path::PList> pv(0, 5);
        // The tree is walked under its lock, and the names are copied into local before the lock
        // is released. Nothing is sent while it is held, so a slow connection cannot block other
        // users of the class tree.
        tree->lock()->p();
        dprintfx(D_LOCKING, " LOCK: Acquired lock for class bt_ptr in %s\n", __PRETTY_FUNCTION__);
        for (void* e = tree->locate_first(pv); e; e = tree->locate_next(pv))
            local.push_back(static_cast<BvConfig*>(e)->name());
        tree->lock()->v();
        dprintfx(D_LOCKING, " LOCK: Released lock for class bt_ptr in %s\n", __PRETTY_FUNCTION__);
    }
    auto* data = new QclassReturnData;
    data->get_ref(__PRETTY_FUNCTION__);
    data->classNames = toVector(names);
    data->maximumSlots = toVector(maxSlots);
    data->freeSlots = toVector(freeSlots);
    data->classConstraints = toVector(constraints);
    // These are the class names from this daemon's own configuration; the other lists are those
    // the central manager sent. Without a class tree the vector is empty and the answer is sent
    // all the same.
    data->localClassNames = std::move(local);
    sendAnswer(data);
    data->rel_ref(__PRETTY_FUNCTION__);
    status = 1;
}

OutboundTransAction::_reinit_rc QueryClassesCmdOutboundTransaction::reInit(int) {
    // A give-up is an answer with a failure (-9 when no attempt set another code).
    if (answered_) return answeredAlready(__PRETTY_FUNCTION__);
    if (++retryCount_ <= retryLimit_) return REINIT_RETRY;
    giveUpText(__PRETTY_FUNCTION__, retryCount_);
    answered_ = true;
    // Unlike the other queries, this give-up sends plain command return data and not an empty
    // class answer. It therefore sets answered_ itself, which sendAnswer does elsewhere.
    daemon_.sendCmdReturnData(route(), brev::RETURN_FROM_REMOTE, 1, transNumber(Trans::RemoteCmd), transaction_rc,
                              errorText_);
    return REINIT_GIVE_UP;
}

void QueryClustersCmdOutboundTransaction::do_command() {
    if (!startQuery(__PRETTY_FUNCTION__)) return;
    auto* data = new QclusterReturnData;
    data->get_ref(__PRETTY_FUNCTION__);
    // The name is fetched once, before the records arrive, and written into each of them before it
    // is added. The peer's records are not relied on for it.
    string cm = daemon_.cmName();
    auto take = [&](ClusterRecord* c) {
        c->centralManager = cm;
        data->add(c);
    };
    if (!readSequence<ClusterRecord>(*stream, take)) {
        transaction_rc = -5;
        failed(__PRETTY_FUNCTION__, routeFailed(header_, "Cluster", peerName_));
        data->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    int skipped = stream->skiprecord();
    sendAnswer(data);
    data->rel_ref(__PRETTY_FUNCTION__);
    status = skipped;
}

OutboundTransAction::_reinit_rc QueryClustersCmdOutboundTransaction::reInit(int) { QUERY_GIVE_UP(QclusterReturnData); }

// The peer first sends a count in a record of its own, then the clusters. A negative count is an
// error from the peer, answered at once with -5 and not retried; zero gives a good answer without
// clusters; only a positive count has records to decode.
void QueryMClusterCmdOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_MUSTER, "(MUSTER)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to Schedd.\n");
    if (!startQuery(fn)) return;
    int count = 0;
    if (!brev::wire::MClusterAnswer::routeCount(*stream, count) || !stream->skiprecord()) {
        string t;
        dprintfToBuf(t, D_ALWAYS, kSet, 30, "%s2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
                     header_.c_str());
        failed(fn, t);
        return;
    }
    auto* data = new QMclusterReturnData;
    data->get_ref(fn);
    if (count < 0) {
        transaction_rc = -5;
        string t;
        dprintfToBuf(t, D_ALWAYS, kSet, 31, "%s2539-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n",
                     header_.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, t.c_str());
        errorText_ += t;
    } else if (count > 0) {
        brev::wire::MClusterAnswer a;
        // Whether a version line comes with the records depends on the peer's version, so this
        // must be settled before decodeRecords reads anything. A line that was expected but came
        // empty is logged, and the clusters are used all the same.
        a.withVersion = brev::wire::MClusterAnswer::versionLineFor(remoteVersion());
        if (!a.decodeRecords(*stream, count)) {
            failed(fn, routeFailed(header_, "BvMCluster", peerName_));
            data->rel_ref(fn);
            return;
        }
        if (a.withVersion && a.version.empty()) dprintfx(D_ALWAYS, "(MUSTER)%s:  Error receiving version\n", fn);
        data->clusters = std::move(a.clusters);
        data->version = a.version;
    }
    int skipped = stream->skiprecord();
    sendAnswer(data);
    data->rel_ref(fn);
    status = skipped;
}

OutboundTransAction::_reinit_rc QueryMClusterCmdOutboundTransaction::reInit(int) { QUERY_GIVE_UP(QMclusterReturnData); }

// ---------------------------------------------------------------- the job query (31)

void QueryRemoteJobOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    // Marks that an attempt got as far as running. reInit uses it to tell a peer that was reached
    // from one that never was.
    connected_ = true;
    transaction_rc = 0;
    RemoteCmdParms* r = route();
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending remote query job request to CM or Schedd.\n", fn);
    if (!sendParms() || !stream->endofrecord(TRUE)) {
        transaction_rc = -5;
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot send cmdparm to CM or Schedd.\n", fn);
        status = 0;
        return;
    }
    auto* data = new QJobReturnData;
    data->get_ref(fn);
    stream->decode();
    auto take = [&](Job* j) {
        data->add(j);
        dprintfx(D_MUSTER, "(MUSTER) %s: Received Job %s.\n", fn, j->name().c_str());
    };
    if (!readSequence<Job>(*stream, take)) {
        transaction_rc = -5;
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive data from CM or Schedd.\n", fn);
        data->rel_ref(fn);
        status = 0;
        return;
    }
    stream->skiprecord();
    data->flags = 1;
    data->rc = transaction_rc;
    // The answer names the command the query was issued as, next to the jobs and the result.
    data->cmd = r->OrigCmd;
    data->desthostname = r->OrigHostName;
    data->socketport = r->SocketPort;
    answered_ = true;
    daemon_.sendReturnData(data, r->OrigClusterName, r->LocalOutboundSchedd);
    data->rel_ref(fn);
    status = 1;
}

OutboundTransAction::_reinit_rc QueryRemoteJobOutboundTransaction::reInit(int) {
    if (answered_) return answeredAlready(__PRETTY_FUNCTION__);
    if (++retryCount_ <= retryLimit_) return REINIT_RETRY;
    RemoteCmdParms* r = route();
    // An answer with a failure: -9 when no attempt reached the peer.
    if (!connected_ || transaction_rc == 0) transaction_rc = -9;
    string t;
    dprintfToBuf(t, D_ALWAYS, kSet, 33, "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
                 (brev::makeQueryDebugHeader(r) + ": ").c_str(), "Schedd or CM", retryCount_);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, t.c_str());
    auto* data = new QJobReturnData;
    data->get_ref(__PRETTY_FUNCTION__);
    data->messages = t;
    data->flags = 1;
    data->rc = transaction_rc;
    data->desthostname = r->OrigHostName;
    data->socketport = r->SocketPort;
    answered_ = true;
    daemon_.sendReturnData(data, r->OrigClusterName, r->LocalOutboundSchedd);
    data->rel_ref(__PRETTY_FUNCTION__);
    return REINIT_GIVE_UP;
}

// ================================================================ bvqsProcess

namespace {
// The job query program, as the administrator account: its group list, group and user.
class BvqsProcess : public Process {
public:
    // Looks the account up before the process is started. If the name is empty or unknown, both
    // ids stay -1, and bvqsProcess tests uid() to refuse the start with a message.
    BvqsProcess(const string& user) : user_(user) {
        brev::UserEntry u;
        if (!user.empty() && brev::userByName(user.str(), u)) {
            uid_ = (int)u.uid;
            gid_ = (int)u.gid;
        }
    }
    void initialize() override {
        // Changing the group list, the group and the user needs root as the effective user, so it
        // is taken back first. Each failure here ends the process with status 126, so that the
        // program is not run under the wrong account.
        if (geteuid() != 0 && seteuid(0) != 0) _exit(126);
        if (!brev::isId(uid_) || !brev::isId(gid_)) _exit(126);
        // The user must change last: once setuid has given up root, initgroups and setgid would no
        // longer be permitted. Called as root, setuid changes the real, effective and saved ids
        // together.
        if (initgroups(user_.c_str(), (gid_t)gid_) != 0 || setgid((gid_t)gid_) != 0 || setuid((uid_t)uid_) != 0)
            _exit(126);
        // Tries to become root again and treats success as an error, since the change of user must
        // be permanent. An administrator account that is root itself is left out, because for it
        // these calls would succeed.
        if (uid_ != 0 && (setuid(0) == 0 || seteuid(0) == 0)) _exit(126);
    }
    int uid() const { return uid_; }

private:
    string user_;
    int uid_ = -1, gid_ = -1;
};

}  // namespace

// Runs the query program and waits for it. Returns 0 when it ended in time, EINVAL for a malformed
// identifier, 1 when it could not be started, and -1 when the program file cannot be accessed or
// the time ran out. The program's own exit code is only logged. In each case output holds the text
// for the command.
int SqDaemon::bvqsProcess(const string& steps, const string& cluster, string& output) {
    dprintfx(D_MUSTER, "(MUSTER) bvqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n", cluster.c_str(),
             steps.c_str());
    BvCluster* c = BvConfig::this_cluster;
    string program = (c ? c->binDir() : string()) + "/bvrq";
    // This line is for the log and the messages. The program itself gets the separate words in
    // args.
    string line = program + " -s " + steps;
    // One argument per identifier; only step and job ids are passed on.
    std::vector<std::string> args{program.str(), "-s"};
    {
        std::string s = steps.str(), word;
        // The loop runs one step past the last character so that the end of the string closes the
        // last word as a blank would. Several blanks in a row add nothing: "a  b " gives the two
        // words a and b.
        for (size_t i = 0; i <= s.size(); ++i) {
            if (i == s.size() || s[i] == ' ' || s[i] == '\t') {
                if (!word.empty()) args.push_back(word);
                word.clear();
            } else {
                word += s[i];
            }
        }
    }
    // Starts at 2 to pass over the program path and "-s". One bad identifier refuses the whole
    // request before anything is started.
    for (size_t i = 2; i < args.size(); ++i) {
        if (!brev::wellFormedJobOrStepId(args[i])) {
            dprintfToBuf(output, D_ALWAYS, kSet, 8,
                         "%1$s2539-833 The ArgList creation returned the error %2$d while creating the argument list to process the remote bvrq command: %3$s. The bvrq -s command failed for the remote node in cluster %4$s.\n",
                         "bvrq: ", EINVAL, line.c_str(), cluster.c_str());
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, output.c_str());
            return EINVAL;
        }
    }
    // The three tests run one at a time, so errno tells a missing file from one that is not
    // readable or not executable. errno is saved at once, before another call can change it.
    const int modes[] = {F_OK, R_OK, X_OK};
    for (int mode : modes) {
        if (::access(program.c_str(), mode) != 0) {
            int e = errno;
            char buf[128];
            // This form of strerror_r returns the text, which need not lie in buf, so the returned
            // pointer is the one to use.
            const char* text = strerror_r(e, buf, sizeof buf);
            output = string();
            dprintfToBuf(output, D_ALWAYS, kSet, 9,
                         "%1$s2539-834 The Schedd cannot access the Brevane bvrq binary %2$s. The bvrq -s command failed for the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                         "", program.c_str(), cluster.c_str(), e, text);
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, output.c_str());
            return -1;
        }
    }
    string admin = c && c->masterConfig() ? c->masterConfig()->userid() : string();
    auto* proc = new BvqsProcess(admin);
    // The process is given the address of this event, so it must stay in scope until awaitChild
    // has returned.
    Event done;
    std::vector<char*> argv;
    // argv points into the strings of args. args must not be changed from here until the process
    // has been started; the null pointer marks the end of the list.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    dprintfx(D_MUSTER, "(MUSTER) bvqsProcess: Invoking bvrq as a child process: %s\n", line.c_str());
    int fds[3] = {-1, -1, -1};
    // An administrator account that is not known never reaches openfd: rc becomes -ENOENT and the
    // request ends in the branch below, where proc is deleted and 1 is returned.
    int rc = !brev::isId(proc->uid()) ? -ENOENT : proc->openfd(&done, fds, program.c_str(), argv.data());
    if (rc != 0) {
        output = string();
        dprintfToBuf(output, D_ALWAYS, kSet, 10,
                     "%1$s2539-835 %2$s was requested on cluster %3$s, but an error occurred invoking the bvrq binary.\n", "",
                     line.c_str(), cluster.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, output.c_str());
        delete proc;
        return 1;
    }
    ::close(fds[0]);
    // The program's two output streams are collected apart and joined afterwards, the normal
    // output first and the errors after it, so their order in time is not kept.
    std::string out, err;
    // The wait gives the other transactions the daemon.
    bool inTime = sqexit::awaitChild(*proc, done, fds[1], fds[2], bvqsTimeLimit, out, err);
    ::close(fds[1]);
    ::close(fds[2]);
    output += string(out.c_str()) + string(err.c_str());
    // The status has to be read before proc is deleted. It is taken apart as a wait status: the
    // low seven bits are the signal, 0x80 is the core dump flag and the next byte is the exit
    // code. So 0x7e00 logs signal 0 and code 126, the code of a failed change of user, and 0x8b
    // logs signal 11 with a core dump.
    int st = proc->exitStatus();
    dprintfx(D_ALWAYS, "(MUSTER) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(), st & 0x7f,
             (st & 0x80) ? 1 : 0, (st >> 8) & 0xff);
    delete proc;
    // What the program wrote before the limit is kept, and the notice is added after it, so the
    // command sees both along with the result -1.
    if (!inTime) {
        string t = string::format("%s%s did not end within %d seconds on cluster %s and was stopped.\n", "bvrq: ",
                                  line.c_str(), bvqsTimeLimit, cluster.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, t.c_str());
        output += t;
        return -1;
    }
    return 0;
}
