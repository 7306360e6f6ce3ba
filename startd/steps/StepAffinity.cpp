// A step's processor and its starter's place under the process-tracking module.
#include "startd/machine/ProcessTracking.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"
#include "startd/StartdLog.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/StartdSpecific.h"
#include "startd/steps/StartdStep.h"

int StartdStep::reserveCpu() {
    startd::StartdLinuxCpuAffinity* a = svc().affinity;
    if (!a || !a->on()) return 0;
    int r = a->reserveCpu(stepId().c_str());
    if (r < 0) return r;
    // A surviving starter holds its row already; a new step holds a reservation until its
    // starter is bound.
    if (starterPid > 0) recoverCpu();
    else cpuReserved = 1;
    return r;
}

void StartdStep::recoverCpu() {
    startd::StartdLinuxCpuAffinity* a = svc().affinity;
    if (a && a->on() && starterPid > 0) a->recoverCpu(stepId().c_str(), starterPid);
}

void StartdStep::bindStarter(int pid) {
    std::string id = stepId();
    startd::StartdLinuxCpuAffinity* a = svc().affinity;
    if (a && a->on()) {
        // Bound or not, the reservation is settled here: a bound row is freed when the starter
        // ends, a failed binding gave the reservation back.
        cpuReserved = 0;
        if (a->setAffinity(id.c_str(), pid) != 0)
            dprintfx(D_ALWAYS, "Step %s: its starter %d could not be bound to a processor.\n", id.c_str(), pid);
    }
    startd::ProcessTracking* t = svc().tracking;
    if (!t || !t->settings.on || !stepVars() || stepVars()->checkpoint != StepVars::CKPT_NOT_CHECKPOINTABLE) return;
    int rc = t->process_tracking_register_job(pid);
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t\t\t\t\t\tStartd no longer able to "
                 "track orphan processes as configured. \t\t\t\t\t\t\tAttempting to place Startd into drained state!\n",
                 id.c_str(), rc, startd::StartdSpecific::current().cfgErrno());
        svc().drain();
    }
}

void StartdStep::releaseCpu(int reason) {
    startd::StartdLinuxCpuAffinity* a = svc().affinity;
    // Reason 25: the step never had a processor; a step refused before its reservation (a
    // duplicate job key) or after its starter was bound has none to give back either.
    if (a && a->on() && reason != 25 && cpuReserved) {
        cpuReserved = 0;
        a->releaseCpu(stepId().c_str());
    }
}
