// The one state setter of a step, the step counts and the composite transitions.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "schedd/SqDaemon.h"
#include "schedd/completion/ScheddCompletion.h"
#include "schedd/SqMpich.h"
#include "schedd/SqTracker.h"
#include "schedd/SqTransactions.h"


sq::StepCounts SqDaemon::counts() {
    ReadLock g(count_lock, "SqDaemon::counts");
    return _counts;
}

int SqDaemon::storeStep(ScheddStep* s, const char* label, bool synced) {
    if (!jobQueue || !s->step) return 0;
    dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", s->stepId.c_str());
    // A state that cannot be stored now is kept by the queue and stored once it can be written.
    auto retry = JobQueue::OnFailure::RETRY;
    int rc = synced ? jobQueue->update(*s->step, retry) : jobQueue->updateUnsynced(*s->step, retry);
    if (rc < 0) {
        // Until the queue can store it, a restart would bring the step back in its old state:
        // say so.
        dprintfx(D_ALWAYS, "%s: Cannot store updated step %s, errno = %d (%s)\n", label, s->stepId.c_str(),
                 errno, std::strerror(errno));
        return -1;
    }
    dprintfx(D_JOBQUEUE, "%s: %s updated in Job Queue\n", label, s->stepId.c_str());
    return 0;
}

void SqDaemon::dequeueStep(ScheddStep* s) {
    WriteLock g(count_lock, "SqDaemon::dequeueStep");
    _counts.leave(s->step->state(), s->step->holdType);
}

void SqDaemon::setStepCounts(Step* st) {
    SqStep* s = static_cast<SqStep*>(st);
    WriteLock g(count_lock, "SqDaemon::setStepCounts");
    _counts.enter(s->state(), s->holdType);
}

void SqDaemon::requeueStep(ScheddStep* s, int newState) {
    SqStep* st = s->step;
    dequeueStep(s);
    int cur = st->state();
    // A scale-across step back in the queue from a dispatch (or from its wait for machines)
    // takes its clusters' machines afresh; one that only enters the queue again (a restart)
    // keeps what its clusters sent.
    if (newState == Step::IDLE && (cur != Step::IDLE || (st->flags & 0x40000))) st->removeClusterDispatchData();
    bool changed = newState != cur;
    if (changed) {
        dprintfx(D_ALWAYS, "BV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", s->stepId.c_str(),
                 Step::stateName(st->prevState), Step::stateName(cur), Step::stateName(newState));
        st->prevState = cur;
        st->state((Step::state_code)newState);
        st->lastStateChange = (int)time(nullptr);
        st->state2 = newState;
    }
    enqueueStep(s);
}

void SqDaemon::enqueueStep(ScheddStep* s) {
    SqStep* st = s->step;
    int state = st->state();
    setStepCounts(st);
    SqJob* job = s->job ? s->job->job : nullptr;
    bool foreignParallel = st->stepType == 1 && job && job->schedulerId != kOwnSchedulerId;
    switch (state) {
    case Step::IDLE:
    case Step::IDLE_AGAIN:
        st->startTime = 0;
        // The machines of the dispatch are forgotten: their step queues first.
        for (int i = 0; i < s->machineCount(); i++)
            if (ScheddMachine* m = dynamic_cast<ScheddMachine*>(s->machines[i])) m->dequeueStep(s);
        if (s->rejectMachineIndex >= 0 && s->rejectMachineIndex < s->machineCount() &&
            s->machines[s->rejectMachineIndex])
            s->rejectMachineName = s->machines[s->rejectMachineIndex]->name();
        st->removeDispatchData();
        st->flags &= ~0x40000;
        // A step back in the queue waits for no cluster's machines any more.
        st->cancelSATimer();
        if (s->rejectMachineIndex < 0) s->rejectMachineIndex = -1;
        if (foreignParallel && st->jobKey >= 0) {
            jobKeys.returnJobKey(st, (unsigned)st->jobKey);
            st->jobKey = -1;
        }
        if (int n = s->activeTransactionCount()) {
            dprintfx(D_JOB, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                     s->stepId.c_str(), n);
            s->flags |= ScheddStep::PURGING;
            s->purgeTransActions();
            s->flags &= ~ScheddStep::PURGING;
        }
        // The machines of the dispatch are gone: the record's arrays follow; the machine that
        // rejected the step is still known by name.
        {
            int reject = s->rejectMachineIndex;
            if (reject >= 0 && reject < s->machineCount() && s->machines[reject])
                s->rejectMachineName = s->machines[reject]->name();
            s->machines.clear();
            s->statuses.clear();
            s->machineFlags.clear();
        }
        break;
    case Step::REJECT_PENDING:
        s->rejectCount++;
        break;
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::NOT_RUN: {
        // A key is given back once: the step holds none afterwards.
        if (foreignParallel && st->jobKey >= 0) {
            jobKeys.returnJobKey(st, (unsigned)st->jobKey);
            st->jobKey = -1;
        }
        bool apiWaiting = job && job->kind == 1 && s->job && !s->job->completionRequested;
        // The step counts towards its job's end once, however often it re-enters its state.
        if (!apiWaiting && !(s->flags & ScheddStep::RECOVERED) &&
            !(s->flags & ScheddStep::COMPLETION_COUNTED) && s->job) {
            s->flags |= ScheddStep::COMPLETION_COUNTED;
            if (s->job->incrementCompletedCount() == 0) _completion->startStepsTerminatedThread(s->job);
        }
        break;
    }
    default:
        break;
    }
    // A job that asks for it gets a line in its Globus log at every state change.
    SqTracker::writeGlobusLogFile(s, state);
}

void SqDaemon::syncNewStep(ScheddStep* s) {
    int st = s->step->state();
    if (st != Step::REJECT_PENDING && st != Step::REMOVE_PENDING && st != Step::VACATE_PENDING) return;
    for (int i = 0; i < s->machineCount(); i++) {
        Status* x = s->step->statusAt(i);
        if (x && (x->state() == Status::STATE_COMPLETE_PENDING || x->state() == Status::STATE_REJECT_PENDING))
            s->requeueStep(i, Status::STATE_RUNNING);
    }
}

void SqDaemon::requeueAllSteps() {
    std::vector<ScheddStep*> steps = allSteps("void SqDaemon::requeueAllSteps()");
    for (ScheddStep* s : steps) {
        s->Lock("void SqDaemon::requeueAllSteps()");
        s->flags &= ~ScheddStep::RECOVERED;
        requeueStep(s, s->step->state());
        s->UnLock("void SqDaemon::requeueAllSteps()");
        s->rel_stepRef("void SqDaemon::requeueAllSteps()");
    }
}

int SqDaemon::markStepPending(ScheddStep* s) {
    SqStep* st = s->step;
    int state = st->state();
    int result;
    if (state == Step::IDLE || state == Step::IDLE_AGAIN || state == Step::SUBMISSION_ERROR) {
        StepVars* v = st->stepVars();
        bool restartable = v && (v->flags & 0x1);
        if (st->dispatchCount >= 1 && !restartable) {
            completeNonRestartableJob(s, SqMail::COMPLETE_NONRESTARTABLE);
            return -1;
        }
        result = 1;
        // A step that runs again gets a history record of its own when it ends again.
        st->historyWritten = 0;
    } else {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", s->stepId.c_str());
        verifyJobStatus(s);
        return -1;
    }
    if (!(st->flags & 0x20000)) {
        for (int i = 0; i < st->machineCount(); i++) {
            s->enqueueStep(st->machineAt(i), st->statusAt(i), Status::STATE_PENDING);
            s->initDispatchUsage(st->machineAt(i), st->statusAt(i));
        }
        requeueStep(s, Step::PENDING);
        // Not waited for here, under the daemon's control: the thread that sends the start
        // orders waits for the disk before the first order leaves (sendStartOrders).
        storeStep(s, __PRETTY_FUNCTION__, false);
    }
    return result;
}

void SqDaemon::tryToEnqueue(ScheddStep* s) {
    SqStep* st = s->step;
    for (int i = 0; i < st->machineCount(); i++) {
        Status* x = st->statusAt(i);
        if (!x || x->state() != Status::STATE_READY) return;
    }
    if (st->state() != Step::PREEMPT_PENDING) requeueStep(s, Step::STARTING);
    if (st->stepType == 1 || st->stepType == 2) {
        BvMachine* first = s->getPrimaryMachine();
        if (!first) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
                     s->stepId.c_str(), "(no machine)");
            return;
        }
        if (sendInitiateExec(s, this))
            dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", s->stepId.c_str(),
                     first->name().c_str());
    }
    // Not waited for: the step's machines are on disk since its start orders left, and after a
    // restart their execution daemons report what the step does; the next synced write of the
    // queue takes this one to the disk with it.
    storeStep(s, __PRETTY_FUNCTION__, false);
}

void SqDaemon::markStepRunning(ScheddStep* s) {
    SqStep* st = s->step;
    if (st->state() == Step::RUNNING) return;
    SqJob* job = s->job ? s->job->job : nullptr;
    if (job && job->kind == 1) {
        for (int i = 0; i < st->machineCount(); i++) {
            Status* x = st->statusAt(i);
            if (!x || x->state() != Status::STATE_READY) return;
        }
    } else {
        Status* x = st->statusAt(0);
        if (!x || x->state() != Status::STATE_RUNNING) return;
    }
    int previous = st->state();
    st->dispatchCount++;
    requeueStep(s, Step::RUNNING);
    st->rejectReason = string();
    st->numberOfNetworks = number_of_networks.load();
    dprintfx(D_ALWAYS, "PEXA: %s: set number_of_networks = %d for step %s\n",
             "void SqDaemon::markStepRunning(ScheddStep*)", st->numberOfNetworks, s->stepId.c_str());
    if (job && job->kind == 1) tellAPI(s);
    tellCMRunning(s, Step::RUNNING, previous == Step::RESUME_PENDING ? Step::IDLE : previous);
    notifyUser(s, SqMail::NO_MAIL, Step::RUNNING);
    // Not waited for, as in tryToEnqueue: the execution daemons report a running step again
    // after a restart.
    storeStep(s, "void SqDaemon::markStepRunning(ScheddStep*)", false);
}

void SqDaemon::switchToPreempted(ScheddStep* s) {
    SqStep* st = s->step;
    int n = st->machineCount(), preempted = 0;
    for (int i = 0; i < n; i++)
        if (st->statusAt(i) && st->statusAt(i)->state() == Status::STATE_PREEMPTED) preempted++;
    if (preempted == n) {
        requeueStep(s, Step::PREEMPTED);
        tellCM(s, Step::PREEMPTED);
        storeStep(s, __PRETTY_FUNCTION__);
    }
}

void SqDaemon::resumeStep(ScheddStep* s) {
    SqStep* st = s->step;
    bool r = true, p = true;
    for (int i = 0; i < st->machineCount(); i++) {
        int x = st->statusAt(i) ? st->statusAt(i)->state() : Status::STATE_IDLE;
        if (x != Status::STATE_READY && x != Status::STATE_RUNNING) r = false;
        if (x != Status::STATE_PENDING && x != Status::STATE_READY) p = false;
        if (!r && !p) return;
    }
    SqJob* job = s->job ? s->job->job : nullptr;
    if (p) {
        requeueStep(s, Step::PENDING);
        tellCM(s, Step::PENDING);
        if (job && job->kind == 1) markStepRunning(s);
        else tryToEnqueue(s);
    } else if (r) {
        requeueStep(s, Step::RUNNING);
        tellCMRunning(s, Step::RUNNING, Step::RESUME_PENDING);
    }
    int now = (int)time(nullptr);
    if (st->preemptStartTime && now - st->preemptStartTime > 0)
        st->preemptedTime += now - st->preemptStartTime;
    storeStep(s, __PRETTY_FUNCTION__);
}
