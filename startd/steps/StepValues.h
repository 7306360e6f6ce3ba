#pragma once
// What a step gives the run policy's expressions.
#include <string>

class StartdStep;

namespace startd {

// The step's values that the run policy's expressions may name beside the machine's:
// JobNumber, StepNumber, JobCpuTime (seconds of CPU its processes used), StepRunTime
// (seconds since its starter was started), WallClockHardLimit and WallClockSoftLimit
// (seconds, -1 none). Names are matched without regard to case.
struct StepValues {
    double jobNumber = 0, stepNumber = 0, jobCpuTime = 0, runTime = 0, wallHard = -1, wallSoft = -1;
    bool lookup(const std::string& name, double& out) const;
};
StepValues stepValues(StartdStep& s, long now);

}  // namespace startd
