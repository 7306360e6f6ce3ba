// The central manager's job control: preempt and resume (95, 96) with the orders they send on
// to the step's machines, the flag word and hold times (4), the priority (5) and Not Run (65);
// and the vacate orders of a purge (queueVacateOrder).
#include "schedd/links/CmCommands.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "core/Log.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/JobQueue.h"
#include "daemon/MachineQueue.h"
#include "daemon/NetGlue.h"
#include "model/StepVars.h"
#include "schedd/RmEvents.h"
#include "schedd/SqApi.h"
#include "schedd/SqJobCommands.h"
#include "schedd/SqMoveJob.h"
#include "schedd/SqRemove.h"
#include "schedd/SqStepOrders.h"
#include "schedd/links/CmReports.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/records/ScheddServices.h"
#include "wire/CmJobMessages.h"

using brev::wire::JobFlagsRequest;
using brev::wire::JobNotRunRequest;
using brev::wire::JobPreemptRequest;
using brev::wire::JobPrioRequest;

namespace {

// The one-int answer and the end of its record; false when it could not be written.
bool reply(BvStream& s, int value) {
    s.encode();
    int v = value;
    return s.route(v) && s.endofrecord(TRUE);
}

// Below this protocol version the execution daemons take preempt and resume orders one by
// one; from it on the order goes down their tree.
constexpr int kHierarchicalOrders = 140;

// A state in which the step may be preempted or resumed: it runs (or is on its way to, or
// off) machines that can answer. Idle, ending and ended steps, held ones and steps that were
// not run have no machine that would answer the order.
bool orderable(int state) {
    switch (state) {
    case Step::IDLE:
    case Step::COMPLETE_PENDING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
    case Step::TERMINATED:
    case Step::HOLD:
        return false;
    default:
        return true;
    }
}

int startdPort(const string& machine) { return HierarchicalCommunique::portOf(machine, BV_STARTD); }

// Queues a direct order on the execution daemon's queue of the machine at `index`.
void queueStartdOrder(ScheddStep* s, int index, StartdStepOrder* order, const char* tag) {
    auto* m = index < s->machineCount() ? dynamic_cast<BvMachine*>(s->machines[index]) : nullptr;
    int port = m ? startdPort(m->name()) : 0;
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "%s: %s unable to queue order to %s.\n", tag, s->stepId.c_str(),
                 m ? m->name().c_str() : "");
        order->dequeued();  // the step's reference was the only one: the order goes
        return;
    }
    queueTransaction(m, "startd", port, order, BV_SOCK_STREAM, 0);
}

const char* errnoText(int e, char* buf, size_t n) {
    buf[0] = 0;
    const char* t = strerror_r(e, buf, n);
    return t ? t : buf;
}

}  // namespace

CmCommands::CmCommands(ScheddServices& services, CmReports& reports, JobQueue* const& jobQueue)
    : _sv(services), _reports(reports), _jobQueue(jobQueue) {}

bool CmCommands::writeStep(ScheddStep* s) {
    if (!_jobQueue || !s->step) return true;
    dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", s->stepId.c_str());
    if (_jobQueue->update(*s->step) < 0) return false;
    dprintfx(D_JOBQUEUE, "%s: %s updated in Job Queue\n", dprintf_command(), s->stepId.c_str());
    return true;
}

// ---------------------------------------------------------------- send the order

int CmCommands::sendStepOrder(ScheddStep* s, int order, int flag, const char* handler) {
    bool preempt = order == transNumber(Trans::JobPreempt);
    const char* tag = preempt ? "H_JOB_PREEMPT" : "H_JOB_RESUME";
    int n = s->machineCount();
    int lowest = BV_PROTOCOL_VERSION;
    for (int i = 0; i < n; i++) {
        int v = brev::machineVersion(s->machines[i]);
        if (v < lowest) lowest = v;
    }
    if (lowest < kHierarchicalOrders) {
        for (int i = 0; i < n; i++) {
            StartdStepOrder* o = preempt ? static_cast<StartdStepOrder*>(new StartdPreemptOutboundTransaction(s, i))
                                         : new StartdResumeOutboundTransaction(s, i);
            queueStartdOrder(s, i, o, preempt ? "PREEMPT_JOB" : "RESUME_JOB");
        }
        return 1;
    }
    auto* hc = new (std::nothrow) HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    if (!hc) {
        dprintfx(D_ALWAYS, "%s: Step %s unable to create HierarchicalCommunique Object.\n", tag, s->stepId.c_str());
        return 0;
    }
    dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag, handler,
             s->stepId.c_str());
    for (int i = 0; i < n; i++) {
        if (!s->machines[i]) continue;
        hc->destination(s->machines[i]->name());
        dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", tag, handler,
                 s->machines[i]->name().c_str(), s->stepId.c_str());
    }
    SqJobCommands::sendHierJobCmd(&_sv, hc, s->stepId, order, nullptr, 0, flag, nullptr);
    return 1;
}

// ---------------------------------------------------------------- JobPreempt, JobResume

bool CmCommands::ordersReachStep(ScheddStep* s) { return orderable(s->step->state()) && s->machineCount() > 0; }

int CmCommands::preemptStep(ScheddStep* s, const string& preempting, int adapterPreemptable) {
    SqStep* st = s->step;
    // The request's flag is the step's whatever becomes of the request.
    st->adapter_preemptable = adapterPreemptable ? 1 : 0;
    if (!ordersReachStep(s)) {
        dprintfx(D_JOB, "PREEMPT: Step %s not running.  Unable to preempt.\n", s->stepId.c_str());
        return 0;
    }
    _sv.requeueStep(s, Step::PREEMPT_PENDING);
    Job* job = st->job();
    if (job && job->kind == Job::JOB_API) SqApi::tellAPI(s);
    if (!sendStepOrder(s, transNumber(Trans::JobPreempt), adapterPreemptable, "jobPreemptCommand")) return -1;
    st->preemptingStepId = preempting;
    st->preemptStartTime = (int)time(nullptr);
    _sv.storeStep(s, "jobPreemptCommand");
    return 1;
}

int CmCommands::resumeStepOrder(ScheddStep* s) {
    SqStep* st = s->step;
    if (!ordersReachStep(s)) {
        dprintfx(D_JOB, "RESUME: Step %s not running or preempted.  Unable to resume.\n", s->stepId.c_str());
        return 0;
    }
    _sv.requeueStep(s, Step::RESUME_PENDING);
    if (!sendStepOrder(s, transNumber(Trans::JobResume), 1, "jobResumeCommand")) return -1;
    st->preemptingStepId = string();
    _sv.storeStep(s, "jobResumeCommand");
    return 1;
}

int CmCommands::jobPreemptCommand(BvStream& s) {
    s.decode();
    JobPreemptRequest r;
    int got = r.decode(s);
    if (got < 3) {
        if (got == 0) dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
        else if (got == 1)
            dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", r.stepId.c_str());
        else dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from CM.\n", r.stepId.c_str());
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobPreempt stepid %s\n", r.stepId.c_str());
    if (!reply(s, 1)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", r.stepId.c_str());
    dprintfx(D_JOB, "Got PREEMPT command for step %s, preempting step %s.\n", r.stepId.c_str(),
             r.preemptingStepId.c_str());
    static const char* label = "jobPreemptCommand->findStep";
    ScheddStep* st = _sv.findStep(r.stepId, label);
    if (!st) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", r.stepId.c_str());
        sqremove::reportUnknownStep(_sv, r.stepId);
        return 1;
    }
    st->Lock(label);
    preemptStep(st, r.preemptingStepId, r.adapterPreemptable);
    st->UnLock(label);
    st->rel_stepRef(label);
    return 1;
}

int CmCommands::jobResumeCommand(BvStream& s) {
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobResume stepid %s\n", id.c_str());
    if (!reply(s, 1)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.c_str());
    dprintfx(D_JOB, "Got RESUME command for step %s.\n", id.c_str());
    static const char* label = "jobResumeCommand->findStep";
    ScheddStep* st = _sv.findStep(id, label);
    if (!st) {
        dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        sqremove::reportUnknownStep(_sv, id);
        return 1;
    }
    st->Lock(label);
    resumeStepOrder(st);
    st->UnLock(label);
    st->rel_stepRef(label);
    return 1;
}

// ---------------------------------------------------------------- vacate orders

void CmCommands::queueVacateOrder(ScheddStep* s) {
    static const char* label = "void SqDaemon::queueVacateOrder(ScheddStep*)";
    s->ShareLock(label);
    for (int i = 0; i < s->machineCount(); i++) {
        if (!s->machines[i]) {
            dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", s->stepId.c_str(), "");
            continue;
        }
        queueStartdOrder(s, i, new StartdVacateOutboundTransaction(s, i, s->services), "REJECT_PROC");
    }
    s->UnLock(label);
}

// ---------------------------------------------------------------- JobFlags

void CmCommands::requeueStepFlags(ScheddStep* s, int flags, long userHold, long lastHold, long lastSystemHold) {
    SqStep* st = s->step;
    _sv.dequeueStep(s);
    st->flags = flags;
    st->userHoldTime = (int)userHold;
    st->lastHoldTime = (int)lastHold;
    st->lastSystemHoldTime = (int)lastSystemHold;
    // The held count follows the hold bits: a user hold bit counts as a user hold, any other
    // as a system hold.
    st->holdType = !Step::heldFlags(flags) ? 0 : (flags & 0x10) ? 1 : 2;
    _sv.enqueueStep(s);
}

void CmCommands::withdrawStepClusters(ScheddStep* s) {
    // The clusters a scale-across step was distributed to are told it is gone there. This
    // daemon distributes no step over other clusters yet: the step has none to tell.
    (void)s;
}

int CmCommands::jobFlagsCommand(BvStream& s) {
    s.decode();
    JobFlagsRequest r;
    int head = r.decodeHead(s);
    if (head == 0) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobFlags stepid %s\n", r.stepId.c_str());
    if (head == 1) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", r.stepId.c_str());
        return 0;
    }
    dprintfx(D_JOB, "JOB_FLAGS: Step %s new flags %d.\n", r.stepId.c_str(), r.flags);
    static const char* label = "jobFlagsCommand->findStep";
    ScheddStep* st = _sv.findStep(r.stepId, label);
    if (!st) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", r.stepId.c_str());
        sqremove::reportUnknownStep(_sv, r.stepId);
        if (!reply(s, 1)) dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", r.stepId.c_str());
        return 1;
    }
    st->Lock(label);
    SqStep* step = st->step;
    int state = step->state();
    if (state == Step::REMOVED || state == Step::COMPLETED || state == Step::REMOVE_PENDING) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", r.stepId.c_str());
        _reports.tellCM(st, Step::REMOVED);
    } else {
        int oldFlags = step->flags;
        int oldUser = step->userHoldTime, oldLast = step->lastHoldTime, oldSystem = step->lastSystemHoldTime;
        r.userHoldTime = oldUser;
        r.lastHoldTime = oldLast;
        r.lastSystemHoldTime = oldSystem;
        if (int bad = r.decodeTimes(s, s.peerVersion())) {
            static const char* field[] = {"", "user_hold_time", "last_hold_time", "last_system_hold_time"};
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive %s from CM.\n", r.stepId.c_str(), field[bad]);
            st->UnLock(label);
            st->rel_stepRef(label);
            return 0;
        }
        bool heldBefore = Step::heldFlags(oldFlags);
        // The move mark is this daemon's own: set when a move takes the job and cleared at the
        // move's end. The central manager's word does not carry it, so a hold or release that
        // comes during a move leaves it, and a second move is still refused as one under way.
        int flags = (r.flags & ~sqmove::kMovingBit) | (oldFlags & sqmove::kMovingBit);
        requeueStepFlags(st, flags, r.userHoldTime, r.lastHoldTime, r.lastSystemHoldTime);
        bool heldAfter = Step::heldFlags(flags);
        bool idle = state == Step::IDLE || state == Step::IDLE_AGAIN;
        if (heldBefore != heldAfter && idle) {
            dprintfx(D_FULLDEBUG,
                     "JOB_FLAGS: Send BVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is Hold or Idle.\n",
                     r.stepId.c_str());
            auto* ev = new JobStateChangeRmEvent();
            ev->stepResmgrId = step->resmgrid().empty() ? step->id() : step->resmgrid();
            SqJob* job = st->job ? st->job->job : nullptr;
            ev->schedulerId = job ? job->schedulerId : string("");
            ev->state = heldAfter ? Step::HOLD : Step::IDLE;
            ev->stepFlags = step->flags;
            dprintfx(D_FULLDEBUG, "JOB_FLAGS: Step %s new state %s.\n", r.stepId.c_str(), heldAfter ? "HOLD" : "IDLE");
            _sv.queueRmEvent(ev, "void SqDaemon::jobFlagsCommand(BvStream&)");
        }
        StepVars* v = step->stepVars();
        if (v && (v->flags & StepVars::SV_SCALE_ACROSS) && !heldBefore && heldAfter && state == Step::IDLE) {
            dprintfx(D_ALWAYS, "SA: Idle step %s is going to hold, remove it from all local clusters\n",
                     r.stepId.c_str());
            withdrawStepClusters(st);
        }
        if (!writeStep(st)) {
            int e = errno;
            char buf[128];
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", r.stepId.c_str(), e,
                     errnoText(e, buf, sizeof buf));
            // The old flags go back through the state queues, so that the counts and the
            // queues follow the flags the step has again.
            requeueStepFlags(st, oldFlags, oldUser, oldLast, oldSystem);
        }
    }
    st->UnLock(label);
    st->rel_stepRef(label);
    if (!reply(s, 1)) dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", r.stepId.c_str());
    return 1;
}

// ---------------------------------------------------------------- JobPrio

int CmCommands::jobPrioCommand(BvStream& s) {
    s.decode();
    JobPrioRequest r;
    int got = r.decode(s);
    if (got == 0) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobPrio %s\n", r.stepId.c_str());
    if (got == 1) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", r.stepId.c_str());
        return 0;
    }
    dprintfx(D_JOB, "PRIO: Step %s new priority %d.\n", r.stepId.c_str(), r.priority);
    static const char* label = "jobPrioCommand->findStep";
    ScheddStep* st = _sv.findStep(r.stepId, label);
    if (!st) {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", r.stepId.c_str());
        sqremove::reportUnknownStep(_sv, r.stepId);
    } else {
        st->Lock(label);
        SqStep* step = st->step;
        int state = step->state();
        if (state == Step::REMOVED || state == Step::COMPLETED || state == Step::REMOVE_PENDING) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", r.stepId.c_str());
            _reports.tellCM(st, Step::REMOVED);
        } else {
            int old = step->priority;
            step->priority = r.priority;
            if (!writeStep(st)) {
                int e = errno;
                char buf[128];
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", r.stepId.c_str(),
                         r.priority, e, errnoText(e, buf, sizeof buf));
                step->priority = old;
            }
        }
        st->UnLock(label);
        st->rel_stepRef(label);
    }
    if (!reply(s, 1)) dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", r.stepId.c_str());
    return 1;
}

// ---------------------------------------------------------------- JobNotRun

void CmCommands::setNotRunInPlace(SqStep* st) {
    if (st->state() == Step::NOT_RUN) return;
    dprintfx(D_ALWAYS, "BV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", st->id().c_str(),
             Step::stateName(st->prevState), st->stateName(), Step::stateName(Step::NOT_RUN));
    st->prevState = st->state();
    st->state(Step::NOT_RUN);
    st->lastStateChange = (int)time(nullptr);
    st->state2 = Step::NOT_RUN;
}

void CmCommands::notRunStep(ScheddStep* s, const string& messages) {
    SqStep* st = s->step;
    st->completionCode = 1002;
    st->messages(messages);
    // The central manager decided this: it is not told again.
    s->flags |= ScheddStep::NOT_RUN;
    Job* job = st->job();
    if (job && job->kind == Job::JOB_API) {
        dprintfx(D_JOB, "NOT_RUN: Forwarding NOTRUN to API.\n");
        setNotRunInPlace(st);
        st->startTime = 0;
        SqApi::tellAPI(s);
        return;
    }
    _sv.completeStep(s, Step::NOT_RUN);
}

int CmCommands::jobNotrunCommand(BvStream& s) {
    s.decode();
    JobNotRunRequest r;
    int got = r.decode(s);
    if (got == 0) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        reply(s, -1);
        return 0;
    }
    dprintfx(D_TRANSACTION, "@@@ JobNotRun stepid %s\n", r.stepId.c_str());
    if (got == 1) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        reply(s, -1);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", r.messages.c_str());
    dprintfx(D_JOB, "NOT_RUN: Marking step %s \"not runnable\".\n", r.stepId.c_str());
    static const char* label = "jobNotrunCommand->findStep";
    if (ScheddStep* st = _sv.findStep(r.stepId, label)) {
        st->Lock(label);
        notRunStep(st, r.messages);
        st->UnLock(label);
        st->rel_stepRef(label);
    }
    reply(s, 1);
    return 1;
}
