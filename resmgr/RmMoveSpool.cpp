/*
 * Decides whether one job's spool may be taken over, and answers with a single ack. The handler
 * reads three fields in wire order, then tests the previous host, the target and the job, stopping
 * at the first condition that fails, so the ack names that one alone. The two host lookups share a
 * helper that hands back a counted reference and a copy of the fenced flag; the references are
 * given back before the answer goes out.
 */
#include "resmgr/RmMoveSpool.h"

#include "core/Log.h"
#include "model/Job.h"
#include "resmgr/JobMirror.h"
#include "resmgr/ResMgrMachine.h"
#include "wire/MoveSpoolMessages.h"

using brev::wire::MoveSpoolAnswer;

namespace {
const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown machine"; }

// The machine record of a host with a reference (null when there is none), and whether its
// scheduler daemon is fenced.
ResMgrMachine* lookUp(const string& host, int& fenced) {
    // The lookup takes a reference even when the record turns out not to be a ResMgrMachine, so
    // that path has to give it back before returning null.
    Machine* m = Machine::find_machine(host.c_str(), 1);
    ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
    if (!r) {
        if (m) m->rel_ref("find_machine");
        return nullptr;
    }
    // The lock covers just the copy of the flag; the caller works with the value as it was at this
    // moment.
    ReadLock g(r->lock, "MoveSpoolJobsInboundTransaction::do_command");
    fenced = r->fenced;
    return r;
}
}  // namespace

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peerName(peer));
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd machine %s\n", peerName(peer));
    stream.decode();
    brev::wire::MoveSpoolCheck req;
    // A field that cannot be read leaves status at 0 and ends the command with no ack sent.
    if (!(status = stream.route(req.jobId))) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", fn);
        return;
    }
    if (!(status = stream.route(req.previousHost))) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", fn);
        return;
    }
    if (!(status = stream.route(req.targetHost))) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", fn);
        return;
    }
    int ack = MoveSpoolAnswer::GO_AHEAD;
    int fenced = 0;
    // A previous host without a record skips the fence test and the ack stays GO_AHEAD. The
    // reference can go at once because the flag is already copied.
    if (ResMgrMachine* prev = lookUp(req.previousHost, fenced)) {
        prev->rel_ref("find_machine");
        if (!fenced) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn,
                     req.previousHost.c_str());
            ack = MoveSpoolAnswer::PREVIOUS_NOT_FENCED;
        }
    }
    if (ack == MoveSpoolAnswer::GO_AHEAD) {
        ResMgrMachine* target = lookUp(req.targetHost, fenced);
        // This test must come before the one on fenced: lookUp leaves fenced alone when it finds
        // nothing, so after a fenced previous host it still holds that host's value.
        if (!target) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                     req.targetHost.c_str());
            ack = MoveSpoolAnswer::TARGET_UNKNOWN;
        } else if (fenced) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, req.targetHost.c_str());
            ack = MoveSpoolAnswer::TARGET_FENCED;
        } else if (Job* job = JobMirror::the().findJob(req.jobId)) {
            // Finding the job is the whole test, so its reference is returned unused.
            job->rel_ref("find");
        } else {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n",
                     req.jobId.c_str());
            ack = MoveSpoolAnswer::NOT_MIRRORED;
        }
        if (target) target->rel_ref("find_machine");
    }
    if (ack == MoveSpoolAnswer::PREVIOUS_NOT_FENCED || ack == MoveSpoolAnswer::TARGET_FENCED)
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, ack);
    stream.encode();
    status = MoveSpoolAnswer{ack}.encode(stream);
    if (status) status = stream.endofrecord(TRUE) ? 1 : 0;
}
