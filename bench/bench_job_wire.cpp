// Encoding and decoding a whole job (the job, its step list and its steps) into and from
// memory, as the job queue, the start orders and the listings write and read it: the trivial
// job of the benchmarks with 1 and with 8 steps, in the form a peer reads (route word 0) and in
// the job queue's form. Beside it the same number of bytes written as hand-written xdr_int
// calls through xdrmem, and the ratio of the two. Then a machine of the machine answer with
// its figures and listing: as the commands' class writes and reads it, and as the resource
// manager writes it (the machine, the figures, then the listing with its own time stamp).
//   bench_job_wire [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <rpc/xdr.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "BenchJobs.h"
#include "model/QueryMachine.h"
#include "wire/BvStream.h"

namespace {

// Nanoseconds per iteration of each benchmark's last run, by (steps, form), for the ratios.
using Key = std::pair<int, int>;
std::map<Key, double> encodeNs, decodeNs, handNs;

struct Timed {
    std::map<Key, double>& into;
    Key key;
    benchmark::State& state;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (state.iterations() > 0) into[key] = ns / (double)state.iterations();
    }
};

unsigned routeWordOf(int form) { return form ? BvStream::JobQueueRouteWord : 0; }

// A job of `steps` steps, each the trivial job's step.
Job* jobOf(int steps) {
    Job* j = benchJob(7);
    for (int i = 1; i < steps; i++) addBenchStep(j, i, -1);
    return j;
}

std::vector<char> encoded(Job* j, unsigned routeWord) {
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    out.setRouteWord(routeWord);
    Element* e = j;
    out.route(e);
    out.endofrecord(TRUE);
    return out.memoryBytes();
}

void BM_JobEncode(benchmark::State& state) {
    Job* j = jobOf((int)state.range(0));
    unsigned rw = routeWordOf((int)state.range(1));
    size_t bytes = 0;
    {
        Timed t{encodeNs, {(int)state.range(0), (int)state.range(1)}, state};
        for (auto _ : state) {
            datum d{nullptr, 0};
            BvStream out(&d, XDR_ENCODE);
            out.setRouteWord(rw);
            Element* e = j;
            benchmark::DoNotOptimize(out.route(e));
            out.endofrecord(TRUE);
            bytes = out.memoryBytes().size();
        }
    }
    state.counters["bytes"] = (double)bytes;
    j->rel_ref("bench");
}

void BM_JobDecode(benchmark::State& state) {
    Job* j = jobOf((int)state.range(0));
    unsigned rw = routeWordOf((int)state.range(1));
    std::vector<char> bytes = encoded(j, rw);
    j->rel_ref("bench");
    Timed t{decodeNs, {(int)state.range(0), (int)state.range(1)}, state};
    for (auto _ : state) {
        datum d{bytes.data(), (int)bytes.size()};
        BvStream in(&d, XDR_DECODE);
        in.setRouteWord(rw);
        Element* got = nullptr;
        int ok = Element::route_decode(in, got);
        benchmark::DoNotOptimize(ok);
        if (!ok || !got) {
            state.SkipWithError("the job did not decode");
            break;
        }
        if (Context* c = got->asContext()) {
            c->get_ref("bench");
            c->rel_ref("bench");
        } else {
            got->deallocate();
        }
    }
}

// The baseline: as many bytes as the job's encoding, written as xdr_int calls into memory.
void BM_HandXdrSameBytes(benchmark::State& state) {
    Job* j = jobOf((int)state.range(0));
    size_t n = encoded(j, routeWordOf((int)state.range(1))).size() / 4;
    j->rel_ref("bench");
    std::vector<char> buf(n * 4 + 64);
    Timed t{handNs, {(int)state.range(0), (int)state.range(1)}, state};
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        for (size_t i = 0; i < n; i++) {
            int v = (int)i;
            xdr_int(&x, &v);
        }
        benchmark::DoNotOptimize(buf.data());
        xdr_destroy(&x);
    }
}

QueryMachine* answerMachine() {
    auto* q = new QueryMachine();
    q->get_ref("bench");
    q->init(string("node1.example"));
    q->set_startd_state(string("Busy"));
    q->figures.state = 0;
    for (int i = 0; i < 10; i++) q->figures.counts[i] = i;
    MachineListing& l = q->listing;
    for (const char* n : {"ConsumableCpus", "ConsumableMemory"}) {
        auto* r = new BvResource(string(n), 16, BvResource::FROM_STARTD);
        r->get_ref("MachineListing");
        l.resources.push_back(r);
    }
    l.region = "r1";
    l.hasStartd = 1;
    l.maxStarters = 4;
    l.machineMode = "batch";
    l.classNames = {string("short"), string("long")};
    l.classCounts = {2, 2};
    l.cpuBytes = "0-15";
    return q;
}

// form 0: the commands' machine routed whole; 1: the resource manager's machine answer.
int encodeMachine(QueryMachine* q, BvStream& s, int form) {
    if (!form) {
        Element* e = q;
        return s.route(e);
    }
    int tag = BV_TYPE_MACHINE, f = 0, end = BV_SPEC_END;
    return s.route(tag) && s.route(f) && q->BvMachine::encode(s) && q->figures.encode(s) &&
           q->listing.encode(s, 1700000000) && s.route(end);
}

void BM_MachineAnswerEncode(benchmark::State& state) {
    QueryMachine* q = answerMachine();
    for (auto _ : state) {
        datum d{nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        benchmark::DoNotOptimize(encodeMachine(q, out, (int)state.range(0)));
        out.endofrecord(TRUE);
    }
    q->rel_ref("bench");
}

void BM_MachineAnswerDecode(benchmark::State& state) {
    ContextFactory::AllocFcn before = ContextFactory::allocator(BV_TYPE_MACHINE);
    ContextFactory::add_context_allocator(BV_TYPE_MACHINE, &QueryMachine::allocate);
    QueryMachine* q = answerMachine();
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    encodeMachine(q, out, 0);
    out.endofrecord(TRUE);
    std::vector<char> bytes = out.memoryBytes();
    q->rel_ref("bench");
    for (auto _ : state) {
        datum r{bytes.data(), (int)bytes.size()};
        BvStream in(&r, XDR_DECODE);
        Element* got = nullptr;
        int ok = Element::route_decode(in, got);
        benchmark::DoNotOptimize(ok);
        if (!ok || !got || !got->asContext()) {
            state.SkipWithError("the machine did not decode");
            break;
        }
        got->asContext()->get_ref("bench");
        got->asContext()->rel_ref("bench");
    }
    ContextFactory::add_context_allocator(BV_TYPE_MACHINE, before);
}

}  // namespace

BENCHMARK(BM_JobEncode)->ArgNames({"steps", "queue"})->Args({1, 0})->Args({8, 0})->Args({8, 1});
BENCHMARK(BM_JobDecode)->ArgNames({"steps", "queue"})->Args({1, 0})->Args({8, 0})->Args({8, 1});
BENCHMARK(BM_HandXdrSameBytes)->ArgNames({"steps", "queue"})->Args({1, 0})->Args({8, 0})->Args({8, 1});
BENCHMARK(BM_MachineAnswerEncode)->ArgName("resmgr")->Arg(0)->Arg(1);
BENCHMARK(BM_MachineAnswerDecode);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [k, hand] : handNs) {
        if (hand <= 0) continue;
        std::printf("steps %d %s: encode %.0f ns (%.1fx hand-written), decode %.0f ns (%.1fx), hand-written %.0f ns\n",
                    k.first, k.second ? "job queue" : "wire", encodeNs[k], encodeNs[k] / hand, decodeNs[k],
                    decodeNs[k] / hand, hand);
    }
    return 0;
}
