// Encoding and decoding a list of 10,000 small contexts (a name and a number each, declared
// in a field table) in the fast path, against hand-written xdr_int/xdr_string calls on the
// same data through xdrmem. Prints the ratio of the two at the end; the aim is 2 or less.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rpc/xdr.h>

#include <time.h>
#include <cstdio>
#include <vector>

#include "wire/ContextList.h"
#include "model/FieldTable.h"
#include "wire/BvStream.h"

namespace {

constexpr int kCount = 10000;
constexpr BV_Type kSmallType = 9401;
enum : int { ID_NAME = 94001, ID_VALUE = 94002 };

class Small : public Context {
public:
    BV_Type sub_type() const override { return kSmallType; }
    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* k) override {
        return k && k->type() == BV_STRING && static_cast<StringElement*>(k)->value == name;
    }
    static const brev::FieldTable<Small>& fields() {
        static const brev::FieldTable<Small> table{{ID_NAME, &Small::name}, {ID_VALUE, &Small::value}};
        return table;
    }
    int routeFastPath(BvStream& s) override { return fields().routeFastPath(*this, s); }
    static Context* allocate() { return new Small(); }
    string name;
    int value = 0;
};

struct Data {
    ContextList<Small> list;
    std::vector<std::string> names;
    std::vector<int> values;
    Data() {
        ContextFactory::add_context_allocator(kSmallType, &Small::allocate);
        for (int i = 0; i < kCount; i++) {
            Small* s = new Small();
            s->name = string::format("machine%05d.example", i);
            s->value = i * 7;
            list.insert_last(s);
            names.push_back(s->name.str());
            values.push_back(s->value);
        }
    }
};

Data& data() {
    static Data d;
    return d;
}

// One encode into memory and one decode into an empty list. The list is sent in merge
// mode 0 (replace), as a whole list is; merge modes 1 and 2 look every key up among
// the receiver's elements (matches() from the head), which is measured separately.
size_t listRoundTrip(int mergeMode) {
    datum d = {nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    out.listMergeMode = mergeMode;
    Element* e = &data().list;
    out.route(e);
    out.endofrecord(TRUE);
    // The encoder's buffer stays valid while it lives: read it in place.
    datum in = d;
    BvStream r(&in, XDR_DECODE);
    ContextList<Small> got;
    Element* g = &got;
    Element::route_decode(r, g);
    return (size_t)got.count();
}

// The same fields by hand: header, then per element the key (tag + string), the type,
// the name and the value, then the end marker; and all of it read back.
size_t handRoundTrip() {
    Data& dd = data();
    static std::vector<char> buf(64 << 20);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    int one = 1, tag = 55, type = kSmallType, list = BV_CONTEXTLIST;
    xdr_int(&x, &list);
    xdr_int(&x, &one);
    xdr_int(&x, &one);
    xdr_int(&x, &one);
    xdr_int(&x, &one);
    for (int i = 0; i < kCount; i++) {
        char* p = const_cast<char*>(dd.names[i].c_str());
        int v = dd.values[i];
        xdr_int(&x, &tag);
        xdr_string(&x, &p, 1024);
        xdr_int(&x, &type);
        xdr_string(&x, &p, 1024);
        xdr_int(&x, &v);
    }
    char* end = const_cast<char*>(ENDOFCONTEXTLIST);
    xdr_int(&x, &tag);
    xdr_string(&x, &end, 1024);
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);

    xdrmem_create(&x, buf.data(), used, XDR_DECODE);
    std::vector<std::pair<std::string, int>> got;
    int h;
    for (int k = 0; k < 5; k++) xdr_int(&x, &h);
    char name[1024];
    for (int i = 0; i < kCount; i++) {
        char* p = name;
        int t, v;
        xdr_int(&x, &t);
        xdr_string(&x, &p, sizeof name);
        xdr_int(&x, &t);
        xdr_string(&x, &p, sizeof name);
        xdr_int(&x, &v);
        got.emplace_back(name, v);
    }
    char* p = name;
    xdr_int(&x, &h);
    xdr_string(&x, &p, sizeof name);
    xdr_destroy(&x);
    return got.size();
}

void BM_ContextListRoundTrip(benchmark::State& state) {
    data();
    for (auto _ : state) benchmark::DoNotOptimize(listRoundTrip((int)state.range(0)));
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ContextListRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HandWrittenXdrMem(benchmark::State& state) {
    data();
    for (auto _ : state) benchmark::DoNotOptimize(handRoundTrip());
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_HandWrittenXdrMem)->Unit(benchmark::kMillisecond);

// Best of several rounds in this thread's CPU time, so that other load on the machine
// disturbs the ratio as little as possible.
double cpuNow() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}
template <class F> double bestOf(F f, int rounds) {
    double best = 1e30;
    for (int i = 0; i < rounds; i++) {
        double t0 = cpuNow();
        benchmark::DoNotOptimize(f());
        double s = cpuNow() - t0;
        if (s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    data();
    double list = bestOf([] { return listRoundTrip(0); }, 50);
    double hand = bestOf(handRoundTrip, 50);
    std::printf("context list of %d small contexts, encode + decode: %.3f ms; hand-written xdrmem: %.3f ms; ratio %.2f (aim: 2 or less)\n",
                kCount, list * 1e3, hand * 1e3, list / hand);
    // A daemon's heap stays at its working size; without that, every round here gives the
    // list's memory back to the system and faults it in again.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    list = bestOf([] { return listRoundTrip(0); }, 50);
    hand = bestOf(handRoundTrip, 50);
    std::printf("the same with the heap kept at its working size: %.3f ms; %.3f ms; ratio %.2f\n", list * 1e3,
                hand * 1e3, list / hand);
    benchmark::Shutdown();
    return 0;
}
