// CompleteJob and ExtendWallClockLimits to execution daemons.
#include "schedd/SqStepOrders.h"

#include <cerrno>

#include "core/Log.h"
#include "model/Machine.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/records/ScheddServices.h"
#include "schedd/SqForce.h"
#include "thread/Thread.h"
#include "wire/Exchange.h"
#include "wire/StepOrders.h"

SqStepOrder::SqStepOrder(Trans number, ScheddStep* s) : SqOutbound(number, BV_STARTD), _step(s) {
    _step->get_stepRef("SqStepOrder");
    _step->enqueued(this);
}

void SqStepOrder::dequeued() { _step->dequeued(this); }

SqStepOrder::~SqStepOrder() {
    _step->dequeued(this);
    _step->rel_stepRef("SqStepOrder");
}

void CompleteJobOutboundTransaction::do_command() {
    const char* id = _step->stepId.c_str();
    string where = machine ? machine->name() : string();
    dprintfx(D_JOB, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", id, where.c_str());
    brev::wire::StepOrder order;
    order.stepId = _step->stepId;
    brev::wire::StepAnswer ack{-1};
    switch (brev::wire::exchange(*stream, order, ack)) {
    case brev::wire::Exchanged::RequestNotSent:
        dprintfx(D_JOB, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", id, where.c_str());
        status = 0;
        return;
    case brev::wire::Exchanged::NoAnswer:
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", id, where.c_str());
        status = 0;
        return;
    case brev::wire::Exchanged::Answered: break;
    }
    int answer = ack.value;
    status = 1;
    if (answer == 0) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n", id,
                 where.c_str());
        SqForce::forceRemoveByMachine(_step, machine);
    }
}

OutboundTransAction::_reinit_rc CompleteJobOutboundTransaction::reInit(int) {
    if (++_retries <= _limit) return REINIT_RETRY;
    BvMachine* m = _index >= 0 && _index < (int)_step->machines.size() ? _step->machines[_index] : nullptr;
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             _step->stepId.c_str(), m ? m->name().c_str() : "", _retries);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    SqForce::forceRemove(_step, _index);
    return REINIT_GIVE_UP;
}

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    const char* id = _step->stepId.c_str();
    const char* m = _machine.c_str();
    BvStream& s = *stream;
    s.encode();
    status = 0;
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id, m);
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld inc_hard %d inc_soft %d enqueued to Startd on %s.\n",
             _incSec, _incHard, _incSoft, m);
    brev::wire::WallClockExtension ext;
    ext.stepId = _step->stepId;
    ext.seconds = _incSec;
    ext.hard = _incHard;
    ext.soft = _incSoft;
    if (!ext.encode(s)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send the extension to %s.  errno = %d.\n", id, m,
                 errno);
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", m, errno);
        return;
    }
    status = 1;
}

// ---------------------------------------------------------------- single step orders

string StartdStepOrder::machineName() const {
    BvMachine* m = _index >= 0 && _index < _step->machineCount() ? _step->machines[_index] : nullptr;
    return m ? m->name() : string();
}

void StartdVacateOutboundTransaction::do_command() {
    string id = _step->stepId;
    string where = machineName();
    BvStream& s = *stream;
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", id.c_str(), where.c_str());
    brev::wire::StepOrder order;
    order.stepId = id;
    brev::wire::StepAnswer ack{-2};
    brev::wire::Exchanged got = brev::wire::exchange(s, order, ack);
    if (got == brev::wire::Exchanged::RequestNotSent) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", id.c_str(), where.c_str(),
                 errno);
        status = 0;
        return;
    }
    int answer = ack.value;
    if (got == brev::wire::Exchanged::NoAnswer || answer == -2) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", id.c_str(),
                 where.c_str());
        status = 0;
        return;
    }
    status = 1;
    if (answer == -1 && _services && _services->rejectStep) {
        // The execution daemon does not run the step: it is rejected on that machine.
        static const char* label = "StartdVacateOutboundTransaction::do_command";
        _step->Lock(label);
        if (_index >= 0 && _index < _step->machineCount()) {
            _step->requeueStep(_index, Status::STATE_BACK_TO_IDLE);
            _services->rejectStep(_step, _index);
        }
        _step->UnLock(label);
    }
}

OutboundTransAction::_reinit_rc StartdVacateOutboundTransaction::reInit(int) {
    string id = _step->stepId, where = machineName();
    if (++_attempts > _limit) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
                 id.c_str(), where.c_str());
        SqForce::forceIdle(_step, _index);
        return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", id.c_str(), where.c_str());
    return REINIT_RETRY;
}

namespace {
// The machine at the index made idle, as if its execution daemon had said so; on a thread of
// its own, since the queue that cancels the order may be called under the step's lock.
void purgeIdleThread(void* step, void* index) {
    auto* s = static_cast<ScheddStep*>(step);
    int i = (int)(intptr_t)index;
    s->Lock("purgeIdleThread");
    if (s->services && i >= 0 && i < s->machineCount()) s->services->purgeIdle(s, i);
    s->UnLock("purgeIdleThread");
    s->rel_stepRef("purgeIdleThread");
}
}  // namespace

void StartdVacateOutboundTransaction::cancel() {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", _step->stepId.c_str());
    _step->get_stepRef("purgeIdleThread");
    int rc = Thread::start(Thread::default_attrs, purgeIdleThread, _step, (void*)(intptr_t)_index, 1,
                           "purgeIdleThread");
    if (rc < 0) _step->rel_stepRef("purgeIdleThread");
}

namespace {
// The body of JobPreempt and JobResume to one execution daemon; `tag` names the order.
int sendStepId(BvStream& s, const string& id, const string& where, const char* tag) {
    dprintfx(D_JOB, "%s: Step %s enqueued to Startd on %s.\n", tag, id.c_str(), where.c_str());
    s.encode();
    string sid = id;
    if (!s.route(sid)) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", tag, id.c_str(), where.c_str(), errno);
        return 0;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", tag, where.c_str(), errno);
        return 0;
    }
    return 1;
}
}  // namespace

void StartdPreemptOutboundTransaction::do_command() {
    status = sendStepId(*stream, _step->stepId, machineName(), "PREEMPT_JOB");
}

void StartdResumeOutboundTransaction::do_command() {
    status = sendStepId(*stream, _step->stepId, machineName(), "RESUME_JOB");
}
