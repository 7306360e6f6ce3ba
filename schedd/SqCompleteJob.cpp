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
#include "schedd/SqJobControl.h"
#include "schedd/SqStepOrders.h"
#include "wire/ApiJobMessages.h"

namespace {

void dropJob(ScheddJob* j, const char* handler) {
    string id = j->jobId;
    int n = j->rel_ref(handler);
    dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                                         : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             handler, id.c_str(), n);
}

// The frame of CompleteJob and JobCheck: the job id and submission time, the sender check,
// the command and its answer. The request is taken only from the job's API host.
int jobTimeRequest(SqDaemon* d, BvStream& s, Machine* peer, const char* tag, const char* entry,
                   int (SqDaemon::*command)(const string&, time_t)) {
    auto answer = [&](int v) {
        s.encode();
        return s.route(v) && s.endofrecord(TRUE);
    };
    s.decode();
    brev::wire::JobTimeRequest r;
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
        dropJob(j, tag);
    }
    if (!apiHost.empty() && !peerIsMachine(peer, apiHost))
        dprintfx(D_ALWAYS, "%s: Job %s is driven from %s; the request from %s is refused.\n", tag, r.jobId.c_str(),
                 apiHost.c_str(), peer ? peer->name().c_str() : "an unknown machine");
    else
        rc = (d->*command)(r.jobId, (time_t)r.submitTime);
    return answer(rc) ? 1 : 0;
}

int startdPort(const string& machine) { return HierarchicalCommunique::portOf(machine, BV_STARTD); }

}  // namespace

// ---------------------------------------------------------------- handlers

void CompleteJobInboundTransaction::do_command() {
    status = jobTimeRequest(SqDaemon::of(arg), stream, peer, "CompleteJobCmd", "@@@ COMPLETE_JOB order from API stepid %s\n",
                            &SqDaemon::completeJobCommand);
}

void JobCheckInboundTransaction::do_command() {
    status = jobTimeRequest(SqDaemon::of(arg), stream, peer, "JobCheckCmd", "@@@ JobCheck stepid %s\n", &SqDaemon::jobCheckCommand);
}

void ClearJobQueueKeyInboundTransaction::do_command() {
    static const char* fn = "void ClearJobQueueKeyInboundTransaction::do_command()";
    stream.decode();
    brev::wire::JobQueueKeyRequest r;
    status = r.decode(stream);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ ClearJobQueueKeyCmd key %d\n", r.key);
    dprintfx(D_FULLDEBUG, "%s: Clearing jobqueue_key %d.\n", fn, r.key);
    SqDaemon::of(arg)->clearJobQueueKey(r.key);
}

// ---------------------------------------------------------------- commands

void SqDaemon::clearJobQueueKey(int key) {
    if (jobQueue && key >= 1) jobQueue->clearJobQueueKey(key);
}

int SqDaemon::jobCheckCommand(const string& jobId, time_t submitted) {
    static const char* fn = "int SqDaemon::jobCheckCommand(string&, time_t)";
    ScheddJob* j = findJob(jobId);
    if (!j) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    int rc = -1;
    char when[64];
    if (!j->job) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    } else if (j->job->submitTime == submitted) {
        dprintfx(D_FULLDEBUG, "JobCheckCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
                 NLS_Time_r(when, sizeof when, submitted));
        rc = 0;
    } else {
        dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 NLS_Time_r(when, sizeof when, j->job->submitTime));
    }
    dropJob(j, fn);
    return rc;
}

int SqDaemon::completeJobCommand(const string& jobId, time_t submitted) {
    static const char* fn = "int SqDaemon::completeJobCommand(string&, time_t)";
    ScheddJob* j = findJob(jobId);
    if (!j) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    if (j->completing) {
        dprintfx(D_JOB, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        dropJob(j, fn);
        return -1;
    }
    SqJob* job = j->job;
    if (!job) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
        dropJob(j, fn);
        return -1;
    }
    char when[64];
    if (submitted != 0 && submitted != job->submitTime) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                 NLS_Time_r(when, sizeof when, job->submitTime));
        dropJob(j, fn);
        return -1;
    }
    dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
             NLS_Time_r(when, sizeof when, job->submitTime));
    j->completing = 1;
    // The job's steps now count towards its end as they end (the job waited for its API).
    j->completionRequested = 1;
    j->stopHeartbeat();

    bool api = job->kind == Job::JOB_API;
    bool terminated = false;
    // An ended step counts once; the job goes when its last step is counted.
    auto count = [&](ScheddStep* st) {
        if (st) {
            if (st->flags & ScheddStep::COMPLETION_COUNTED) return;
            st->flags |= ScheddStep::COMPLETION_COUNTED;
        }
        if (j->incrementCompletedCount() == 0) {
            clearSpoolDirectory(job, 1);
            terminateJob(job, 1, 0);
            terminated = true;
        }
    };
    std::vector<string> ids;
    UiLink<JobStep>* c = nullptr;
    int size = job->stepCount();
    for (JobStep* js = job->getFirstJobStep(c); js && (int)ids.size() < size; js = job->getNextJobStep(c))
        ids.push_back(js->id());
    int result = 0;
    for (const string& sid : ids) {
        if (terminated) break;
        ScheddStep* st = findStep(sid, fn);
        if (!st) {
            // A step the trees do not know has ended for them: the others are still
            // completed, and the job can end.
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", sid.c_str());
            result = -1;
            count(nullptr);
            continue;
        }
        int state = st->step->state();
        if (state == Step::REMOVED || state == Step::REMOVE_PENDING || state == Step::COMPLETED ||
            state == Step::NOT_RUN) {
            if (api && (state == Step::NOT_RUN || state == Step::REMOVED)) tellAPI(st);
            // A Completed step has nothing left to remove: it is counted as a Removed one is.
            if (state == Step::REMOVED || state == Step::COMPLETED) count(st);
            else removeStep(st, nullptr);
        } else {
            st->Lock(fn);
            requeueStep(st, Step::COMPLETE_PENDING);
            int n = st->machineCount();
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", sid.c_str(), n);
            if (n == 0) completeStep(st, Step::REMOVED);
            for (int i = 0; i < n; i++) {
                BvMachine* m = st->machines[i];
                int port = m ? startdPort(m->name()) : 0;
                if (!m || port <= 0) {
                    dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                             m ? m->name().c_str() : "");
                    continue;
                }
                queueTransaction(m, "startd", port, new CompleteJobOutboundTransaction(st, i), BV_SOCK_STREAM);
                dprintfx(D_JOB, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().c_str());
            }
            st->UnLock(fn);
        }
        st->rel_stepRef(fn);
    }
    dropJob(j, fn);
    return result;
}
