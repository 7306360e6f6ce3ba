// The API processes' job control at the real Brev_schedd.
//
// 1. JobIdle (205) round trips on one connection from an outside scheduler's machine: each
//    releases one held step of its own job and is answered after the step was written to the
//    durable job queue (the aim is 2,000 a second). Same-run baseline: one thread writing a
//    small file and syncing it (write + fdatasync) in the daemon's spool directory.
// 2. The daemon's threads and resident memory with N jobs of the API kind (each watched by a
//    heartbeat timer of its own, one thread each), beside the same daemon with N batch jobs.
//
//   bench_schedd_api_commands [commands] [api jobs]   (defaults 2000 and 1000)
//   BREV_BIN_DIR   the programs (default: the build's bin directory)
//
// The daemon is bench/BenchSchedd.h's; its jobs are put into its job queue before it starts.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "bench/BenchJobs.h"
#include "bench/BenchSchedd.h"
#include "bench/RawSync.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/ApiJobMessages.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

using Clock = std::chrono::steady_clock;

namespace {

// One daemon holding `jobs` jobs made by `make`; `run` gets its port, pid and spool. False when
// it did not start.
bool withDaemon(int jobs, const std::function<void(Job*)>& make,
                const std::function<void(int port, pid_t pid, const std::string& spool)>& run) {
    BenchSchedd d;
    bool up = d.start("bench_schedd_api_commands", [&](JobQueue& q) {
        for (int n = 1; n <= jobs; n++) {
            Job* j = benchJob(n);
            make(j);
            q.store(*j);
            j->rel_ref("bench");
        }
    });
    if (!up) return false;
    run(d.port, d.schedd.pid(), d.spool);
    d.schedd.stop();
    return true;
}

// A line of /proc/<pid>/status ("Threads", "VmRSS") as a number (kB for sizes).
long procStatus(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0 && line.size() > strlen(key) && line[strlen(key)] == ':')
            return atol(line.c_str() + strlen(key) + 1);
    return -1;
}

struct Footprint {
    long threads = -1, rssKb = -1, vmKb = -1;
};

// Threads and memory of a daemon holding `jobs` jobs of the given kind, once it has recovered
// them all.
Footprint footprint(int jobs, int kind) {
    Footprint f;
    withDaemon(
        jobs,
        [kind](Job* j) {
            j->kind = kind;
            j->apiPort = 1;  // nobody listens: the first heartbeat comes a minute later anyway
        },
        [&](int, pid_t pid, const std::string&) {
            // Recovered: the log has the count; the numbers settle right after.
            f.threads = procStatus(pid, "Threads");
            f.rssKb = procStatus(pid, "VmRSS");
            f.vmKb = procStatus(pid, "VmSize");
        });
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int commands = argc > 1 ? atoi(argv[1]) : 2000;
    int apiJobs = argc > 2 ? atoi(argv[2]) : 1000;
    if (commands < 1) commands = 1;
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());

    int done = 0;
    double secs = 0, raw = 0;
    bool started = withDaemon(
        commands, [](Job* j) { j->firstStep()->flags = 0x10; },  // held by its user
        [&](int port, pid_t, const std::string& spool) {
            int fd = -1;
            brevtest::waitUntil([&] { return (fd = brevtest::connectFrom("127.0.0.3", port)) >= 0; });
            if (fd < 0) return;
            FileDesc* f = new FileDesc(fd);
            f->setReadTimeout(30);
            BvStream s(f, true);
            brev::wire::ApiJobRequest r;
            r.userName = "nobody";
            auto t0 = Clock::now();
            for (; done < commands; done++) {
                r.id = string::format("localhost.%d.0", done + 1);
                s.encode();
                s.setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::JobIdle));
                if (!s.routeHeader() || !r.encode(s) || !s.endofrecord(TRUE)) break;
                s.decode();
                int ack = 0;
                if (!s.route(ack) || ack != 1 || !s.skiprecord()) break;
            }
            secs = std::chrono::duration<double>(Clock::now() - t0).count();
            s.encode();
            s.setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::EndOfTransmission));
            s.routeHeader();
            s.endofrecord(TRUE);
            raw = rawSyncRate(spool, 2.0);
        });
    if (!started) return 1;
    if (done < commands) {
        fprintf(stderr, "bench_schedd_api_commands: only %d of %d JobIdle requests were answered 1\n", done,
                commands);
        return 1;
    }
    double rate = secs > 0 ? done / secs : 0;
    printf("JobIdle of held steps on one connection: %d requests in %.2f s, %.0f per second (aim 2000)\n", done, secs,
           rate);
    printf("raw sync: %.0f write+fdatasync per second with one thread in the spool directory; ratio %.2f\n", raw,
           raw > 0 ? rate / raw : 0);

    Footprint api = footprint(apiJobs, Job::JOB_API);
    Footprint batch = footprint(apiJobs, Job::JOB_BATCH);
    if (api.threads < 0 || batch.threads < 0) return 1;
    printf("%d jobs of the API kind: %ld threads, %ld kB resident, %ld kB virtual\n", apiJobs, api.threads, api.rssKb,
           api.vmKb);
    printf("%d batch jobs (baseline): %ld threads, %ld kB resident, %ld kB virtual\n", apiJobs, batch.threads,
           batch.rssKb, batch.vmKb);
    printf("per API-kind job: %.2f threads, %.1f kB resident and %.0f kB virtual more than a batch job\n",
           (double)(api.threads - batch.threads) / apiJobs, (double)(api.rssKb - batch.rssKb) / apiJobs,
           (double)(api.vmKb - batch.vmKb) / apiJobs);
    return 0;
}
