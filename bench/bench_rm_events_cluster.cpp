// The resource manager's events on a real one-machine cluster started through Brev_master (the
// same cluster as bench_road: the master starts the resource manager, the central manager, the
// scheduler daemon and the execution daemon; trivial jobs are submitted by the real bvsubmit
// as an unprivileged user). In one run, on one cluster, the same number of jobs goes through
// twice: first with no registered process, then with 10 listeners registered at the resource
// manager (202, each a loopback listener that decodes, records and answers every event it is
// sent). Printed side by side: jobs per second from the first submission to the last
// "->Completed(new)" line and the CPU per job of the master and everything below it, without
// and with the listeners, their ratio (the aim: no job more than 10% slower with them), the
// same by daemon, and the events delivered per second to the listeners: all they were sent
// from the start of the second pass until each had been told of the removal of its every job
// (the machine updates of each polling interval among them).
//
//   bench_rm_events_cluster [jobs]     (default 1000 a pass; needs root)
//   BENCH_MAX_STARTERS (default 16), BENCH_SUBMITTERS (default 8), BREV_BIN_DIR, BENCH_DIR:
//   as for bench_road. BENCH_LISTENERS (default 10): the listeners of the second pass.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "wire/Transactions.h"
#include "bench/ProcStat.h"
#include "config/CmdParms.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/TestUsers.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"
#include "wire/ResMgrMessages.h"

extern char** environ;

#include "bench/RoadCluster.h"

namespace {

using namespace roadbench;

// Listeners of the second pass (BENCH_LISTENERS; 0 runs the second pass as the first, which
// shows what the order of the passes alone costs).
int kListeners = 10;

// 202 from this machine as root: registers `id` with its listener's port; the answer, or -99.
int registerListener(int rmPort, const std::string& id, int port) {
    brev::wire::RmReply answer;
    answer.value = -99;
    CmdParms* p = new CmdParms(0);
    p->user = "root";
    p->uid = 0;
    brev::wire::RegisterSchedulerRequest request;
    request.parms = brev::wire::Held(p);
    request.registration = {id.c_str(), "node1", port, 5, 1};
    brevtest::sendTransaction("127.0.0.1", rmPort, BV_API_PROCESS, BV_RESOURCE_MGR, transNumber(Trans::RegisterScheduler),
                              [&](BvStream& s) { return request.encode(s) != 0; },
                              [&](BvStream& s) { return answer.decode(s) != 0; });
    return answer.value;
}

// CPU seconds of this process (its listeners' threads and the submitters).
double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Pass {
    int jobs = 0;
    double seconds = 0, cpu = 0;
    double self = 0;  // this process's CPU seconds over the pass
    bool done = false;
    std::vector<std::pair<std::string, double>> daemons;  // CPU seconds of the pass by daemon
};

// Submits `jobs` trivial jobs from `submitters` threads and waits for their completions.
Pass runJobs(Bench& b, LogCount& completed, int jobs, int submitters) {
    Pass r;
    int base = completed.count();
    std::atomic<int> next{0}, refused{0};
    double cpu0 = treeCpu(b.master);
    double self0 = selfCpu();
    auto daemons0 = daemonCpu(b.master);
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < submitters; ++t)
        ts.emplace_back([&] {
            while (next++ < jobs)
                if (!b.submit()) ++refused;
        });
    for (auto& t : ts) t.join();
    r.done = completed.waitFor(base + jobs - refused, 600);
    r.seconds = seconds(Clock::now() - t0);
    r.cpu = treeCpu(b.master) - cpu0;
    r.self = selfCpu() - self0;
    r.jobs = completed.count() - base;
    r.daemons = daemonCpu(b.master);
    for (auto& [name, c] : r.daemons)
        for (auto& [n0, c0] : daemons0)
            if (n0 == name) c -= c0;
    if (refused) fprintf(stderr, "bench_rm_events_cluster: %d submissions refused\n", refused.load());
    return r;
}

size_t delivered(const std::vector<std::unique_ptr<brevtest::RegisteredListener>>& ls) {
    size_t n = 0;
    for (auto& l : ls) n += l->events().size();
    return n;
}


}  // namespace

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int jobs = argc > 1 ? atoi(argv[1]) : 1000;
    if (jobs <= 0) jobs = 1000;
    int submitters = getenv("BENCH_SUBMITTERS") ? atoi(getenv("BENCH_SUBMITTERS")) : 8;
    if (const char* l = getenv("BENCH_LISTENERS")) kListeners = std::max(0, atoi(l));
    if (geteuid() != 0) {
        fprintf(stderr, "bench_rm_events_cluster: needs root (the master runs as root, the jobs as %s)\n", kUser);
        return 2;
    }
    Bench b;
    if (!b.setUp()) return 1;
    if (!b.startCluster()) {
        fprintf(stderr, "bench_rm_events_cluster: the cluster did not come up; logs in %s/log\n", b.dir.c_str());
        b.stopCluster();
        return 1;
    }
    stopWithProcess(b.master);
    LogCount completed(b.dir + "/log/SchedLog", "->Completed(new)");
    int rc = 0;
    // A first job, not counted, until the execution daemon is known to the central manager.
    if (!b.submit() || !completed.waitFor(1, 60)) {
        fprintf(stderr, "bench_rm_events_cluster: the first job did not complete; logs in %s/log\n", b.dir.c_str());
        rc = 1;
    }

    Pass without, with;
    size_t events = 0;
    double eventSeconds = 0;
    std::vector<std::unique_ptr<brevtest::RegisteredListener>> listeners;
    if (rc == 0) without = runJobs(b, completed, jobs, submitters);
    if (rc == 0) {
        for (int i = 0; i < kListeners; ++i) {
            listeners.push_back(std::make_unique<brevtest::RegisteredListener>("127.0.0.1"));
            int a = registerListener(b.rmPort, "bench" + std::to_string(i), listeners.back()->port());
            if (a != 0) {
                fprintf(stderr, "bench_rm_events_cluster: registration %d answered %d\n", i, a);
                rc = 1;
                break;
            }
        }
        // Each registration is first sent the machine list: the pass starts once all have it.
        for (auto& l : listeners)
            if (rc == 0 && !l->waitFor(brev::wire::RmApiEvent::ALL_MACHINES, 1, 60)) {
                fprintf(stderr, "bench_rm_events_cluster: a listener was not sent the machine list\n");
                rc = 1;
            }
    }
    if (rc == 0) {
        size_t before = delivered(listeners);
        auto t0 = Clock::now();
        with = runJobs(b, completed, jobs, submitters);
        // The events of the pass still on their way are counted once they arrive: until each
        // listener has been told of the removal of every job of the pass.
        size_t removed = (size_t)with.jobs;
        auto deadline = Clock::now() + std::chrono::seconds(600);
        for (auto& l : listeners)
            while (l->events(brev::wire::RmApiEvent::DELETE_JOB).size() < removed && Clock::now() < deadline)
                usleep(20000);
        auto quiet = Clock::now();
        size_t last = delivered(listeners);
        if (quiet >= deadline) {
            fprintf(stderr, "bench_rm_events_cluster: not every removal reached the listeners within 600 s\n");
            rc = 1;
        }
        events = last - before;
        eventSeconds = seconds(quiet - t0);
    }
    if (without.jobs > 0 && with.jobs > 0) {
        double tpA = without.jobs / without.seconds, tpB = with.jobs / with.seconds;
        double cpuA = 1000 * without.cpu / without.jobs, cpuB = 1000 * with.cpu / with.jobs;
        printf("events to %d registered listeners: %zu delivered in %.2f s: %.0f events/s (%.1f a job to each "
               "listener)\n",
               kListeners, events, eventSeconds, events / eventSeconds,
               kListeners ? (double)events / with.jobs / kListeners : 0.0);
        printf("throughput, submission to completion: without listeners %d jobs in %.2f s: %.1f jobs/s; with %d "
               "listeners %d jobs in %.2f s: %.1f jobs/s; ratio %.3f\n",
               without.jobs, without.seconds, tpA, kListeners, with.jobs, with.seconds, tpB, tpB / tpA);
        printf("CPU per job over all daemons: without listeners %.2f ms; with %d listeners %.2f ms; ratio %.3f\n",
               cpuA, kListeners, cpuB, cpuB / cpuA);
        printf("CPU per job by daemon, without / with listeners:");
        for (auto& [name, c] : with.daemons) {
            double a = 0;
            for (auto& [n0, c0] : without.daemons)
                if (n0 == name) a = c0;
            printf(" %s %.2f / %.2f ms;", name.c_str(), 1000 * a / without.jobs, 1000 * c / with.jobs);
        }
        printf("\n");
        printf("CPU per job of this process (submitting threads and the listeners), without / with listeners: "
               "%.2f / %.2f ms\n",
               1000 * without.self / without.jobs, 1000 * with.self / with.jobs);
    }
    if (!without.done || !with.done) {
        fprintf(stderr, "bench_rm_events_cluster: not every job completed within 600 s\n");
        rc = 1;
    }
    listeners.clear();
    b.stopCluster();
    if (getenv("BREV_KEEP_BENCH_DIR") || rc != 0) {
        fprintf(stderr, "bench_rm_events_cluster: files kept in %s\n", b.dir.c_str());
    } else {
        runv({"/bin/rm", "-rf", "--one-file-system", b.dir});
    }
    return rc;
}
