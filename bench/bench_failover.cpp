// The time the central manager role takes to move: three machines in network namespaces
// (central manager candidates [ma, mb], mc running the scheduler and the execution daemon),
// heartbeat interval I = 5 s and timeout count 3 (T = 15 s). Each round starts a fresh
// cluster, kills ma whole and measures until mc's execution daemon's first machine report
// (StartdInfo, 20) reaches the central manager started on mb. The aim is a median under
// T + 2 s. Beside it, measured in the same rounds: the cold start, from starting the
// masters to mc's first report at ma's central manager.
//
//   bench_failover [rounds]     (default 3; needs root and ip netns)
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/Munged.h"
#include "tests/support/NetnsCluster.h"
#include "wire/RequestCredential.h"

using namespace brevtest;
using Clock = std::chrono::steady_clock;

namespace {
const int kInterval = 5, kCount = 3;
const char* kFirstReport = "transaction 20 (StartdInfo) from mc";

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
}  // namespace

int main(int argc, char** argv) {
    // The daemons and the test's own probes prove their senders through a credential service
    // of the run, whose key every machine shares.
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::vector<double> failover, cold, detection;
    for (int r = 0; r < rounds; ++r) {
        NetnsCluster::Layout l;
        l.centralManagers = {"ma", "mb"};
        l.resourceManagers = {"mc"};
        l.scheddOn = {"mc"};
        l.startdOn = {"mc"};
        NetnsCluster c({"ma", "mb", "mc"}, l);
        if (!c.unavailable().empty()) {
            fprintf(stderr, "bench_failover: %s\n", c.unavailable().c_str());
            return 1;
        }
        TestCluster& tc = c.cluster();
        tc.set("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", std::to_string(kInterval));
        tc.set("CENTRAL_MANAGER_TIMEOUT", std::to_string(kCount));
        tc.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_TRANSACTION");
        auto t0 = Clock::now();
        if (!c.start() || !TestCluster::waitForText(c.log("ma", "NegotiatorLog"), kFirstReport, 60)) {
            fprintf(stderr, "bench_failover: the cluster did not come up\n%s", c.logs().c_str());
            return 1;
        }
        auto t1 = Clock::now();
        // The first heartbeat has reached mb: its stand-by check counts from ma's heartbeats.
        TestCluster::waitForText(c.log("mb", "MasterLog"), "Received heartbeat from machine = ma", 30);
        auto t2 = Clock::now();
        c.killMachine("ma");
        TestCluster::waitForText(c.log("mb", "MasterLog"), "will become an active central manager", 30 + 2 * kInterval * kCount);
        auto tTake = Clock::now();
        if (!TestCluster::waitForText(c.log("mb", "NegotiatorLog"), kFirstReport, 30 + kInterval * kCount)) {
            fprintf(stderr, "bench_failover: no report reached mb's central manager\n%s", c.logs().c_str());
            return 1;
        }
        auto t3 = Clock::now();
        failover.push_back(seconds(t2, t3));
        detection.push_back(seconds(t2, tTake));
        cold.push_back(seconds(t0, t1));
        printf("round %d: failover %.2f s (take-over after %.2f s), cold start %.2f s\n", r + 1, failover.back(),
               detection.back(), cold.back());
        fflush(stdout);
    }
    const int T = kInterval * kCount;
    double f = median(failover), b = median(cold), d = median(detection);
    printf("failover (kill ma -> first report at mb's central manager): median %.2f s over %d rounds; "
           "aim below T + 2 = %d s (T = %d s)\n",
           f, rounds, T + 2, T);
    printf("of which: kill -> take-over at mb (the stand-by check, every T) median %.2f s; take-over -> first "
           "report %.2f s\n",
           d, f - d);
    printf("baseline (same run, cold start -> first report at ma's central manager): median %.2f s; "
           "ratio (take-over -> first report) / baseline = %.2f\n",
           b, b > 0 ? (f - d) / b : 0.0);
    return f < T + 2 ? 0 : 2;
}
