// The region manager's heartbeat handling: 10,000 adapters (1,000 machines of 10 interfaces
// on 40 subnets) in the adapter status tree. Figures: heartbeats handled per second by the
// adapter status update thread's step (setAdapterHeartbeatReceived over batches, the adapters
// already up, as in the steady state; and the first heartbeats, which bring every adapter up),
// and the time of one run of the missed-heartbeat timer over the whole tree (nothing late; and
// every adapter going down). Baselines of the same run: the same lookups and time stores in a
// plain map without locks, and one plain pass over that map.
//
//   bench_regmgr_heartbeats [adapters]   (default 10000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "regmgr/AdapterStatusPath.h"

namespace {
using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 10000;
    const int perMachine = 10;
    AdapterStatusPath path;
    std::vector<RegMgrMachine*> machines;
    std::vector<string> addresses;
    {
        WriteLock t(path.treeLock, "bench");
        for (int i = 0; i < count; ++i) {
            if (i % perMachine == 0) {
                auto* m = new RegMgrMachine();
                m->get_ref("bench");
                m->init(string::format("node%d", i / perMachine));
                machines.push_back(m);
            }
            string address = string::format("10.%d.%d.%d", i % 40, (i / 40) / 250, (i / 40) % 250 + 1);
            BvAdapter a;
            a.setInterfaceAddress(address);
            a.setInterfaceNetmask(string("255.255.0.0"));
            auto* ra = new RegMgrAdapter(a, machines.back(), 1000);
            ra->get_ref("AdapterStatusPath");
            path.addAdapterLocked(ra);
            addresses.push_back(address);
        }
    }
    std::vector<std::pair<string, time_t>> batch;
    for (const string& a : addresses) batch.push_back({a, 1001});

    auto t0 = Clock::now();
    path.applyHeartbeats(batch);  // every adapter comes up
    auto t1 = Clock::now();
    path.drainStatusChanges();
    const int rounds = 20;
    for (int r = 0; r < rounds; ++r) {
        for (auto& b : batch) b.second = 1002 + r;
        path.applyHeartbeats(batch);
    }
    auto t2 = Clock::now();

    std::map<std::string, time_t> plain;
    for (const string& a : addresses) plain[a.str()] = 1000;
    auto b0 = Clock::now();
    long sink = 0;
    for (int r = 0; r < rounds; ++r)
        for (auto& b : batch) {
            auto it = plain.find(b.first.str());
            if (it != plain.end()) it->second = b.second + r;
        }
    auto b1 = Clock::now();
    for (auto& [k, v] : plain) sink += v + 1000;
    auto b2 = Clock::now();

    auto s0 = Clock::now();
    path.statusManagement(1010, 30, 2);  // nothing late
    auto s1 = Clock::now();
    path.statusManagement(1200, 30, 0);  // every adapter goes down
    auto s2 = Clock::now();

    double upRate = count / seconds(t0, t1);
    double steadyRate = (double)count * rounds / seconds(t1, t2);
    double plainRate = (double)count * rounds / seconds(b0, b1);
    printf("adapters: %d on %d machines\n", count, (int)machines.size());
    printf("heartbeats handled, adapters up:        %12.0f /s  (baseline plain map %12.0f /s, ratio %.2f)\n",
           steadyRate, plainRate, steadyRate / plainRate);
    printf("heartbeats handled, bringing adapters up: %10.0f /s\n", upRate);
    printf("timer run, nothing late:   %8.2f ms  (baseline plain pass %.3f ms, ratio %.1f)\n", seconds(s0, s1) * 1e3,
           seconds(b1, b2) * 1e3, seconds(s0, s1) / seconds(b1, b2));
    printf("timer run, all going down: %8.2f ms\n", seconds(s1, s2) * 1e3);
    printf("aims: >= 100000 heartbeats/s, one timer run < 50 ms (%ld)\n", sink % 2);
    for (RegMgrMachine* m : machines) m->rel_ref("bench");
    return 0;
}
