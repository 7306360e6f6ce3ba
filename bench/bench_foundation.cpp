// Costs of the foundation's hot paths: a log call whose flag is off, a written log line,
// vector appends, short and long strings, and lock round trips.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "containers/SimpleVector.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "core/String.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "tests/support/TempDir.h"

static void BM_LogFlagOff(benchmark::State& st) {
    // With only D_ALWAYS in the mask, the D_LOCKING call below is filtered out, so the loop times
    // a suppressed call; its arguments, ++i included, are still evaluated.
    dprintf_set_mask(D_ALWAYS);
    int i = 0;
    for (auto _ : st) {
        dprintfx(D_LOCKING, "LOCK: (%s) %s %d\n", "who", "lock", ++i);
    }
}
BENCHMARK(BM_LogFlagOff);

static void BM_LogLineToFile(benchmark::State& st) {
    brevtest::TempDir tmp("brev_bench");
    if (!tmp.made()) {
        st.SkipWithError("no temporary directory");
        return;
    }
    std::string log = tmp.file("log");
    Printer p;
    p.openLog(log.c_str(), 64 << 20, 1);
    dprintf_set_printer(&p);
    int i = 0;
    for (auto _ : st) dprintfx(D_ALWAYS, "%s: step %s.%d state change\n", "Brev_schedd", "node1.1", ++i);
    // The printer is a local, so it is detached here, before p is destroyed on return.
    dprintf_set_printer(nullptr);
}
BENCHMARK(BM_LogLineToFile);

static void BM_VectorAppend(benchmark::State& st) {
    for (auto _ : st) {
        SimpleVector<int> v(0, 5);
        // Appends by indexing one past the last element, which relies on operator[] to extend the
        // vector.
        for (int i = 0; i < st.range(0); ++i) v[v.size()] = i;
        benchmark::DoNotOptimize(v.capacity());
    }
    // Counts appends rather than passes, so the rates for 1000 and 100000 elements compare
    // directly.
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_VectorAppend)->Arg(1000)->Arg(100000);

static void BM_StringShortAndLong(benchmark::State& st) {
    // Built outside the timed loop; argument 8 gives 9 characters after the dot is added, 200
    // gives 201.
    const std::string longText(st.range(0), 'x');
    for (auto _ : st) {
        string s(longText.c_str());
        s += ".";
        s += string(42);
        benchmark::DoNotOptimize(s.c_str());
    }
}
BENCHMARK(BM_StringShortAndLong)->Arg(8)->Arg(200);

static void BM_LockRoundTrip(benchmark::State& st) {
    Semaphore s(1, 0, "bench");
    for (auto _ : st) {
        // Argument 1 times pr(), 0 times p(); v() releases either, so no hold carries into the
        // next iteration.
        if (st.range(0)) s.pr();
        else s.p();
        s.v();
    }
}
BENCHMARK(BM_LockRoundTrip)->Arg(0)->Arg(1);

static void BM_GlobalControl(benchmark::State& st) {
    for (auto _ : st) {
        Thread::gainControl();
        Thread::loseControl();
    }
}
BENCHMARK(BM_GlobalControl);

BENCHMARK_MAIN();
