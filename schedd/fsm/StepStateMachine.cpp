#include "schedd/fsm/StepStateMachine.h"

#include "model/Status.h"
#include "model/Step.h"
#include "schedd/records/ScheddRecords.h"

namespace sqfsm {

Cell StepStateMachine::apply(ScheddStep* s, int old, int status, int index, int kind) {
    SqStep* st = s->step;
    Cell cell = cellFor(old, status, kind);
    auto stored = [&](int x) { s->requeueStep(index, x); };
    switch (cell) {
    case NONE: break;
    case COMPLETE: stored(Status::STATE_COMPLETED); _a.handleCompletion(s); break;
    case REJECT: stored(Status::STATE_IDLE); _a.requeueStep(s, Step::REJECT_PENDING); _a.rejectStep(s, index); break;
    case REMOVE: stored(Status::STATE_REMOVED); _a.removeStep(s); break;
    case API_REMOVE: _a.setStepMessages(s, index); stored(Status::STATE_REMOVED); _a.removeStep(s); break;
    case API_REMOVE_KEEP: _a.setStepMessages(s, index); _a.removeStep(s); break;
    case VACATE: _a.vacateStep(s); break;
    case VACATE_RESET: stored(Status::STATE_IDLE); _a.vacateStep(s); break;
    case REMOVE_STEP: _a.removeStep(s); break;
    case PENDING_READY:
        stored(Status::STATE_READY);
        if (kind == 1) _a.markStepRunning(s);
        else _a.tryToEnqueue(s);
        break;
    case SWITCH_TO_STARTING: switchToStarting(s, status, index); break;
    case STARTING_RUNNING: stored(Status::STATE_RUNNING); _a.markStepRunning(s); break;
    case MESSAGES_REMOVE: st->messages("Brevane"); stored(Status::STATE_REMOVED); _a.removeStep(s); break;
    case HANDLE_COMPLETION: _a.handleCompletion(s); break;
    case REJECT_STEP: _a.rejectStep(s, index); break;
    case RESET_REJECT_STEP: stored(Status::STATE_IDLE); _a.rejectStep(s, index); break;
    case PREEMPTED_TO_RESUME_1: stored(Status::STATE_PENDING); _a.requeueStep(s, Step::RESUME_PENDING); break;
    case PREEMPTED_TO_RESUME_2: stored(Status::STATE_READY); _a.requeueStep(s, Step::RESUME_PENDING); break;
    case PREEMPTED_TO_RESUME_4: stored(Status::STATE_RUNNING); _a.requeueStep(s, Step::RESUME_PENDING); _a.resumeStep(s); break;
    case PREEMPT_PENDING_READY: stored(Status::STATE_READY); _a.tryToEnqueue(s); break;
    case SWITCH_TO_PREEMPTED: stored(Status::STATE_PREEMPTED); _a.switchToPreempted(s); break;
    case RESUME_1: stored(Status::STATE_PENDING); _a.resumeStep(s); break;
    case RESUME_2: stored(Status::STATE_READY); _a.resumeStep(s); break;
    case RESUME_4: stored(Status::STATE_RUNNING); _a.resumeStep(s); break;
    default: break;
    }
    return cell;
}

void StepStateMachine::switchToStarting(ScheddStep* s, int status, int index) {
    SqStep* st = s->step;
    for (int i = 0; i < st->machineCount(); i++) {
        Status* x = st->statusAt(i);
        if (x && x->state() == Status::STATE_PENDING) s->requeueStep(i, Status::STATE_READY);
    }
    // The Starting cell for a running report: the reporting machine is running.
    if (status == Status::STATE_SOME_RUNNING || status == Status::STATE_RUNNING) {
        s->requeueStep(index, Status::STATE_RUNNING);
        _a.markStepRunning(s);
    }
}

}  // namespace sqfsm
