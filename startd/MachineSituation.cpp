/*
 * Walks the steps in the daemon's starter table and acts on those that are stuck or that must be
 * suspended, resumed or vacated. Every walk uses a snapshot whose entries each carry a reference,
 * and each must be given back through StarterTable::release. Evaluation takes two passes: the
 * first kills starters that are overdue in terminating and collects steps that have been starting
 * too long, the second rejects or verifies those collected.
 */
#include "startd/MachineSituation.h"

#include <csignal>
#include <ctime>

#include "startd/Startd.h"
#include "startd/StartdJobControl.h"
#include "startd/StartdLog.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StepRules.h"

using namespace startd;

// The wait counts from the later of the last check and the state change: with a timer of 400 and a
// state time of 1000 it runs from 1000. A wait of exactly kPendingSeconds is not yet due. When it
// is due, the timer is set to now, so the next check needs a full wait again.
bool MachineSituation::pendingVerifyDue(long now, int stateTime, int& timer) {
    if (timer < stateTime) timer = stateTime;
    if (now - timer <= kPendingSeconds) return false;
    timer = (int)now;
    return true;
}

bool MachineSituation::areNetworkTablesLoaded(const StartdStep* step) { return step->numberOfNetworks <= 0; }

void MachineSituation::evaluate(Startd& d) {
    // While suspended, neither the verification nor the forced kill takes place.
    if (d.globalStatus() & Startd::SUSPEND) return;
    long now = time(nullptr);
    std::vector<StartdStep*> verify;
    for (StartdStep* s : d.table.snapshot()) {
        if (s->starterPid > 0) {
            slog(L_STATUS, "Evaluate_situation: doing pid %d\n", s->starterPid);
            if (s->localState == LS_STARTING) {
                // Saved for the log, because pendingVerifyDue overwrites the timer.
                int before = s->pendingStateTimer;
                if (pendingVerifyDue(now, s->stateTime, s->pendingStateTimer)) {
                    slog(L_STATUS, "Current time is %ld, PendingStateTimer for job step %s is %d.\n", now,
                         s->stepId().c_str(), before);
                    slog(L_STATUS,
                         "Job step %s has been in pending state for more than 5 minutes. Verifying state with schedd.\n",
                         s->stepId().c_str());
                    verify.push_back(s);
                    continue;  // keeps its reference until it is verified
                }
            } else if (s->localState == LS_TERMINATING && forceDue(now, s->stateTime)) {
                slog(L_ALWAYS, "Forcing job %s\n", s->stepId().c_str());
                s->kill_starter(SIGKILL);
            }
        }
        StarterTable::release(s, "MachineSituation::evaluate");
    }
    for (StartdStep* s : verify) {
        if (!areNetworkTablesLoaded(s)) {
            slog(L_STATUS,
                 "Step %s found in pending state for long time and Network tables are not built yet. Reject the Job.\n",
                 s->stepId().c_str());
            s->rejectJob(29, "");
        } else {
            slog(L_STATUS, "Step %s found in pending state, verifying status with schedd.\n", s->stepId().c_str());
            // processStatus runs with the step's statusLock held; the rejection above does not
            // take it.
            std::lock_guard<std::mutex> g(s->statusLock);
            s->processStatus();
        }
        StarterTable::release(s, "MachineSituation::evaluate");
    }
}

void MachineSituation::suspendSteps(Startd& d) {
    for (StartdStep* s : d.table.snapshot()) {
        if (s->starterPid > 0) StartdJobControl::suspend_order(s);
        StarterTable::release(s, "MachineSituation::suspendSteps");
    }
}

void MachineSituation::resumeSteps(Startd& d) {
    for (StartdStep* s : d.table.snapshot()) {
        if (s->starterPid > 0) StartdJobControl::resume_order(s);
        StarterTable::release(s, "MachineSituation::resumeSteps");
    }
}

void MachineSituation::flushSteps(Startd& d) {
    for (StartdStep* s : d.table.snapshot()) {
        // Unlike suspend and resume, this order also goes to steps that have no starter process.
        StartdJobControl::ckpt_and_vacate_order(s);
        StarterTable::release(s, "MachineSituation::flushSteps");
    }
}
