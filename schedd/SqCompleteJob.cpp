// CompleteJob and JobCheck from the API process of a job of the API kind, and
// ClearJobQueueKeyCmd.
#include <vector>

#include "core/Log.h"
#include "core/NlsTime.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/JobQueue.h"
#include "daemon/MachineQueue.h"
#include "schedd/SqApi.h"
#include "schedd/SqApiHeartbeat.h"
#include "schedd/SqDaemon.h"
#include "schedd/completion/ScheddCompletion.h"
#include "schedd/SqJobControl.h"
#include "schedd/SqStepOrders.h"
#include "wire/ApiJobMessages.h"

namespace {

using sqcompletion::dropJob;

// The frame of CompleteJob and JobCheck: the job id and submission time, the sender check,
// the command and its answer. The request is taken only from the job's API host.
int jobTimeRequest(SqDaemon* d, BvStream& s, Machine* peer, const char* tag, const char* entry,
                   int (sqcompletion::ScheddCompletion::*command)(const string&, time_t)) {
    // Sends one integer as a whole record and is true only if both the value and the record end
    // went out. Each return below goes through it once, so the API process is also answered when
    // its request could not be read.
    auto answer = [&](int v) {
        s.encode();
        return s.route(v) && s.endofrecord(TRUE);
    };
    s.decode();
    brev::wire::JobTimeRequest r;
    // The decode result tells how far the request was read: 0 means not even the job id, 1 the id
    // without the submission time; any other value is taken as complete.
    int got = r.decode(s);
    if (got == 0) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id from API.\n", tag);
        answer(-1);
        return 0;
    }
    dprintfx(D_TRANSACTION, entry, r.jobId.c_str());
    if (got == 1) {
        dprintfx(D_ALWAYS, "%s: Error receiving job submission time from API.\n", tag);
        answer(-1);
        return 0;
    }
    char when[64];
    dprintfx(D_ALWAYS, "%s: Received job id %s submission time %s from API.\n", tag, r.jobId.c_str(),
             NLS_Time_r(when, sizeof when, r.submitTime));
    int rc = -1;
    string apiHost;
    if (ScheddJob* j = d->findJob(r.jobId)) {
        apiHost = SqApi::apiHost(j->job);
        // The job is needed only for its API host, which is copied into a string of its own. It
        // can therefore be given back before the completion command runs, which takes the id and
        // not the job.
        dropJob(j, tag);
    }
    if (!apiHost.empty() && !peerIsMachine(peer, apiHost))
        dprintfx(D_ALWAYS, "%s: Job %s is driven from %s; the request from %s is refused.\n", tag, r.jobId.c_str(),
                 apiHost.c_str(), peer ? peer->name().c_str() : "an unknown machine");
    else
        rc = (d->completion().*command)(r.jobId, (time_t)r.submitTime);
    // The command's result goes to the sender, while the return value tells only whether the
    // answer was sent: a refused request answers -1 and still returns 1.
    return answer(rc) ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- handlers

void CompleteJobInboundTransaction::do_command() {
    status = jobTimeRequest(SqDaemon::of(arg), stream, peer, "CompleteJobCmd", "@@@ COMPLETE_JOB order from API stepid %s\n",
                            &sqcompletion::ScheddCompletion::completeJob);
}

void JobCheckInboundTransaction::do_command() {
    status = jobTimeRequest(SqDaemon::of(arg), stream, peer, "JobCheckCmd", "@@@ JobCheck stepid %s\n", &sqcompletion::ScheddCompletion::jobCheck);
}

void ClearJobQueueKeyInboundTransaction::do_command() {
    static const char* fn = "void ClearJobQueueKeyInboundTransaction::do_command()";
    stream.decode();
    brev::wire::JobQueueKeyRequest r;
    // No answer goes back for this command: the decode result alone is the transaction's status,
    // and a key that cannot be read leaves the completion part untouched.
    status = r.decode(stream);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ ClearJobQueueKeyCmd key %d\n", r.key);
    dprintfx(D_FULLDEBUG, "%s: Clearing jobqueue_key %d.\n", fn, r.key);
    SqDaemon::of(arg)->completion().clearJobQueueKey(r.key);
}
