// Status intake and the step state machine: each machine status a step gets is turned into
// the step's next state by the cell of StepStateTable.
#include "core/Log.h"
#include "core/Printer.h"
#include "model/StepVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/completion/ScheddCompletion.h"
#include "schedd/fsm/StepStateMachine.h"
#include "schedd/fsm/StepStateTable.h"

namespace {
// The state machine's actions on the daemon.
class DaemonStepActions : public sqfsm::StepActions {
public:
    explicit DaemonStepActions(SqDaemon& d) : _d(d) {}
    void requeueStep(ScheddStep* s, int newState) override { _d.requeueStep(s, newState); }
    void handleCompletion(ScheddStep* s) override { _d.handleCompletion(s); }
    void rejectStep(ScheddStep* s, int index) override { _d.rejectStep(s, index); }
    void removeStep(ScheddStep* s) override { _d.removeStep(s, nullptr); }
    void vacateStep(ScheddStep* s) override { _d.vacateStep(s, nullptr); }
    void setStepMessages(ScheddStep* s, int index) override { _d.completion().setStepMessages(s, index); }
    void markStepRunning(ScheddStep* s) override { _d.markStepRunning(s); }
    void tryToEnqueue(ScheddStep* s) override { _d.tryToEnqueue(s); }
    void resumeStep(ScheddStep* s) override { _d.resumeStep(s); }
    void switchToPreempted(ScheddStep* s) override { _d.switchToPreempted(s); }

private:
    SqDaemon& _d;
};
}  // namespace

void SqDaemon::makeStateMachine() {
    _stepActions = std::make_unique<DaemonStepActions>(*this);
    _stateMachine = std::make_unique<sqfsm::StepStateMachine>(*_stepActions);
}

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
    _stateMachine->apply(s, old, status, index, kind);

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
    if (!st->vacateAfterCkpt && !st->holdAfterCkpt) completeStep(s, Step::COMPLETED);
    else vacateStep(s, nullptr);
}
