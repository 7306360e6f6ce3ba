// Job control by the API processes of outside schedulers: DeleteJob, JobIdle,
// JobControlResumeCmd and JobControlPreempt.
#include "schedd/SqJobControl.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/UserCache.h"
#include "daemon/JobQueue.h"
#include "model/ProcId.h"
#include "model/StepVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/completion/ScheddCompletion.h"
#include "schedd/links/CmCommands.h"
#include "schedd/trees/ScheddTrees.h"
#include "schedd/SqRemove.h"
#include "wire/ApiJobMessages.h"
#include "wire/CmJobMessages.h"

using brev::wire::ApiJobRequest;
using brev::wire::JobPreemptRequest;

namespace {

// The one-int answer and the end of its record; false when it could not be written.
bool reply(BvStream& s, int value) {
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(TRUE);
}

// Whether a request made in the name of `user` may act on a job of `owner`: the name is a
// known user, the request's credential may act for that user, and the user owns the job.
bool requesterMayAct(const string& user, const string& owner) {
    brev::UserEntry e;
    if (user.empty() || !brev::userByName(user.str(), e)) return false;
    return requestMayActFor(user) && user == owner;
}

string ownerOf(ScheddStep* s) {
    Job* j = s->step ? s->step->job() : nullptr;
    return j ? j->owner : string();
}

void traceJobRef(const char* handler, const string& id, int n) {
    dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                                         : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             handler, id.c_str(), n);
}

// The identifiers of a job's steps, in the order of its step list.
std::vector<string> stepIdsOf(ScheddJob* j) {
    std::vector<string> ids;
    if (!j->job) return ids;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->job->getFirstJobStep(c); js; js = j->job->getNextJobStep(c)) ids.push_back(js->id());
    return ids;
}

// What differs between the API commands that share the frame below.
struct ApiCommand {
    const char* tag;      // "IDLE", "RESUME", "PREEMPT"
    const char* handler;  // the handler's name in traces
    const char* label;    // the step look-up's label
    int notFound;         // the answer for an id naming nothing (or a missing step)
    const char* missing;  // the line for a missing step
    // The requester check (none for preempt): 0 to go on, else the answer (the caller logs).
    std::function<int(ScheddStep*)> requester;
    // The work on one step under its write lock: 0 done, else the answer that stops.
    std::function<int(ScheddStep*)> act;
};

// Expands the id to its steps, handles them in order and answers once: at the first
// refusal, or at the end with 1 (or the not-found answer when a step was missing).
void runApiCommand(SqDaemon* d, BvStream& s, const string& id, const ApiCommand& c) {
    auto send = [&](int v, const string& what) {
        if (!reply(s, v)) dprintfx(D_ALWAYS, "%s: Error sending ack to API for step %s.\n", c.tag, what.c_str());
    };
    std::optional<ProcId> proc = brev::ConvertToProcId(id.c_str());
    if (!proc) {
        dprintfx(D_ALWAYS, "%s: Can not get proc id %s.\n", c.tag, id.c_str());
        send(c.notFound, id);
        return;
    }
    std::vector<string> ids;
    // A job whose host ends in a number ("10.0.0.7.12") reads like a step id: the job tree
    // decides.
    ScheddJob* j = d->findJob(id);
    if (proc->proc < 0 || j) {
        if (!j) {
            dprintfx(D_ALWAYS, "%s_STEP: No ScheddJob found for job %s.\n", c.tag, id.c_str());
            dprintfx(D_ALWAYS, "%s_STEP: Assuming job %s already removed.\n", c.tag, id.c_str());
            send(c.notFound, id);
            return;
        }
        ids = stepIdsOf(j);
        string jobId = j->jobId;
        traceJobRef(c.handler, jobId, j->rel_ref(c.handler));
    } else {
        ids.push_back(id);
    }
    int result = 1;
    for (const string& sid : ids) {
        ScheddStep* st = d->findStep(sid, c.label);
        if (!st) {
            dprintfx(D_ALWAYS, c.missing, sid.c_str());
            sqremove::reportUnknownStep(d->services(), sid);
            result = c.notFound;
            continue;
        }
        if (c.requester) {
            if (int refused = c.requester(st)) {
                st->rel_stepRef(c.label);
                send(refused, sid);
                return;
            }
        }
        st->Lock(c.label);
        int stop = c.act(st);
        st->UnLock(c.label);
        st->rel_stepRef(c.label);
        if (stop) {
            send(stop, sid);
            return;
        }
    }
    send(result, id);
}

// A held step: the hold state, or Idle with a hold of the user or the system in force.
bool held(SqStep* st) {
    int state = st->state();
    if (state == Step::HOLD) return true;
    return (state == Step::IDLE || state == Step::IDLE_AGAIN) && (st->holdType || Step::heldFlags(st->flags));
}

bool idleable(SqStep* st) {
    switch (st->state()) {
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING:
    case Step::REJECTED:
    case Step::VACATED:
        return true;
    default:
        return held(st);
    }
}

}  // namespace

// ---------------------------------------------------------------- handlers

void JobDeleteInboundTransaction::do_command() { status = SqDaemon::of(arg)->jobDeleteCommand(stream); }

void JobIdleInboundTransaction::do_command() { status = SqDaemon::of(arg)->jobIdleCommand(stream); }

void JobControlResumeInboundTransaction::do_command() {
    status = SqDaemon::of(arg)->jobControlResumeCommand(stream);
}

int JobControlPreemptInboundTransaction::commandFilter() {
    SqDaemon* d = SqDaemon::of(arg);
    if (d && d->rmRegistrations.outsideSchedulerHost(peer)) return 0;
    dprintfx(D_ALWAYS, "PREEMPT: JobControlPreempt from %s refused: it is no registered scheduler's host.\n",
             peer ? peer->name().c_str() : "an unknown machine");
    return 1;
}

void JobControlPreemptInboundTransaction::do_command() {
    status = SqDaemon::of(arg)->jobControlPreemptCommand(stream);
}

// ---------------------------------------------------------------- DeleteJob

int SqDaemon::jobDeleteCommand(BvStream& s) {
    static const char* fn = "int SqDaemon::jobDeleteCommand(BvStream&)";
    dprintfx(D_JOB, "DELETE command received.\n");
    s.decode();
    ApiJobRequest r;
    int got = r.decode(s);
    if (got < 2) {
        dprintfx(D_ALWAYS, got == 0 ? "DELETE: Cannot receive job id from RM API.\n"
                                    : "DELETE: Cannot receive user name from API.\n");
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobDelete jobid %s\n", r.id.c_str());
    auto send = [&](int v) {
        if (!reply(s, v)) dprintfx(D_ALWAYS, "DELETE: Error sending ack to RM API for step %s.\n", r.id.c_str());
        return 1;
    };
    ScheddJob* j = findJob(r.id);
    if (!j) {
        dprintfx(D_ALWAYS, "%s: Job %s not found\n", fn, r.id.c_str());
        return send(1);
    }
    SqJob* job = j->job;
    if (!job || !requesterMayAct(r.userName, job->owner)) {
        dprintfx(D_ALWAYS, "DELETE: User %s can not delete job %s\n", r.userName.c_str(), r.id.c_str());
        traceJobRef(fn, r.id, j->rel_ref(fn));
        return send(2);
    }
    // No step may count as running. The tree lock is held over the look-ups alone: the spool
    // clean-up below takes it again itself.
    {
        dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", fn,
                 globalScheddTreeLock.value());
        ReadLock g(globalScheddTreeLock, fn);
        dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", fn,
                 globalScheddTreeLock.value());
        for (const string& sid : stepIdsOf(j)) {
            ScheddStep* st = _trees->doFindStep(sid, fn);
            if (!st) continue;
            bool running = st->step->isRunningLike();
            if (running)
                dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n", fn, r.id.c_str(),
                         sid.c_str(), st->step->stateName());
            st->rel_stepRef(fn);
            if (running) {
                dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", fn,
                         globalScheddTreeLock.value());
                g.release();
                traceJobRef(fn, r.id, j->rel_ref(fn));
                return send(3);
            }
        }
        dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", fn, globalScheddTreeLock.value());
    }
    clearSpoolDirectory(job, 1);
    if (jobQueue) {
        dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", r.id.c_str());
        if (_completion->removeFromQueue(job) < 0)
            dprintfx(D_ALWAYS, "%s: Job %s cannot be removed from the Job Queue, errno = %d (%s)\n", fn, r.id.c_str(),
                     errno, strerror(errno));
        else
            dprintfx(D_JOBQUEUE, "terminateJob: Job %s[%s] removed from Job Queue\n", r.id.c_str(),
                     job->name().c_str());
    }
    {
        WriteLock g(globalScheddTreeLock, fn);
        _trees->doDeleteJob(job);
    }
    traceJobRef(fn, r.id, j->rel_ref(fn));
    send(0);
    dprintfx(D_JOB, "%s: Job %s removed\n", fn, r.id.c_str());
    return 1;
}

// ---------------------------------------------------------------- JobIdle

int SqDaemon::jobIdleCommand(BvStream& s) {
    dprintfx(D_JOB, "IDLE command received.\n");
    s.decode();
    ApiJobRequest r;
    int got = r.decode(s);
    if (got < 2) {
        dprintfx(D_ALWAYS, got == 0 ? "IDLE: Cannot receive stepid from API.\n"
                                    : "IDLE: Cannot receive user name from API.\n");
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobIdle stepid %s\n", r.id.c_str());
    dprintfx(D_JOB, "Got IDLE command for step %s.\n", r.id.c_str());
    static const char* label = "jobIdleCommand->findStep";
    ApiCommand c{"IDLE", "int SqDaemon::jobIdleCommand(BvStream&)", label, -4,
                 "IDLE: Cannot find step %s. Sending Step::STATE_REMOVED to API.\n",
                 [&](ScheddStep* st) {
                     if (requesterMayAct(r.userName, ownerOf(st))) return 0;
                     dprintfx(D_ALWAYS, "IDLE: User %s can not idle step %s\n", r.userName.c_str(),
                              st->stepId.c_str());
                     return -2;
                 },
                 [&](ScheddStep* st) {
                     SqStep* step = st->step;
                     if (!idleable(step)) {
                         dprintfx(D_JOB, "IDLE: Step %s not vacated, rejected or hold.  Unable to idle.\n",
                                  st->stepId.c_str());
                         return -3;
                     }
                     // A held step is idled by taking its hold away.
                     if (held(step))
                         cmCommands().requeueStepFlags(st, step->flags & ~(0x2 | 0x8 | 0x10 | 0x8000), step->userHoldTime,
                                          step->lastHoldTime, step->lastSystemHoldTime);
                     requeueStep(st, Step::IDLE);
                     step->preemptingStepId = string();
                     storeStep(st, "int SqDaemon::jobIdleCommand(BvStream&)");
                     return 0;
                 }};
    runApiCommand(this, s, r.id, c);
    return 1;
}

// ---------------------------------------------------------------- JobControlResumeCmd

int SqDaemon::jobControlResumeCommand(BvStream& s) {
    dprintfx(D_JOB, "RESUME command received.\n");
    s.decode();
    ApiJobRequest r;
    if (r.decode(s) < 2) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from API.\n");
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobResume stepid %s\n", r.id.c_str());
    dprintfx(D_JOB, "Got RESUME command for step %s.\n", r.id.c_str());
    ApiCommand c{"RESUME", "int SqDaemon::jobControlResumeCommand(BvStream&)", "jobControlResumeCommand->findStep", -2,
                 "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
                 [&](ScheddStep* st) {
                     if (requesterMayAct(r.userName, ownerOf(st))) return 0;
                     dprintfx(D_ALWAYS, "RESUME: User %s can not resume step %s\n", r.userName.c_str(),
                              st->stepId.c_str());
                     return -3;
                 },
                 [&](ScheddStep* st) {
                     int rc = cmCommands().resumeStepOrder(st);
                     return rc == 1 ? 0 : rc == 0 ? -4 : -5;
                 }};
    runApiCommand(this, s, r.id, c);
    return 1;
}

// ---------------------------------------------------------------- JobControlPreempt

int SqDaemon::jobControlPreemptCommand(BvStream& s) {
    dprintfx(D_JOB, "PREEMPT command received.\n");
    s.decode();
    JobPreemptRequest r;
    int got = r.decode(s);
    if (got < 3) {
        if (got == 0) dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from API.\n");
        else if (got == 1)
            dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from API.\n", r.stepId.c_str());
        else dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from API.\n", r.stepId.c_str());
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobPreempt stepid %s", r.stepId.c_str());
    dprintfx(D_JOB, "Got PREEMPT command for step %s, preempting step %s.\n", r.stepId.c_str(),
             r.preemptingStepId.c_str());
    BvCluster* cluster = BvConfig::this_cluster;
    ApiCommand c{"PREEMPT", "int SqDaemon::jobControlPreemptCommand(BvStream&)", "jobControlPreemptCommand->findStep",
                 -2, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", nullptr,
                 [&](ScheddStep* st) {
                     SqStep* step = st->step;
                     const char* id = st->stepId.c_str();
                     // The request's flag is the step's whatever becomes of the request.
                     step->adapter_preemptable = r.adapterPreemptable ? 1 : 0;
                     if (!CmCommands::ordersReachStep(st)) {
                         dprintfx(D_JOB, "PREEMPT: Step %s not running.  Unable to preempt.\n", id);
                         return -3;
                     }
                     StepVars* v = step->stepVars();
                     int vflags = v ? v->flags : 0;
                     SqJob* job = st->job ? st->job->job : nullptr;
                     bool own = job && job->schedulerId == kOwnSchedulerId;
                     const char* refusal = nullptr;
                     if (vflags & StepVars::SV_SCALE_ACROSS)
                         refusal = "Preemption is not supported for scale-across step %s. \n";
                     else if (vflags & (StepVars::SV_DSTG_IN | StepVars::SV_DSTG_OUT))
                         refusal = "Preemption is not supported for data stage step %s. \n";
                     else if (!step->preemptable)
                         refusal = "Step %s has been marked non preemptable, the step will not be preempted.\n";
                     else if (own && !(cluster && cluster->intValue("PREEMPTION_SUPPORT", 0)))
                         refusal = "Step %s: Preemption function is not available.\n";
                     else if (own && !(cluster && cluster->boolValue("PROCESS_TRACKING", false)))
                         refusal = "Step %s: Process tracking must be enabled in order to use the suspend method "
                                   "for preemption.\n";
                     if (refusal) {
                         dprintfx(D_ALWAYS, refusal, id);
                         return -3;
                     }
                     int rc = cmCommands().preemptStep(st, r.preemptingStepId, r.adapterPreemptable);
                     return rc == 1 ? 0 : rc == 0 ? -3 : -4;
                 }};
    runApiCommand(this, s, r.stepId, c);
    return 1;
}
