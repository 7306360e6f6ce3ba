// Job-queue stores per second with the disk sync on, for one writer and for eight writers
// sharing one queue (their syncs are grouped).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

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
}  // namespace

BENCHMARK_MAIN();
