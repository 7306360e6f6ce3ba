// A query of all jobs (QUERY_ALL) in the scheduler daemon: N jobs (default 100,000) in the
// daemon's job tree are selected and routed to one client over a local socket, followed by
// the ending integer; the figure is the seconds from the start of the selection to the ending
// integer written (aim: under 1 second for 100,000 jobs), on a stream with the buffers of the
// daemon's connections. Beside it, measured in the same run:
// the same jobs routed one after another onto the same kind of socket with no selection, no
// references and no locks (the encoding's own cost), and the ratio of the two.
//
//   bench_schedd_query [jobs]
//
// With --cluster, the listing a user gets: a one-machine cluster (started through the master)
// recovers N held jobs (default 100,000) written into its job queue before it starts; the
// figures are how long after the scheduler daemon's recovery line `bvrq` first lists all of
// them, run again and again from that line on (each listing's start, seconds and count
// printed; beside a raw scan of the job queue made before the start, and with the resource
// manager's log line of how long it read the job list and put it in place), then 3 rounds of
// `bvrq` (its seconds and the resource manager's CPU for it), each beside a raw scan of the
// same job queue database in the same round.
//
//   bench_schedd_query --cluster [jobs]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/BenchJobs.h"
#include "bench/RoadCluster.h"
#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "schedd/SqDaemon.h"
#include "schedd/reservations/ScheddReservations.h"
#include "schedd/tests/SqTestSupport.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

namespace {
using Clock = std::chrono::steady_clock;

// Runs `send` on one end of a socket pair while a reader drains the other end; the seconds
// `send` took and the bytes the reader got.
double overSocket(const std::function<void(BvStream&)>& send, unsigned long long& bytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    bytes = 0;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = read(sv[1], buf.data(), buf.size());
            if (n <= 0) break;
            bytes += (unsigned long long)n;
        }
        close(sv[1]);
    });
    double secs;
    {
        // The buffer sizes of the daemon's connections.
        BvStream s(new FileDesc(sv[0]), true, BvNetProcess::kAnswerBufferSize, 4096);
        s.encode();
        Clock::time_point a = Clock::now();
        send(s);
        secs = std::chrono::duration<double>(Clock::now() - a).count();
    }
    reader.join();
    return secs;
}
// The "N job step(s) in queue" of a bvrq listing; -1 when there is none.
long listedSteps(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    long n = -1;
    while (std::getline(in, line))
        if (line.find(" job step(s) in queue") != std::string::npos) n = std::atol(line.c_str());
    return n;
}

// The CPU seconds of the daemon the master started of that name (the kernel's name of a
// process is cut to 15 characters).
double cpuOf(pid_t master, const std::string& name) {
    for (auto& [n, cpu] : roadbench::daemonCpu(master))
        if (n == name.substr(0, 15)) return cpu;
    return -1;
}

// Every record of the job queue read once, not decoded: the seconds.
double rawScan(const std::string& path, size_t& records) {
    JobQueue q(path.c_str(), O_RDONLY, 0660, JobQueue::JOB_QUEUE);
    Clock::time_point a = Clock::now();
    records = 0;
    for (auto& kv : q.scan_all()) records += !kv.first.empty();
    return std::chrono::duration<double>(Clock::now() - a).count();
}

int clusterListing(int n) {
    using namespace roadbench;
    brevtest::startTestCredentials();
    Bench b;
    if (!b.setUp()) return 1;
    std::string queue = b.dir + "/spool/job_queue";
    {
        JobQueue q(queue.c_str(), O_RDWR | O_CREAT, 0660, JobQueue::JOB_QUEUE);
        q.setSync(false);
        for (int i = 0; i < n; i++) {
            Job* j = benchJob(q.getCluster());
            j->submitHost = j->scheddHost = "node1";
            j->owner = b.userName;
            // Held by the user: the jobs stay queued while they are listed.
            j->firstStep()->flags |= 0x10;
            q.store(*j, 0);
            j->rel_ref("bench");
        }
        q.setSync(true);
    }
    // The fill's baseline of the same run: the job queue read once before the cluster starts.
    size_t fillRecords = 0;
    double fillScan = rawScan(queue, fillRecords);
    auto bvrq = [&](const std::string& out) {
        unlink(out.c_str());
        return runv({b.bin + "/bvrq"}, out, nullptr, {{"BREV_CFG", b.cfg}, {"BREV_HOSTNAME", "node1"}});
    };
    // The scheduler daemon's recovery line and its whole job list sent to the resource manager,
    // each when it shows in the log (the cluster's start is waited for meanwhile).
    std::atomic<bool> stopWatch{false};
    std::atomic<long long> recoveredAt{0}, sentAt{0};
    std::thread watch([&] {
        LogCount rec(b.dir + "/log/SchedLog", "jobs recovered from the job queue."),
            all(b.dir + "/log/SchedLog", "Send BVR_ALL_JOBS_EVENT");
        while (!stopWatch && (!recoveredAt || !sentAt)) {
            long long now = Clock::now().time_since_epoch().count();
            if (!recoveredAt && rec.count() > 0) recoveredAt = now;
            if (!sentAt && all.count() > 0) sentAt = now;
            usleep(2000);
        }
    });
    auto stopWatching = [&] {
        stopWatch = true;
        if (watch.joinable()) watch.join();
    };
    // The listings begin at the recovery line, as a user's would, while the start of the
    // cluster is still waited for (the master tells the scheduler daemon of the resource
    // manager only seconds later, and the listings need nothing of that).
    std::atomic<bool> giveUp{false};
    std::string out = b.dir + "/bvrq.out";
    long listed = -1;
    int tries = 0;
    // Each listing's start after the line, its seconds, its exit and the steps it listed.
    std::string listings;
    Clock::time_point line{}, done{};
    std::thread lister([&] {
        for (auto end = Clock::now() + std::chrono::seconds(600); !recoveredAt && !giveUp && Clock::now() < end;)
            usleep(2000);
        if (!recoveredAt || giveUp) return;
        line = Clock::time_point(Clock::duration(recoveredAt.load()));
        while (!giveUp && Clock::now() - line < std::chrono::seconds(120)) {
            tries++;
            Clock::time_point a = Clock::now();
            int rc = bvrq(out);
            listed = rc == 0 ? listedSteps(out) : -1;
            listings += string::format("%s%.2f+%.2f s (exit %d, %ld listed)", tries > 1 ? ", " : "",
                                       seconds(a - line), seconds(Clock::now() - a), rc, listed)
                            .c_str();
            if (rc == 0 && listed >= n) break;
            usleep(50000);
        }
        done = Clock::now();
    });
    if (!b.startCluster()) {
        giveUp = true;
        lister.join();
        stopWatching();
        std::fprintf(stderr, "the cluster did not start (see %s/log)\n", b.dir.c_str());
        b.stopCluster();
        return 1;
    }
    lister.join();
    if (!recoveredAt) {
        stopWatching();
        std::fprintf(stderr, "no recovery line in %s/log/SchedLog\n", b.dir.c_str());
        b.stopCluster();
        return 1;
    }
    double fill = seconds(done - line);
    stopWatching();
    double sent = sentAt ? seconds(Clock::duration(sentAt.load()) - line.time_since_epoch()) : -1;
    std::printf("after the recovery line: bvrq listed %ld of %d jobs after %.2f s (%d listings; the scheduler "
                "daemon sent its job list to the resource manager after %.2f s); aim within 3 s; baseline, a raw "
                "scan of the %zu records: %.3f s, ratio %.1f\n",
                listed, n, fill, tries, sent, fillRecords, fillScan, fillScan > 0 ? fill / fillScan : 0.0);
    std::printf("the listings: %s\n", listings.c_str());
    // The resource manager's own account of the list: how long it was read, and put in place.
    {
        std::ifstream rmLog(b.dir + "/log/ResourceMgrLog");
        for (std::string l; std::getline(rmLog, l);)
            if (size_t at = l.find("the job list of"); at != std::string::npos)
                std::printf("resource manager: %s\n", l.c_str() + at);
    }
    std::vector<double> lists, cpus, scans;
    for (int round = 0; round < 3; round++) {
        size_t records = 0;
        scans.push_back(rawScan(queue, records));
        double cpu0 = cpuOf(b.master, "Brev_resource_mgr");
        Clock::time_point a = Clock::now();
        int rc = bvrq(out);
        lists.push_back(seconds(Clock::now() - a));
        cpus.push_back(cpuOf(b.master, "Brev_resource_mgr") - cpu0);
        std::printf("round %d: bvrq %.3f s (exit %d, %ld steps listed), resource manager CPU %.3f s; raw scan of "
                    "%zu records %.3f s; ratio %.1f\n",
                    round + 1, lists.back(), rc, listedSteps(out), cpus.back(), records, scans.back(),
                    scans.back() > 0 ? lists.back() / scans.back() : 0.0);
    }
    auto mmm = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return string::format("%.3f / %.3f / %.3f", v.front(), v[v.size() / 2], v.back());
    };
    std::printf("bvrq of %d jobs, min / median / max: %s s (aim <= 1.5 s); resource manager CPU %s s (aim <= 0.5 "
                "s); raw scan %s s\n",
                n, mmm(lists).c_str(), mmm(cpus).c_str(), mmm(scans).c_str());
    // BENCH_KEEP_CLUSTER=seconds keeps the cluster up that long for a profile of its listing.
    if (const char* keep = getenv("BENCH_KEEP_CLUSTER")) {
        std::printf("cluster in %s (BREV_CFG=%s) kept for %s s\n", b.dir.c_str(), b.cfg.c_str(), keep);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(keep)));
    }
    b.stopCluster();
    if (!getenv("BREV_KEEP_BENCH_DIR")) runv({"/bin/rm", "-rf", "--one-file-system", b.dir});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--cluster") {
        int jobs = argc > 2 ? std::atoi(argv[2]) : 100000;
        return clusterListing(jobs > 0 ? jobs : 100000);
    }
    int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (n <= 0) n = 100000;
    SqDaemon* d = new SqDaemon(1);
    std::vector<Job*> jobs;
    jobs.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
        Job* j = sqtest::makeJob(i + 1);
        if (d->insertJob(static_cast<SqJob*>(j), 1) != 0) {
            std::fprintf(stderr, "job %d was not taken\n", i + 1);
            return 1;
        }
        jobs.push_back(j);
    }

    unsigned long long queryBytes = 0, rawBytes = 0;
    double query = overSocket([&](BvStream& s) { d->queryAllCmd(s, nullptr); }, queryBytes);
    double raw = overSocket(
        [&](BvStream& s) {
            for (Job* j : jobs) {
                s.setRouteWord(routeWord(BV_SCHEDD, BV_QUERY_CLIENT, Trans::Query));
                Element* e = j;
                s.route(e);
            }
            ScheddReservations::sendEndingInteger(s);
        },
        rawBytes);
    if (query < 0 || raw < 0) {
        std::fprintf(stderr, "no socket pair\n");
        return 1;
    }
    std::printf("QUERY_ALL of %d jobs: %.3f s (%.0f jobs/s, %llu bytes); aim under 1 s for 100,000\n", n, query,
                n / query, queryBytes);
    std::printf("baseline, the same jobs routed with no selection: %.3f s (%llu bytes)\n", raw, rawBytes);
    std::printf("ratio query / baseline: %.2f\n", raw > 0 ? query / raw : 0.0);
    return 0;
}
