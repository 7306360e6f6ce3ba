// CompleteJob and ExtendWallClockLimits to execution daemons.
#include "schedd/SqStepOrders.h"

#include <cerrno>

#include "core/Log.h"
#include "model/Machine.h"
#include "schedd/ScheddRecords.h"
#include "schedd/SqForce.h"

SqStepOrder::SqStepOrder(Trans number, ScheddStep* s) : SqOutbound(number, BV_STARTD), _step(s) {
    _step->get_stepRef("SqStepOrder");
    _step->enqueued(this);
}

SqStepOrder::~SqStepOrder() {
    _step->dequeued(this);
    _step->rel_stepRef("SqStepOrder");
}

void CompleteJobOutboundTransaction::do_command() {
    const char* id = _step->stepId.c_str();
    string where = machine ? machine->name() : string();
    BvStream& s = *stream;
    dprintfx(D_JOB, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", id, where.c_str());
    s.encode();
    string sid = _step->stepId;
    if (!s.route(sid)) {
        dprintfx(D_JOB, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", id, where.c_str());
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        status = 0;
        return;
    }
    s.decode();
    int answer = -1;
    if (!s.route(answer)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", id, where.c_str());
        status = 0;
        return;
    }
    s.skiprecord();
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
    string sid = _step->stepId;
    if (!s.route(sid)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", id, m, errno);
        return;
    }
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n", _incSec, m);
    if (!s.route(_incSec)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", id, m, errno);
        return;
    }
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", _incHard, m);
    if (!s.route(_incHard)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n", id, m, errno);
        return;
    }
    dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", _incSoft, m);
    if (!s.route(_incSoft)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n", id, m, errno);
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", m, errno);
        return;
    }
    status = 1;
}
