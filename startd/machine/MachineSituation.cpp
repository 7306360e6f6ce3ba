/*
 * Applies the machine's run policy to the steps in the starter table. A pass first sorts the steps
 * of a snapshot: suspend, resume and forced kills are carried out at once, while steps to verify,
 * kill or vacate are collected and handled after the loop. Policy decisions travel from
 * evaluateStep to evaluate as marks in stepFlags. Every step taken from a snapshot is released
 * exactly once, either in the first loop or after its deferred action.
 */
#include "startd/machine/MachineSituation.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"

using namespace startd;

// Raising the timer to the state time makes a newer start begin a full wait. With stateTime 1000
// and timer 0 the timer becomes 1000; at 1300 the answer is still false, at 1301 it is true and
// the timer becomes 1301, so the next verification is due at 1602 at the earliest.
bool MachineSituation::pendingVerifyDue(long now, int stateTime, int& timer) {
    if (timer < stateTime) timer = stateTime;
    if (now - timer <= kPendingSeconds) return false;
    timer = (int)now;
    return true;
}

bool MachineSituation::areNetworkTablesLoaded(const StartdStep* step) { return step->areNetworkTablesLoaded(); }

long MachineSituation::now() {
    // Tests of the long waits move the policy's clock ahead instead of waiting.
    static const long offset = [] {
        // Read once, on the first call; a later change of the variable has no effect on a running
        // process.
        const char* v = getenv("BREV_STARTD_CLOCK_OFFSET");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    return (long)time(nullptr) + offset;
}

// One machine expression; a daemon that cannot evaluate its run policy ends.
static bool policyTrue(const StartdServices& d, StartdStep* s, const char* name, const std::string& expr) {
    int result = 0;
    if (d.evalMachineBool(expr, result, s) < 0) {
        dprintfx(D_ALWAYS, "Can't evaluate machine boolean \"%s\"\n", name);
        // _exit does not flush stdio buffers, so anything still buffered has to be written out
        // first.
        std::fflush(nullptr);
        _exit(1);
    }
    return result != 0;
}

int MachineSituation::evaluateStep(const StartdServices& d, StartdStep* s, long now) {
    const StartdParams& p = d.params;
    switch (s->localState) {
        case LS_VACATING:
            if (!policyTrue(d, s, "KILL", p.killExpr)) return 0;
            s->stepFlags |= SF_KILL_BY_POLICY;
            return 1;
        case LS_SUSPENDED:
            // VACATE is tried before CONTINUE, and a true result returns at once, so a step is
            // never resumed in the same pass that marks it for vacating.
            if (policyTrue(d, s, "VACATE", p.vacateExpr)) {
                s->stepFlags |= SF_VACATE_BY_POLICY;
                return 1;
            }
            if (policyTrue(d, s, "CONTINUE", p.continueExpr)) StartdJobControl::resume_order(s);
            return 0;
        case LS_RUNNING:
            if (policyTrue(d, s, "SUSPEND", p.suspendExpr)) StartdJobControl::suspend_order(s);
            return 0;
        case LS_TERMINATING:
            // This branch leaves stateTime alone, so a step that stays terminating with the same
            // state time gets SIGKILL again on each later pass.
            if (forceDue(now, s->stateTime)) {
                dprintfx(D_ALWAYS, "Forcing job %s\n", s->stepId().c_str());
                if (s->starterPid >= 1) s->kill_starter(SIGKILL);
                else dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
            }
            return 0;
        default:
            return 0;
    }
}

void MachineSituation::evaluate(const StartdServices& d) {
    // The pending and force timers are not looked at either while the machine is suspended, but
    // their clocks run on, so a wait can be over at the first pass afterwards.
    if (d.globalStatus() & GS_SUSPEND) return;
    long now = MachineSituation::now();
    std::vector<StartdStep*> verify, act;
    for (StartdStep* s : d.table.snapshot()) {
        if (s->starterPid > 0) {
            dprintfx(D_JOB, "Evaluate_situation: doing pid %d\n", s->starterPid);
            if (s->localState == LS_STARTING) {
                // Kept for the log line, since pendingVerifyDue overwrites the timer.
                int before = s->pendingStateTimer;
                if (pendingVerifyDue(now, s->stateTime, s->pendingStateTimer)) {
                    dprintfx(D_JOB, "Current time is %ld, PendingStateTimer for job step %s is %d.\n", now,
                             s->stepId().c_str(), before);
                    dprintfx(D_JOB,
                             "Job step %s has been in pending state for more than 5 minutes. Verifying state with schedd.\n",
                             s->stepId().c_str());
                    verify.push_back(s);
                    continue;  // keeps its reference until it is verified
                }
            } else if (evaluateStep(d, s, now) == 1) {
                act.push_back(s);
                continue;  // keeps its reference until it is acted on
            }
        }
        StarterTable::release(s, "MachineSituation::evaluate");
    }
    for (StartdStep* s : verify) {
        if (!areNetworkTablesLoaded(s)) {
            dprintfx(D_JOB,
                     "Step %s found in pending state for long time and Network tables are not built yet. Reject the Job.\n",
                     s->stepId().c_str());
            s->rejectJob(29, "");
        } else {
            dprintfx(D_JOB, "Step %s found in pending state, verifying status with schedd.\n", s->stepId().c_str());
            // The guard ends with this block, so the step's mutex is free again before the
            // reference is given up below.
            std::lock_guard<std::mutex> g(s->statusLock);
            s->processStatus();
        }
        StarterTable::release(s, "MachineSituation::evaluate");
    }
    for (StartdStep* s : act) {
        // Both marks set: only the kill is carried out; the vacate mark stays.
        bool kill = (s->stepFlags & SF_KILL_BY_POLICY) != 0;
        bool vacate = !kill && (s->stepFlags & SF_VACATE_BY_POLICY);
        // The mark is taken off before the order is carried out, so one policy decision leads to
        // one order; a later pass has to set it again.
        if (kill) s->stepFlags &= ~SF_KILL_BY_POLICY;
        else if (vacate) s->stepFlags &= ~SF_VACATE_BY_POLICY;
        if (kill) StartdJobControl::kill_job(s, StartdJobControl::NOT_OK, nullptr);
        else if (vacate) StartdJobControl::ckpt_and_vacate_order(s);
        StarterTable::release(s, "MachineSituation::evaluate");
    }
}

void MachineSituation::suspendSteps(const StartdServices& d) {
    for (StartdStep* s : d.table.snapshot()) {
        if (s->starterPid > 0) StartdJobControl::suspend_order(s);
        StarterTable::release(s, "MachineSituation::suspendSteps");
    }
}

void MachineSituation::resumeSteps(const StartdServices& d) {
    for (StartdStep* s : d.table.snapshot()) {
        if (s->starterPid > 0) StartdJobControl::resume_order(s);
        StarterTable::release(s, "MachineSituation::resumeSteps");
    }
}

void MachineSituation::flushSteps(const StartdServices& d) {
    for (StartdStep* s : d.table.snapshot()) {
        // Unlike suspend and resume, this goes to steps without a starter as well.
        StartdJobControl::ckpt_and_vacate_order(s);
        StarterTable::release(s, "MachineSituation::flushSteps");
    }
}
