// The start latency a parallel step checkpointed through the checkpoint/restart product adds
// in the real Brev_schedd: the central manager's start order (JobStart 3) answered, for a step
// that takes its M + 2 virtual addresses from the vipserver stand-in, mounts the daemon's alias
// with the interface command stand-in, writes the address and job id files and copies both
// into the checkpoint subdirectory as the owner. Beside it, interleaved in the same run, the
// same start of the same parallel step without the product. Each started step is then run to
// its end untimed, which gives the addresses back. Needs root (a network namespace of its own).
//
//   bench_vip_start [starts per round] [rounds]   (defaults 10 and 5)
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BenchMedian.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqSnapwellSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/RequestCredential.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// A parallel step on both fake machines, two instances on each; checkpointed through the
// product into "<dir>/<name>" when `product`.
std::function<void(Job*)> parallelJob(bool product, const std::string& dir, const std::string& name) {
    return [=](Job* j) {
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            auto* st = dynamic_cast<Step*>(js);
            st->stepType = Step::STEP_PARALLEL;
            StepVars* v = st->stepVars();
            v->checkpoint = 1;
            if (product) v->flags |= StepVars::SV_SNAPWELL;
            v->ckptDir = string(dir.c_str());
            v->ckptFile = string(name.c_str());
            st->snapwellJobId = "swjob.b";
            Node* n = st->nodes().first();
            if (!n || !n->machines().empty()) continue;
            n->addMachine(string(sqtest::kExec1));
            n->addMachine(string(sqtest::kExec2));
            if (Task* m = n->masterTask()) {
                auto* mi = new TaskInstance();
                mi->taskId = -1;
                mi->machineName = string(sqtest::kExec1);
                m->addInstance(mi);
            }
            Task* t = n->addTask(new Task());
            t->instanceCount = 2;
            for (int i = 0; i < 4; i++) {
                auto* ti = new TaskInstance();
                ti->taskId = i;
                ti->machineName = string(i < 2 ? sqtest::kExec1 : sqtest::kExec2);
                t->addInstance(ti);
            }
        }
    };
}

// One start, timed from the order to its answer; the step is then run to its end (untimed).
// The start's milliseconds, or -1.
double oneStart(sqtest::RoadSetup& t, int dt, const std::function<void(Job*)>& shape) {
    int arrivals = t.cm->count(7);
    int n = sqtest::submitJob(t, 1, StepVars::NOTIFY_NEVER, shape);
    if (n < 0 || !t.cm->waitFor(7, arrivals + 1)) return -1;
    std::string step = "localhost." + std::to_string(n) + ".0";
    auto t0 = Clock::now();
    int rc = sqtest::jobStart(t.port, step, dt, StepVars::NOTIFY_NEVER, {sqtest::kExec1, sqtest::kExec2}, shape);
    double took = ms(t0, Clock::now());
    if (rc != 1) return -1;
    for (int code : {2, 4, 11})
        for (const char* m : {sqtest::kExec1, sqtest::kExec2}) sqtest::report(m, t.port, step, dt, code);
    if (!t.waitStepState(step, "->Completed(new)")) return -1;
    return took;
}

// The floor of the product's children: five fork+exec+wait of /bin/true from this (small)
// process, as many children as a start runs (the mount, mkdir and the two copies, ip).
double fiveChildren() {
    auto t0 = Clock::now();
    for (int i = 0; i < 5; i++) {
        pid_t pid;
        char* argv[] = {const_cast<char*>("true"), nullptr};
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) {
            int st;
            waitpid(pid, &st, 0);
        }
    }
    return ms(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    int starts = argc > 1 ? std::atoi(argv[1]) : 10;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    sqtest::VipNamespace ns;
    if (!ns.why.empty()) {
        std::fprintf(stderr, "bench_vip_start: %s\n", ns.why.c_str());
        return 1;
    }
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    std::string ck = ns.ownedDir("ck", "nobody");
    sqtest::RoadSetup t(ns.keywords());
    if (!sqtest::numberJobsByPort(t) || !t.run()) {
        std::fprintf(stderr, "the scheduler daemon did not start\n%s", t.logText().c_str());
        return 1;
    }
    int dt = 1700009000;
    std::vector<double> base, product, added, floor;
    for (int r = 0; r < rounds; r++) {
        std::vector<double> b, p;
        for (int i = 0; i < starts; i++) {
            std::string name = "s" + std::to_string(r) + "_" + std::to_string(i);
            double x = oneStart(t, ++dt, parallelJob(false, ck, name + "b"));
            double y = oneStart(t, ++dt, parallelJob(true, ck, name));
            if (x < 0 || y < 0) {
                std::fprintf(stderr, "round %d start %d failed\n%s", r, i, t.logText().c_str());
                return 1;
            }
            b.push_back(x);
            p.push_back(y);
        }
        floor.push_back(fiveChildren());
        base.push_back(median(b));
        product.push_back(median(p));
        added.push_back(product.back() - base.back());
        std::printf("round %d: start without the product %.2f ms, with it %.2f ms (median of %d), added %.2f ms; "
                    "five children %.2f ms\n",
                    r, base.back(), product.back(), starts, added.back(), floor.back());
    }
    auto mm = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::make_pair(v.front(), v.back());
    };
    std::printf("rounds %d, %d starts each\n", rounds, starts);
    std::printf("start without the product: min %.2f median %.2f max %.2f ms\n", mm(base).first, median(base),
                mm(base).second);
    std::printf("start with the product:    min %.2f median %.2f max %.2f ms\n", mm(product).first, median(product),
                mm(product).second);
    std::printf("added by the product:      min %.2f median %.2f max %.2f ms (aim under 20)\n", mm(added).first,
                median(added), mm(added).second);
    std::printf("five fork+exec+wait of /bin/true here: min %.2f median %.2f max %.2f ms\n", mm(floor).first,
                median(floor), mm(floor).second);
    return 0;
}
