// Figures of the execution daemon's poll over a full table, in process: 2,000 steps with
// starters (running, suspended and being vacated, so that each of the run policy's four
// expressions is evaluated), each expression naming a machine value and a step value, and the
// job CPU limit check over the same table (every step with a limit; the usage of their
// starters' processes read from /proc).
//
//   - one poll of the run policy, and one limit check, in milliseconds (median of the runs);
//   - how long one poll holds the starter table lock: the collection of the steps, in
//     microseconds;
//   - baselines of the same run: the bare expression evaluations alone (8,000 per poll's
//     worth: what the policy cannot do without), and 2,000 reads of a process's stat file
//     (what the limit check cannot do without), with the ratios.
//
//   bench_startd_poll [steps] [runs]     (defaults 2000 and 30)
//
// The starters' process ids are above the kernel's largest, so no signal reaches a process
// and each stat read fails as a vanished starter's would; the process table walk of /proc is
// part of the limit check's figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchMedian.h"
#include "model/Job.h"
#include "startd/machine/MachineSituation.h"
#include "startd/machine/StartExpr.h"
#include "startd/Startd.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepLimits.h"
#include "startd/steps/StepRules.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    int steps = argc > 1 ? std::atoi(argv[1]) : 2000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    Startd d(0);
    d.params.suspendExpr = "LoadAvg > 50 && JobCpuTime > 100000";
    d.params.continueExpr = "LoadAvg > 60 || StepRunTime < 0";
    d.params.vacateExpr = "LoadAvg > 70 && JobNumber < 0";
    d.params.killExpr = "LoadAvg > 80 && StepNumber < 0";
    std::vector<Job*> jobs;
    const int states[] = {startd::LS_RUNNING, startd::LS_SUSPENDED, startd::LS_VACATING};
    for (int i = 0; i < steps; ++i) {
        Job* job = Job::createNew();
        job->get_ref("bench");
        job->number = i + 1;
        job->submitHost = "bench";
        auto* s = new StartdStep(&d.services);
        job->addStep(s);
        s->number(0);
        s->starterPid = 5000000 + i;  // above any pid the kernel gives
        s->localState = states[i % 3];
        s->startTime = 1;
        s->stepVars()->jobCpuLimit.hard = 1000000;
        s->setupWallClock();  // sets the job CPU limits (no wall-clock limit: no watch)
        d.table.addEntry(s);
        jobs.push_back(job);
    }

    std::vector<double> poll, check, lockUs, exprBase, statBase;
    for (int r = 0; r < runs; ++r) {
        auto t = Clock::now();
        MachineSituation::evaluate(d.services);
        poll.push_back(msSince(t));

        t = Clock::now();
        d.table.job_limit_check();
        check.push_back(msSince(t));

        // The lock of a poll: the collection of the steps with their references.
        t = Clock::now();
        std::vector<StartdStep*> got = d.table.snapshot();
        lockUs.push_back(msSince(t) * 1000);
        for (StartdStep* s : got) StarterTable::release(s, "bench");

        // Baselines: the expressions alone, the stat reads alone.
        t = Clock::now();
        int hits = 0;
        for (int i = 0; i < steps; ++i)
            for (const std::string* e : {&d.params.suspendExpr, &d.params.continueExpr, &d.params.vacateExpr,
                                         &d.params.killExpr}) {
                int res = 0;
                startd::evaluate_bool(*e, res, [](const std::string&, double& v) {
                    v = 1;
                    return true;
                });
                hits += res;
            }
        exprBase.push_back(msSince(t) * 3 / 4);  // a poll evaluates three of them per step on average
        t = Clock::now();
        for (int i = 0; i < steps; ++i) {
            startd::ProcEntry pe;
            hits += startd::ProcessTable::readEntry(1, pe) ? 1 : 0;
        }
        statBase.push_back(msSince(t));
        if (hits < 0) std::printf("?");
    }
    double p = median(poll), c = median(check), l = median(lockUs), eb = median(exprBase), sb = median(statBase);
    char load[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(load, sizeof load, f)) load[0] = '\0';
        std::fclose(f);
    }
    std::printf("steps %d, runs %d, processes walked %zu, load %s", steps, runs, d.table.processTable.entries().size(), load);
    std::printf("run-policy poll       %8.3f ms   (baseline: the expressions alone %8.3f ms, ratio %.2f)\n", p, eb,
                eb > 0 ? p / eb : 0);
    std::printf("job CPU limit check   %8.3f ms   (baseline: %d stat reads %8.3f ms, ratio %.2f)\n", c, steps, sb,
                sb > 0 ? c / sb : 0);
    std::printf("poll + limit check    %8.3f ms   (goal under 10 ms)\n", p + c);
    std::printf("starter table lock    %8.1f us   held per poll's collection (goal under 200 us)\n", l);
    for (Job* j : jobs) j->rel_ref("bench");  // the table lets go of its own at its end
    return 0;
}
