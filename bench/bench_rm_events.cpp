// The job events of 1,000 jobs (each added, started, completed and deleted: four events) as
// the scheduler daemon's registrations raise and deliver them, to 10 registered listeners
// (tests/support's listener fake, each answering every event): the events delivered per
// second, and the time the jobs' own path spends raising them. Beside it, the same run's
// baseline: the same jobs raised with no process registered, and the ratio (the aim: the
// jobs no more than 10% slower with the listeners).
//
//   bench_rm_events [jobs]   (default 1000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchJobs.h"
#include "model/Step.h"
#include "schedd/RmEventDelivery.h"
#include "tests/support/Munged.h"
#include "tests/support/RegisteredListener.h"
#include "wire/RequestCredential.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kListeners = 10;

// Raises the four events of each job; the time spent raising them.
double raiseJobs(ScheddRegistrations& regs, const std::vector<Job*>& jobs) {
    auto t0 = Clock::now();
    for (Job* j : jobs) {
        std::string step = j->id().str() + ".0";
        regs.lock();
        auto* add = new AddJobRmEvent();
        add->job(j);
        regs.deliver(add);
        regs.unlock();
        for (int state : {Step::RUNNING, Step::COMPLETED}) {
            regs.lock();
            auto* c = new JobStateChangeRmEvent();
            c->stepResmgrId = step.c_str();
            c->state = state;
            regs.deliver(c);
            regs.unlock();
        }
        regs.lock();
        auto* del = new DeleteJobRmEvent();
        del->jobName = j->id() + "@localhost";
        regs.deliver(del);
        regs.unlock();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (n <= 0) n = 1000;
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    std::vector<Job*> jobs;
    for (int i = 0; i < n; i++) jobs.push_back(benchJob(i + 1));

    double baseline;
    {
        ScheddRegistrations none;
        baseline = raiseJobs(none, jobs);
    }

    std::vector<std::unique_ptr<brevtest::RegisteredListener>> listeners;
    ScheddRegistrations regs;
    regs.lock();
    for (int i = 0; i < kListeners; i++) {
        listeners.push_back(std::make_unique<brevtest::RegisteredListener>("127.0.0.1"));
        regs.addSchedulerRegistration({("ext" + std::to_string(i)).c_str(), "127.0.0.1", listeners.back()->port(), 1, 1});
    }
    regs.unlock();
    auto t0 = Clock::now();
    double raising = raiseJobs(regs, jobs);
    int events = 4 * n;
    for (auto& l : listeners) {
        if (!l->waitFor(0, events, 600)) {
            fprintf(stderr, "bench_rm_events: a listener received %zu of %d events\n", l->events().size(), events);
            return 1;
        }
    }
    double delivered = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("%d jobs, %d events to each of %d listeners: %d events delivered in %.2f s, %.0f events/s\n", n, events,
           kListeners, events * kListeners, delivered, events * kListeners / delivered);
    printf("the jobs' path raising the events: %.1f ms with %d listeners (%.1f us a job); baseline with none: %.1f ms "
           "(%.1f us a job); ratio %.2f\n",
           raising, kListeners, 1000.0 * raising / n, baseline, 1000.0 * baseline / n,
           baseline > 0 ? raising / baseline : 0.0);
    for (Job* j : jobs) j->rel_ref("bench");
    return 0;
}
