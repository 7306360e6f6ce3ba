// Status intake and the step state machine: each machine status a step gets is turned into
// the step's next state by the cell of StepStateTable.
#include "core/Log.h"
#include "core/Printer.h"
#include "model/StepVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/StepStateTable.h"

int SqDaemon::fsmCheck(int stepState, int current, int received) {
    // A step whose preemption is on its way takes no running report from a preempted machine.
    static const int invalids[2][3] = {
        {Step::PREEMPT_PENDING, Status::STATE_PREEMPTED, Status::STATE_RUNNING},
        {Step::PREEMPT_PENDING, Status::STATE_PREEMPTED, Status::STATE_SOME_RUNNING}};
    for (const auto& row : invalids)
        if (row[0] == stepState && row[1] == current && row[2] == received) return 0;
    return 1;
}

void SqDaemon::startJobStatusCommand(void* stepArg, void* machineArg) {
    ScheddStep* s = static_cast<ScheddStep*>(stepArg);
    s->Lock("startJobStatusCommand");
    if (s->services) s->services->jobStatus(static_cast<BvMachine*>(machineArg), s);
    s->UnLock("startJobStatusCommand");
    s->rel_stepRef("startJobStatusCommand");
}

void SqDaemon::jobStatusCommand(BvMachine* machine, ScheddStep* s) {
    SqStep* st = s->step;
    Status* x = (st && machine) ? st->findStatus(machine) : nullptr;
    if (x) {
        x->pendingUpdate = 0;
        if (st->startTime == 0 && x->startTime() > 0) st->startTime = x->startTime();
    }
    int index = -1;
    for (int i = 0; i < s->machineCount(); i++)
        if (s->machines[i] && machine && s->machines[i]->nameCompare(machine->name()) == 0) {
            index = i;
            break;
        }
    if (!x || index < 0) {
        if (machine)
            dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
                     s->stepId.c_str(), machine->name().c_str());
        return;
    }
    s->statuses[index] = x;
    int reported = x->state();
    updateJobStatus(s, reported, index);
    // Each machine of an MPICH step that is set up may be the last one the master port waits for.
    StepVars* v = st->stepVars();
    if (reported == Status::STATE_READY && v && (v->flags & StepVars::SV_MPICH)) tryToSendMasterPort(s);
}

int SqDaemon::updateJobStatus(ScheddStep* s, int status, int index) {
    SqStep* st = s->step;
    if (!st) return 1;
    SqJob* job = s->job ? s->job->job : nullptr;
    int kind = job ? job->kind : 0;
    Printer* pr = Printer::defPrinter();
    if (pr && pr->flagIsSet(D_JOB)) {
        BvMachine* m = (index >= 0 && index < s->machineCount()) ? s->machines[index] : nullptr;
        dprintfx(D_JOB,
                 "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new state (%s).\n",
                 s->stepId.c_str(), st->stateName(), m ? m->name().c_str() : "unknown",
                 Status::stateName(status));
    }
    int old = st->state();
    sqfsm::Cell cell = sqfsm::cellFor(old, status, kind);
    auto stored = [&](int x) { s->requeueStep(index, x); };
    switch (cell) {
    case sqfsm::NONE: break;
    case sqfsm::COMPLETE: stored(Status::STATE_COMPLETED); handleCompletion(s); break;
    case sqfsm::REJECT: stored(Status::STATE_IDLE); requeueStep(s, Step::REJECT_PENDING); rejectStep(s, index); break;
    case sqfsm::REMOVE: stored(Status::STATE_REMOVED); removeStep(s, nullptr); break;
    case sqfsm::API_REMOVE: setStepMessages(s, index); stored(Status::STATE_REMOVED); removeStep(s, nullptr); break;
    case sqfsm::API_REMOVE_KEEP: setStepMessages(s, index); removeStep(s, nullptr); break;
    case sqfsm::VACATE: vacateStep(s, nullptr); break;
    case sqfsm::VACATE_RESET: stored(Status::STATE_IDLE); vacateStep(s, nullptr); break;
    case sqfsm::REMOVE_STEP: removeStep(s, nullptr); break;
    case sqfsm::PENDING_READY:
        stored(Status::STATE_READY);
        if (kind == 1) markStepRunning(s);
        else tryToEnqueue(s);
        break;
    case sqfsm::SWITCH_TO_STARTING: switchToStarting(s, status, index); break;
    case sqfsm::STARTING_RUNNING: stored(Status::STATE_RUNNING); markStepRunning(s); break;
    case sqfsm::MESSAGES_REMOVE: st->messages("Brevane"); stored(Status::STATE_REMOVED); removeStep(s, nullptr); break;
    case sqfsm::HANDLE_COMPLETION: handleCompletion(s); break;
    case sqfsm::REJECT_STEP: rejectStep(s, index); break;
    case sqfsm::RESET_REJECT_STEP: stored(Status::STATE_IDLE); rejectStep(s, index); break;
    case sqfsm::PREEMPTED_TO_RESUME_1: stored(Status::STATE_PENDING); requeueStep(s, Step::RESUME_PENDING); break;
    case sqfsm::PREEMPTED_TO_RESUME_2: stored(Status::STATE_READY); requeueStep(s, Step::RESUME_PENDING); break;
    case sqfsm::PREEMPTED_TO_RESUME_4: stored(Status::STATE_RUNNING); requeueStep(s, Step::RESUME_PENDING); resumeStep(s); break;
    case sqfsm::PREEMPT_PENDING_READY: stored(Status::STATE_READY); tryToEnqueue(s); break;
    case sqfsm::SWITCH_TO_PREEMPTED: stored(Status::STATE_PREEMPTED); switchToPreempted(s); break;
    case sqfsm::RESUME_1: stored(Status::STATE_PENDING); resumeStep(s); break;
    case sqfsm::RESUME_2: stored(Status::STATE_READY); resumeStep(s); break;
    case sqfsm::RESUME_4: stored(Status::STATE_RUNNING); resumeStep(s); break;
    default: break;
    }

    // A coscheduled step ended by its machines ends its siblings.
    StepVars* sv = st->stepVars();
    if (sv && (sv->flags & StepVars::SV_COSCHEDULE)) {
        bool activeBefore = (old >= 0 && old <= 3) || (old >= 20 && old <= 22);
        if (activeBefore && (status == Status::STATE_REJECTED || status == Status::STATE_BACK_TO_IDLE))
            terminateCoscheduleSteps(s, Status::STATE_BACK_TO_IDLE);
        else if (status == Status::STATE_REMOVED)
            terminateCoscheduleSteps(s, Status::STATE_REMOVED);
    }

    // A drain ends with the last step that held it.
    if (schedulerState.load() == 2) {
        bool idle;
        {
            ReadLock g(count_lock, "SqDaemon::scheddIsIdle");
            idle = _counts.idleForDrain();
        }
        if (idle) {
            schedulerState = 1;
            contextTimer.wakeup();
        }
    }
    if (st->state() == old) return 1;
    dprintfx(D_FULLDEBUG, "Send BVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, the new state is %s.\n",
             s->stepId.c_str(), st->stateName());
    auto* ev = new JobStateChangeRmEvent();
    // The resource manager knows the step by its resource-manager id, or by its id when the
    // step has none.
    ev->stepResmgrId = st->resmgrid().empty() ? st->id() : st->resmgrid();
    ev->schedulerId = job ? job->schedulerId : string("");
    int now = st->state();
    bool held = (st->flags & (0x2 | 0x8 | 0x10 | 0x8000)) != 0;
    ev->state = ((now == Step::IDLE || now == Step::IDLE_AGAIN) && held) ? Step::HOLD : now;
    ev->stepFlags = st->flags;
    if (now == Step::IDLE && s->rejectMachineIndex >= 0) {
        ev->rejectMachine = s->rejectMachineName;
        ev->flags |= 1;
    }
    if (status == Status::STATE_COMPLETED || status == Status::STATE_REMOVED || status == Status::STATE_BACK_TO_IDLE ||
        status == Status::STATE_TERMINATED) {
        ev->completionTime = st->completionTime;
        Status* first = st->statusAt(0);
        ev->exitStatus = first ? first->exitStatus : st->completionCode;
        if (first) {
            ev->usage = first->jobUsage.usage;
            ev->hasUsage = true;
        }
    }
    queueRmEvent(ev, "int SqDaemon::updateJobStatus(ScheddStep*, Status::state_code, int)");
    return 1;
}

void SqDaemon::switchToStarting(ScheddStep* s, int status, int index) {
    SqStep* st = s->step;
    for (int i = 0; i < st->machineCount(); i++) {
        Status* x = st->statusAt(i);
        if (x && x->state() == Status::STATE_PENDING) s->requeueStep(i, Status::STATE_READY);
    }
    // The Starting cell for a running report: the reporting machine is running.
    if (status == Status::STATE_SOME_RUNNING || status == Status::STATE_RUNNING) {
        s->requeueStep(index, Status::STATE_RUNNING);
        markStepRunning(s);
    }
}

void SqDaemon::handleCompletion(ScheddStep* s) {
    SqStep* st = s->step;
    int n = st->machineCount();
    Status* first = st->statusAt(0);
    if (first && first->state() == Status::STATE_COMPLETED) st->completionCode = first->exitStatus;
    if (st->stepType == 1 && first && first->state() == Status::STATE_COMPLETED && st->state() != Step::COMPLETE_PENDING) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
                 s->stepId.c_str(), n - 1);
        sendCommands(s, st, transNumber(Trans::CompleteJob), nullptr);
        requeueStep(s, Step::COMPLETE_PENDING);
    }
    bool complete = true;
    for (int i = 0; i < n; i++) {
        Status* x = st->statusAt(i);
        int c = x ? x->state() : Status::STATE_IDLE;
        // A machine with nothing on it or whose part was removed has no part left to wait for.
        if (c == Status::STATE_IDLE || c == Status::STATE_REMOVED) s->requeueStep(i, Status::STATE_COMPLETED);
        else if (c != Status::STATE_COMPLETED) complete = false;
    }
    if (!complete) return;
    if (!st->ckptOrderKind5 && !st->ckptOrderKind3) completeStep(s, Step::COMPLETED);
    else vacateStep(s, nullptr);
}
