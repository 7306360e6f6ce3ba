// Job-queue stores per second with the disk sync on, for one writer and for eight writers
// sharing one queue (their syncs are grouped).
//
// First, durable submissions as the scheduler daemon makes them (the arrival mark and the job
// written unsynced and the commit announced, a job command file written, then the mark's
// removal in one synced commit with the file), by 8 submitters (BENCH_SUBMITTERS) on one queue: submissions per second and
// writers per sync, each round beside the same-run baseline of one thread writing and syncing
// a small file in the same directory as fast as it can (rounds: BENCH_ROUNDS, 3 by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMedian.h"
#include "bench/RawSync.h"

#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/TempDir.h"

namespace {
JobQueue* gQueue = nullptr;
std::string gDir;
std::atomic<int> gNumber{1};

Job* makeJob() {
    Job* job = Job::createNew();
    job->submitHost = "node1";
    job->scheddHost = "node1";
    job->owner = "alice";
    for (int n = 0; n < 2; ++n) {
        Step* s = Step::createNew();
        job->addStep(s);
        s->number(n);
        s->name = "step" + std::to_string(n);
    }
    return job;
}

void BM_JobQueueStore(benchmark::State& state) {
    if (state.thread_index() == 0) {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/benchjq.XXXXXX";
        gDir = mkdtemp(tmpl.data());
        gQueue = new JobQueue((gDir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    }
    Job* job = makeJob();
    for (auto _ : state) {
        job->number = gNumber++;
        if (gQueue->store(*job, 1) != 0) state.SkipWithError("store failed");
    }
    state.counters["stores_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        state.counters["syncs"] = static_cast<double>(gQueue->syncCount());
        delete gQueue;
        gQueue = nullptr;
        brevtest::removeTree(gDir);
    }
}
BENCHMARK(BM_JobQueueStore)->Threads(1)->Threads(8)->UseRealTime();

struct SubmissionRound {
    double perSecond = 0, writersPerSync = 0;
    long failed = 0;
};

// `submitters` threads submitting for `seconds` to one queue in `dir`.
SubmissionRound submissions(const std::string& dir, int submitters, double seconds) {
    SubmissionRound r;
    JobQueue queue((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    uint64_t syncs0 = queue.syncCount(), waiters0 = queue.syncWaiters();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < submitters; ++w)
        threads.emplace_back([&] {
            Job* job = makeJob();
            std::string text(600, 'x');
            while (!stop.load()) {
                int number = gNumber++;
                job->number = number;
                std::string mark = "A:" + std::to_string(number);
                std::string jcf = dir + "/job" + std::to_string(number) + ".jcf";
                int fd = open(jcf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                int stage = fd < 0 ? 1
                            : queue.storeRecord(mark, job->id().str(), 0) != 0 ? 2
                            : queue.store(*job, 0) != 0 ? 3
                            : (queue.expectWrite(), write(fd, text.data(), text.size())) != (ssize_t)text.size() ? 4
                            : queue.removeRecord(mark, {JobQueue::WrittenFile{fd, jcf}}, true) != 0 ? 5 : 0;
                if (stage == 4) queue.expectedWriteDropped();
                bool ok = stage == 0;
                if (!ok && failed.load() == 0) fprintf(stderr, "a submission failed at step %d: %s\n", stage, strerror(errno));
                if (fd >= 0) close(fd);
                unlink(jcf.c_str());
                (ok ? done : failed)++;
            }
            delete job;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t syncs = queue.syncCount() - syncs0, waiters = queue.syncWaiters() - waiters0;
    r.perSecond = done.load() / secs;
    r.writersPerSync = syncs ? (double)waiters / (double)syncs : 0;
    r.failed = failed.load();
    return r;
}

void submissionFigures() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/benchjq.XXXXXX";
    std::string dir = mkdtemp(tmpl.data());
    int submitters = getenv("BENCH_SUBMITTERS") ? atoi(getenv("BENCH_SUBMITTERS")) : 8;
    int rounds = getenv("BENCH_ROUNDS") ? atoi(getenv("BENCH_ROUNDS")) : 3;
    std::vector<double> raws, rates, writers;
    for (int i = 0; i < rounds; ++i) {
        // Baseline and figure interleaved, so that both see the same load of the machine.
        double raw = rawSyncRate(dir, 1.0);
        SubmissionRound r = submissions(dir, submitters, 2.0);
        brevtest::removeTree(dir);
        mkdir(dir.c_str(), 0700);
        raws.push_back(raw);
        rates.push_back(r.perSecond);
        writers.push_back(r.writersPerSync);
        printf("round %d: one-thread syncs %.0f/s; %d submitters: %.0f durable submissions/s, %.2f writers per "
               "sync%s\n",
               i + 1, raw, submitters, r.perSecond, r.writersPerSync, r.failed ? " (some failed)" : "");
    }
    auto mmm = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char b[128];
        snprintf(b, sizeof b, "%.0f / %.0f / %.0f", v.front(), median(v), v.back());
        return std::string(b);
    };
    auto mmm2 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char b[128];
        snprintf(b, sizeof b, "%.2f / %.2f / %.2f", v.front(), median(v), v.back());
        return std::string(b);
    };
    printf("baseline, one thread writing and syncing in %s (min / median / max): %s syncs/s\n", dir.c_str(),
           mmm(raws).c_str());
    printf("durable submissions with %d submitters (min / median / max): %s per second, %s writers per sync\n",
           submitters, mmm(rates).c_str(), mmm2(writers).c_str());
    fflush(stdout);
    brevtest::removeTree(dir);
}
}  // namespace

int main(int argc, char** argv) {
    submissionFigures();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
