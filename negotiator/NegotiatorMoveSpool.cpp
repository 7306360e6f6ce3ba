/*
 * Decides whether one scheduler daemon may take over a job from another and, if so, records the
 * new one. The handler reads the request, tests the previous host, the sender and the target in
 * that order, and answers with the code of the first test that fails. Only when all of them pass
 * does it call moveSpoolJob(), which changes the steps under the negotiator's lock, so a refused
 * request alters nothing.
 */
#include "negotiator/NegotiatorMoveSpool.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "negotiator/Negotiator.h"
#include "wire/BvStream.h"
#include "wire/MoveSpoolMessages.h"

using brev::wire::MoveSpoolAnswer;

namespace {

// A machine's scheduler daemon is fenced when its stanza (or the cluster's) says SCHEDD_FENCED;
// `known` tells whether the host is a machine of the cluster at all.
bool fenced(const string& host, bool& known) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* m = c ? c->machine(host) : nullptr;
    known = m != nullptr;
    if (!c) return false;
    // The cluster's own setting counts only for a host that has no stanza; a missing value means
    // not fenced.
    return m ? m->boolValue("SCHEDD_FENCED", false) : c->boolValue("SCHEDD_FENCED", false);
}

}  // namespace

// Changes the daemon in both the step entry and the job, since orders are queued by the entry's
// schedd. The result is 1 or 0, however many steps the job has.
int Negotiator::moveSpoolJob(const string& jobId, const string& target) {
    std::lock_guard<std::mutex> g(lock_);
    int found = 0;
    for (auto& [id, ns] : steps_) {
        if (!ns.job || ns.job->id() != jobId) continue;
        ns.schedd = target;
        ns.job->scheddHost = target;
        found = 1;
    }
    return found;
}

namespace negotiator {

void MoveSpoolJobsIn::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsIn::do_command()";
    auto* cm = static_cast<Negotiator*>(static_cast<BvNetProcess*>(arg));
    const string from = peer ? peer->name() : string();
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd machine %s\n", from.c_str());
    brev::wire::MoveSpoolCheck req;
    stream.decode();
    if (!(status = req.decode(stream))) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the spool move request from %s.\n", fn, from.c_str());
        return;
    }
    stream.skiprecord();
    int ack;
    bool known = false;
    const bool previousFenced = fenced(req.previousHost, known);
    // Only a known machine can fail here: a previous host without a stanza passes even when it is
    // not fenced.
    if (known && !previousFenced) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn, req.previousHost.c_str());
        ack = MoveSpoolAnswer::PREVIOUS_NOT_FENCED;
    } else if (!peerIsMachine(peer, req.targetHost)) {
        // A daemon takes a job over only for itself.
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s asked to move job %s to %s; refused.\n", fn, from.c_str(),
                 req.jobId.c_str(), req.targetHost.c_str());
        ack = MoveSpoolAnswer::TARGET_UNKNOWN;
    } else if (fenced(req.targetHost, known)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, req.targetHost.c_str());
        ack = MoveSpoolAnswer::TARGET_FENCED;
    } else if (cm && cm->moveSpoolJob(req.jobId, req.targetHost)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Job %s moved from %s to %s.\n", fn, req.jobId.c_str(),
                 req.previousHost.c_str(), req.targetHost.c_str());
        ack = MoveSpoolAnswer::GO_AHEAD;
    } else {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", req.jobId.c_str());
        ack = MoveSpoolAnswer::NOT_MIRRORED;
    }
    stream.encode();
    // Refusals travel the same way as the go-ahead, so status tells whether the answer was sent
    // and not what it said.
    status = MoveSpoolAnswer{ack}.encode(stream);
    if (status) status = stream.endofrecord(TRUE) ? 1 : 0;
}

}  // namespace negotiator
