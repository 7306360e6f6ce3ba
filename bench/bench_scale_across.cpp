// The start of a scale-across step: from the last cluster's LocalResources (109, over TLS from
// beta's central manager) until the root machine of every cluster's tree has its start order,
// for one step on three clusters (beta, gamma, delta) of 64 machines each, at the real
// scheduler daemon of the main cluster alpha. Beside it in the same run, the baseline: the
// same start orders of an ordinary step on the same 192 machines, from the central manager's
// JobStart (3) until the root machine has its order. Rounds interleave baseline and figure;
// min, median and max of the rounds are printed. The machines are fake execution daemons that
// take the order at the tree's root and pass nothing on.
//
//   bench_scale_across [rounds (5)] [machines per cluster (64)]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchMedian.h"
#include "schedd/tests/SqScaleAcrossClusters.h"
#include "tests/support/Munged.h"
#include "wire/RequestCredential.h"

using namespace sqtest;
using namespace sqtest::sa;

namespace {
double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-34s min %8.2f ms  median %8.2f ms  max %8.2f ms\n", what, v.front(), median(v), v.back());
}
}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    int perCluster = argc > 2 ? atoi(argv[2]) : 64;

    ScaleAcrossClusters t(perCluster, true);
    std::string why = t.start(300, "D_ALWAYS");
    if (!why.empty()) {
        std::fprintf(stderr, "the clusters did not start: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> all;
    for (auto& r : t.remotes) all.insert(all.end(), r->machines.begin(), r->machines.end());
    std::string exe = t.files.path() + "/exe", jcf = t.files.path() + "/jcf";
    std::ofstream(exe) << "#!/bin/sh\n";
    std::ofstream(jcf) << "# @ queue\n";

    std::vector<double> base, figure;
    for (int r = 0; r < rounds; r++) {
        // Baseline: an ordinary step on all the machines.
        std::string job = submitWithFiles(*t.a, "nobody", exe, jcf, 0, true);
        if (job.empty()) {
            std::fprintf(stderr, "the ordinary job was not taken\n");
            return 1;
        }
        size_t seen = t.orders.seen().size();
        Step* st = ScaleAcrossClusters::step(job, kDispatch, all);
        st->stepVars()->flags &= ~StepVars::SV_SCALE_ACROSS;
        brev::wire::JobStartRequest order;
        order.stepId = string(stepOf(job));
        order.step = st;
        auto t0 = std::chrono::steady_clock::now();
        int answer = t.fromCm(Trans::JobStart, [&](BvStream& s) { return order.encode(s) != 0; });
        bool got = brevtest::waitUntil([&] { return t.orders.seen().size() >= seen + 1; }, std::chrono::seconds(60));
        base.push_back(msSince(t0));
        st->rel_ref("test");
        if (answer != 1 || !got) {
            std::fprintf(stderr, "the ordinary step did not start (%d)\n", answer);
            return 1;
        }

        // Figure: the scale-across step, every cluster's machines but beta's there and the order
        // waiting; beta's machines start it.
        job = distributedJob(t, {"beta", "gamma", "delta"}, {"beta", "gamma", "delta"});
        if (job.empty() || t.from("gamma", job) != 1 || t.from("delta", job) != 1 ||
            t.dispatch(job, {"beta", "gamma", "delta"}) != 1) {
            std::fprintf(stderr, "the scale-across step was not made ready\n");
            return 1;
        }
        seen = t.orders.seen().size();
        t0 = std::chrono::steady_clock::now();
        answer = t.from("beta", job);
        got = brevtest::waitUntil([&] { return t.orders.seen().size() >= seen + 3; }, std::chrono::seconds(60));
        figure.push_back(msSince(t0));
        if (answer != 1 || !got) {
            std::fprintf(stderr, "the scale-across step did not start (%d)\n", answer);
            return 1;
        }
    }
    char what[96];
    std::snprintf(what, sizeof what, "ordinary step, %d machines", (int)all.size());
    print(what, base);
    std::snprintf(what, sizeof what, "scale-across, 3 clusters x %d", perCluster);
    print(what, figure);
    std::printf("median ratio %.2f (aim: the scale-across start under 20 ms)\n", median(figure) / median(base));
    return 0;
}
