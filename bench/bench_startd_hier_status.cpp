// Figures of a step's status collection up a tree of execution daemons, in process: 1,024
// machines in a tree of width 16 (one step per machine, each with its own collection), each
// hop a real 158 body (step id, dispatch time, the list of the child's subtree) written to a
// socket pair and read back on the other end before the parent merges it.
//
//   - from the last leaf's status to the merged list at the top, in milliseconds (every other
//     machine has reported; the last leaf's list travels three hops, the last with all 1,024
//     entries): the figure the hierarchy aims to keep under one second;
//   - the whole collection, every machine reporting once;
//   - baseline of the same run: a hand-written XDR record of the same 1,024 (name, code) pairs
//     through a socket pair (what any encoding of the merged list costs), with the ratio.
//
//   bench_startd_hier_status [machines] [width] [runs]     (defaults 1024, 16 and 10)
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchMedian.h"
#include "config/BvConfig.h"
#include "model/Job.h"
#include "startd/tree/HierStatus.h"
#include "startd/tree/HierTransactions.h"
#include "startd/steps/StartdStep.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/StepMessages.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
std::vector<BvMachine*> machines;
std::vector<StartdStep*> steps;
int width = 16;
thread_local int current = 0;  // the machine whose daemon is at work
Clock::time_point merged;
int mergedEntries = 0;

// One hop: the child's list written as a 158 body to one end of a socket pair, read back into
// a new list on the other.
void hop(HierList& from, HierList& to) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    std::thread writer([&] {
        BvStream s(new FileDesc(sv[0]), true);
        s.encode();
        brev::wire::StatusReport r;
        r.stepId = string("bench.1.0");
        r.dispatchTime = 1700000000;
        r.status = &from;
        if (!r.encode(s) || !s.endofrecord(TRUE)) std::abort();
    });
    BvStream s(new FileDesc(sv[1]), true);
    s.decode();
    brev::wire::StatusReport r;
    r.status = &to;
    if (!r.decode(s)) std::abort();
    writer.join();
}

void install() {
    startd::HierLinks& l = startd::hierLinks();
    l.now = [] { return 1000; };
    l.localMachine = [] { return machines[current]; };
    l.shuttingDown = [] { return false; };
    l.removeEntry = [](StartdStep*) {};
    l.removeHicEntry = [](StartdStep*) {};
    l.decrShutdownActiveCount = [] {};
    l.queue = [](const string&, bool toSchedd, OutboundTransAction* tx) {
        auto* st = dynamic_cast<HierarchicalStatusOutboundTransaction*>(tx);
        if (toSchedd) {
            merged = Clock::now();
            mergedEntries = st->statusList.count();
            return 1;
        }
        int child = current, parent = (child - 1) / width;
        HierList arrived;
        hop(st->statusList, arrived);
        current = parent;
        {
            std::lock_guard<std::mutex> g(steps[parent]->childrenStatusLock);
            steps[parent]->mergeChildStatus(arrived, machines[child]->name());
        }
        current = child;
        return 1;
    };
}

void ownStatus(int i) {
    current = i;
    Status st(Status::STATE_RUNNING);
    std::lock_guard<std::mutex> g(steps[i]->childrenStatusLock);
    steps[i]->updateHierarchicalStatus(st);
}

// The baseline: the same pairs as a hand-written XDR record through a socket pair.
void rawHop(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("m" + std::to_string(i));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    std::vector<char> buf(64 * n + 64);
    std::thread writer([&] {
        XDR x;
        xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        int count = n;
        xdr_int(&x, &count);
        for (int i = 0; i < n; ++i) {
            char* p = const_cast<char*>(names[i].c_str());
            int code = 4;
            xdr_string(&x, &p, 256);
            xdr_int(&x, &code);
        }
        u_int len = xdr_getpos(&x);
        if (write(sv[0], &len, sizeof len) != (ssize_t)sizeof len) std::abort();
        for (u_int done = 0; done < len;) done += (u_int)write(sv[0], buf.data() + done, len - done);
        xdr_destroy(&x);
        close(sv[0]);
    });
    u_int len = 0;
    if (read(sv[1], &len, sizeof len) != (ssize_t)sizeof len) std::abort();
    std::vector<char> in(len);
    for (u_int got = 0; got < len;) got += (u_int)read(sv[1], in.data() + got, len - got);
    writer.join();
    XDR x;
    xdrmem_create(&x, in.data(), len, XDR_DECODE);
    int count = 0;
    xdr_int(&x, &count);
    for (int i = 0; i < count; ++i) {
        char* p = nullptr;
        int code = 0;
        xdr_string(&x, &p, 256);
        xdr_int(&x, &code);
        free(p);
    }
    xdr_destroy(&x);
    close(sv[1]);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 1024;
    width = argc > 2 ? std::atoi(argv[2]) : 16;
    int runs = argc > 3 ? std::atoi(argv[3]) : 10;
    brevtest::TestCluster tc;
    for (int i = 0; i < n; ++i)
        tc.machine("m" + std::to_string(i), "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    tc.machine("schedd1", "127.0.0.6");
    tc.write();
    setenv("BREV_CFG", tc.masterFile().c_str(), 1);
    string err;
    BvConfig::readConfiguration(err);
    install();
    Job* job = Job::createNew();
    job->get_ref("bench");
    job->scheddHost = "schedd1";
    for (int i = 0; i < n; ++i) {
        machines.push_back(dynamic_cast<BvMachine*>(Machine::get_machine(("m" + std::to_string(i)).c_str())));
        auto* s = new StartdStep();
        job->addStep(s);
        s->id(string("bench.1.0"));
        int level = 0;
        for (int k = i; k > 0; k = (k - 1) / width) ++level;
        s->treeLevel = level;
        s->parentName = i == 0 ? string("schedd1") : machines[0]->name();
        for (int c = width * i + 1; c <= width * i + width && c < n; ++c) {
            s->allChildren(string(("m" + std::to_string(c)).c_str()));
            ++s->childCount;
        }
        steps.push_back(s);
    }
    int lastLeaf = n - 1;
    std::vector<double> lastHop, whole, base;
    for (int r = 0; r < runs; ++r) {
        mergedEntries = 0;
        auto all = Clock::now();
        for (int i = 0; i < n; ++i)
            if (i != lastLeaf) ownStatus(i);
        auto t = Clock::now();
        ownStatus(lastLeaf);
        if (mergedEntries != n) {
            fprintf(stderr, "the merged list has %d entries, not %d\n", mergedEntries, n);
            return 1;
        }
        lastHop.push_back(std::chrono::duration<double, std::milli>(merged - t).count());
        whole.push_back(std::chrono::duration<double, std::milli>(merged - all).count());
        auto b = Clock::now();
        rawHop(n);
        base.push_back(msSince(b));
    }
    double f = median(lastHop), w = median(whole), bl = median(base);
    printf("hierarchical status, %d machines, width %d, %d runs (medians)\n", n, width, runs);
    printf("  last leaf's status to the merged list at the top: %8.2f ms  (aim: under 1000 ms)\n", f);
    printf("  whole collection, every machine once:              %8.2f ms\n", w);
    printf("  baseline, hand-written XDR of %d pairs over a socket pair: %8.3f ms  (ratio %.1f)\n", n, bl,
           bl > 0 ? f / bl : 0.0);
    job->rel_ref("bench");
    return 0;
}
