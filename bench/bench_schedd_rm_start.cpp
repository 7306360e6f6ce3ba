// An external scheduler's step start at the real Brev_schedd: RmJobStepStartCmd (217) placing
// an Idle step on 1,024 machines of 16 tasks each (16,384 task instances, each task on its own
// CPU), from the request leaving the scheduler's host to the start order (103) read whole by a
// fake execution daemon on the first machine (the aim is under 50 ms). Beside it, the same
// run's baseline: the central manager's JobStart of the same kind of step on the same 1,024
// machines, timed the same way.
//
//   bench_schedd_rm_start [starts]   (default 5 of each; the medians are printed)
//   BREV_BIN_DIR   the programs (default: the build's bin directory)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "BenchMedian.h"
#include "bench/BenchJobs.h"
#include "bench/BenchSchedd.h"
#include "config/RmStartJobStepParms.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/JobQueue.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"
#include "wire/ResMgrMessages.h"
#include "wire/StepMessages.h"
#include "wire/Transactions.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMachines = 1024;
constexpr int kTasks = 16;

std::string machineName(int i) {
    return "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
}

// The start orders the first machine has read, with when each was read whole.
struct Orders {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return at.size() >= n; });
    }
};

}  // namespace

int main(int argc, char** argv) {
    int starts = argc > 1 ? atoi(argv[1]) : 5;
    if (starts < 1) starts = 1;
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    BenchSchedd bench;
    brevtest::TestCluster& cluster = bench.cluster;
    int port = bench.port;
    brevtest::FakePeer api("127.0.0.9");
    api.on(203, [](int, BvStream& s) {
        brev::wire::RmApiEvent ev;
        if (!ev.decode(s)) return;
        s.encode();
        brev::wire::RmReply().encode(s);
        s.endofrecord(TRUE);
    });
    Orders orders;
    std::string first = machineName(0);
    int startdPort = brevtest::freePort(first.c_str());
    brevtest::FakePeer startd(first.c_str(), startdPort);
    startd.on(103, [&](int, BvStream& s) {
        HierarchicalCommunique hc(BV_NO_DAEMON, BV_NO_DAEMON, 0);
        int ok = hc.route(s);
        auto now = Clock::now();
        s.encode();
        int ack = ok ? 1 : 0;
        s.route(ack);
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> g(orders.mu);
        orders.at.push_back(now);
        orders.cv.notify_all();
    });

    cluster.set("STARTD_STREAM_PORT", std::to_string(startdPort));
    cluster.machine("api", "127.0.0.9");
    for (int i = 0; i < kMachines; i++) cluster.machine(machineName(i), machineName(i));
    cluster.write();
    // The steps started: type 5 (placed as parallel steps are), as an arrival stored them.
    bool up = bench.start("bench_schedd_rm_start", [&](JobQueue& q) {
        for (int n = 1; n <= 2 * starts; n++) {
            Job* j = benchJob(n);
            j->firstStep()->stepType = 5;
            q.store(*j);
            j->rel_ref("bench");
        }
    });
    if (!up) return 1;
    brevtest::Daemon& schedd = bench.schedd;
    brev::wire::SchedulerRegistrationCmd reg;
    reg.list.registrations.push_back({"bench", "api", api.port()});
    if (!brevtest::sendTransactionFrom("127.0.0.3", port, BV_RESOURCE_MGR, BV_SCHEDD, 210,
                                       [&](BvStream& s) { return reg.encode(s) != 0; })) {
        fprintf(stderr, "bench_schedd_rm_start: the registration was not taken\n");
        return 1;
    }

    // The external scheduler's placement, made once.
    RmStartJobStepParms placement;
    for (int i = 0; i < kMachines; i++) {
        PlacementMachine m{machineName(i), kTasks, true, {}};
        for (int k = 0; k < kTasks; k++) m.tasks.push_back({i * kTasks + k, {k}});
        placement.machines.push_back(std::move(m));
    }
    placement.networks.push_back({1, 1, 0, 0, "net0", 1, 0});
    // The central manager's step with the same machines, made once.
    std::vector<BvMachine*> records;
    for (int i = 0; i < kMachines; i++) records.push_back(dynamic_cast<BvMachine*>(Machine::get_machine(machineName(i))));

    auto timed = [&](int job, bool outside) -> double {
        size_t seen;
        {
            std::lock_guard<std::mutex> g(orders.mu);
            seen = orders.at.size();
        }
        std::string id = "localhost." + std::to_string(job) + ".0";
        int answer = -99;
        Job* j = nullptr;
        brev::wire::JobStartRequest order;
        if (!outside) {
            j = benchJob(job);
            Step* st = j->firstStep();
            st->stepType = 5;
            for (BvMachine* m : records) st->addMachine(m, new Status(Status::STATE_PENDING));
            order.stepId = string(id);
            order.step = st;
        }
        placement.stepId = id;
        auto t0 = Clock::now();
        bool sent = outside ? brevtest::sendTransactionFrom(
                                  "127.0.0.9", port, BV_API_PROCESS, BV_SCHEDD, 217,
                                  [&](BvStream& s) {
                                      Element* e = &placement;
                                      return s.route(static_cast<Element* const&>(e)) != 0;
                                  },
                                  [&](BvStream& s) { return s.route(answer) != 0; }, 60)
                            : brevtest::sendTransactionFrom(
                                  "127.0.0.2", port, BV_NEGOTIATOR, BV_SCHEDD, 3,
                                  [&](BvStream& s) { return order.encode(s) != 0; },
                                  [&](BvStream& s) {
                                      brev::wire::StepAnswer a{-99};
                                      bool ok = a.decode(s) != 0;
                                      answer = a.value;
                                      return ok;
                                  },
                                  60);
        if (j) j->rel_ref("bench");
        if (!sent || answer != 1 || !orders.waitFor(seen + 1)) {
            fprintf(stderr, "bench_schedd_rm_start: step %s was not started (answer %d)\n", id.c_str(), answer);
            return -1;
        }
        std::lock_guard<std::mutex> g(orders.mu);
        return std::chrono::duration<double, std::milli>(orders.at[seen] - t0).count();
    };
    std::vector<double> outside, central;
    for (int i = 0; i < starts; i++) {
        double a = timed(1 + 2 * i, true), b = timed(2 + 2 * i, false);
        if (a < 0 || b < 0) {
            schedd.stop();
            return 1;
        }
        outside.push_back(a);
        central.push_back(b);
    }
    schedd.stop();
    double o = median(outside), c = median(central);
    printf("RmJobStepStartCmd on %d machines x %d tasks, request to start order read: median %.1f ms of %d (aim < 50 ms)\n",
           kMachines, kTasks, o, starts);
    printf("baseline: the central manager's JobStart on the same %d machines: median %.1f ms; ratio %.2f\n", kMachines,
           c, c > 0 ? o / c : 0);
    return 0;
}
