/*
 * Copies a step's numbers into plain values at one moment and finds them by name afterwards, so a
 * lookup needs neither the step nor its lock.
 */
#include "startd/steps/StepValues.h"

#include <mutex>
#include <strings.h>

#include "model/Job.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepLimitState.h"

namespace startd {

bool StepValues::lookup(const std::string& n, double& out) const {
    struct {
        const char* name;
        double v;
    } const table[] = {{"JobNumber", jobNumber},   {"StepNumber", stepNumber},
                       {"JobCpuTime", jobCpuTime}, {"StepRunTime", runTime},
                       {"WallClockHardLimit", wallHard}, {"WallClockSoftLimit", wallSoft}};
    for (const auto& t : table)
        if (!strcasecmp(n.c_str(), t.name)) {
            out = t.v;
            return true;
        }
    // An unknown name leaves `out` untouched, so the caller must test the result first.
    return false;
}

StepValues stepValues(StartdStep& s, long now) {
    StepValues v;
    v.jobNumber = s.job() ? s.job()->number : 0;
    v.stepNumber = s.number();
    // Started at 1000 and asked at 1060 gives 60; a step not yet started, or a clock behind the
    // start, gives 0.
    v.runTime = s.startTime > 0 && now > s.startTime ? (double)(now - s.startTime) : 0;
    if (StepVars* sv = s.stepVars()) {
        v.wallHard = (double)sv->wallClockLimit.hard;
        v.wallSoft = (double)sv->wallClockLimit.soft;
    }
    // The usage and the checkpoint seconds are read under one lock, so they belong together.
    std::lock_guard<std::mutex> l(s.limitState->lock);
    v.jobCpuTime = jobCpuSeconds(s.limitState->jobUsage, s.limitState->ckptUserSeconds);
    return v;
}

}  // namespace startd
