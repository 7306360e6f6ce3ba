// Figures of the execution daemon's checkpoint interval queue with many steps, in process:
// 10,000 steps (each a job with its first step) with spread-out next checkpoint times are
// put into the interval queue and taken out again, in a shuffled order.
//
//   - one enqueue and one dequeue, in microseconds (median of the runs), with the queue
//     holding up to the whole table;
//   - baseline of the same run: the same insertions into and removals from a bare ordered
//     set of pointers (what any ordered queue of the steps cannot do without), and the ratio.
//
//   bench_ckpt_queue [steps] [runs]     (defaults 10000 and 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "BenchMedian.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "startd/steps/LimitTimers.h"
#include "startd/Startd.h"
#include "startd/steps/StartdStep.h"

namespace {

using Clock = std::chrono::steady_clock;

double usPer(Clock::time_point t, int n) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / (n > 0 ? n : 1);
}

}  // namespace

int main(int argc, char** argv) {
    int steps = argc > 1 ? std::atoi(argv[1]) : 10000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    Startd d(0);
    std::vector<void*> jobs;
    std::mt19937 rng(7);
    for (int i = 0; i < steps; ++i) {
        Job* job = Job::createNew();
        job->get_ref("bench");
        job->number = i + 1;
        job->submitHost = "bench";
        auto* s = new StartdStep(&d.services);
        job->addStep(s);
        s->number(0);
        s->stepVars()->checkpoint = StepVars::CKPT_INTERVAL;
        s->nextCkptTime = 2000000000 + (int)(rng() % 86400);
        jobs.push_back(job);
    }
    startd::CkptIntervalQueue& q = d.table.ckptQueues.interval;
    std::vector<double> enq, deq, setIns, setErase;
    for (int r = 0; r < runs; ++r) {
        std::shuffle(jobs.begin(), jobs.end(), rng);
        auto t = Clock::now();
        for (void* j : jobs) q.enqueue(j);
        enq.push_back(usPer(t, steps));
        std::shuffle(jobs.begin(), jobs.end(), rng);
        t = Clock::now();
        for (void* j : jobs) q.dequeue(j);
        deq.push_back(usPer(t, steps));

        std::set<void*> base;
        t = Clock::now();
        for (void* j : jobs) base.insert(j);
        setIns.push_back(usPer(t, steps));
        t = Clock::now();
        for (void* j : jobs) base.erase(j);
        setErase.push_back(usPer(t, steps));
    }
    q.stop();
    double e = median(enq), x = median(deq), bi = median(setIns), be = median(setErase);
    std::printf("checkpoint interval queue, %d steps, %d runs (medians)\n", steps, runs);
    std::printf("  enqueue: %.3f us each   baseline ordered set insert: %.3f us   ratio %.1f\n", e, bi,
                bi > 0 ? e / bi : 0);
    std::printf("  dequeue: %.3f us each   baseline ordered set erase:  %.3f us   ratio %.1f\n", x, be,
                be > 0 ? x / be : 0);
    std::printf("  goal: under 5 us each: %s\n", e < 5 && x < 5 ? "met" : "NOT met");
    return 0;
}
