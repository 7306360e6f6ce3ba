// Figures of a step's network-table exchange among the execution daemons of its tree, in
// process: 64 daemons in a tree of width 2 (the hierarchy's default), a 1,024-task step with
// 16 task instances on each, one network usage. Every daemon's local table goes into the
// exchange; each 212 is a real encoding of the table (route word, element, end of record)
// into memory, decoded on the receiving daemon before it merges or forwards it. The figure
// is the time from the first local table to the last daemon's complete final table.
//
// Baseline of the same run: the same number of rows in the same number of messages, as
// hand-written XDR (seven ints and two strings a row) into memory and back, with the ratio.
//
//   bench_startd_network_tables [daemons] [tasks] [width] [runs]   (defaults 64, 1024, 2, 10)
#include <rpc/xdr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "BenchMedian.h"
#include "config/BvConfig.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "startd/tree/HierStatus.h"
#include "startd/network/StartdNetwork.h"
#include "startd/steps/StartdStep.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"

namespace {

using Clock = std::chrono::steady_clock;
std::vector<StartdStep*> steps;
std::vector<std::string> names;
thread_local int current = 0;
int width = 2;

struct Delivery {
    int to, from;
    std::vector<char> bytes;
};
std::deque<Delivery> pending;
long messages = 0, rowsSent = 0;

int indexOf(const string& host) {
    std::string h(host.c_str());
    return std::atoi(h.c_str() + 1);
}

void install() {
    startd::HierLinks& l = startd::hierLinks();
    l.shuttingDown = [] { return false; };
    l.queue = [](const string& host, bool, OutboundTransAction* tx) {
        auto* nt = dynamic_cast<NetworkTableOutboundTransaction*>(tx);
        datum d{nullptr, 0};
        BvStream s(&d, XDR_ENCODE);
        s.setRouteWord(tx->routeFlag());
        Element* e = nt->table;
        if (!s.route(e) || !s.endofrecord(TRUE)) std::abort();
        ++messages;
        rowsSent += nt->table->rowCount();
        pending.push_back({indexOf(host), current, s.memoryBytes()});
        return 1;
    };
}

void deliver(Delivery& d) {
    datum in{d.bytes.data(), (int)d.bytes.size()};
    BvStream s(&in, XDR_DECODE);
    auto* t = new BvSwitchTable();
    t->get_ref("bench");
    Element* e = t;
    if (!Element::route_decode(s, e)) std::abort();
    current = d.to;
    StartdStep* step = steps[(size_t)d.to];
    if (step->treeLevel > 0 && indexOf(step->parentName) == d.from) {
        step->sendNetworkTableToChildren(t);
        step->buildNetworkTables(t);
    } else {
        step->receivedNetworkTableFromChild(string(names[(size_t)d.from].c_str()), t);
    }
    t->rel_ref("bench");
}

// The baseline: the same rows in the same number of records, hand-written XDR.
void rawRows(long msgs, long rows) {
    std::vector<char> buf(1 << 16);
    long perMsg = msgs ? rows / msgs + 1 : 0;
    for (long m = 0; m < msgs; ++m) {
        XDR x;
        xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        int n = (int)perMsg;
        xdr_int(&x, &n);
        for (int r = 0; r < n; ++r) {
            int v[7] = {r, 1, 2, 3, 4, 5, 6};
            for (int& i : v) xdr_int(&x, &i);
            char sw[] = "sw0";
            char* p = sw;
            char* q = sw;
            xdr_string(&x, &p, 64);
            xdr_string(&x, &q, 64);
        }
        u_int len = xdr_getpos(&x);
        xdr_destroy(&x);
        xdrmem_create(&x, buf.data(), len, XDR_DECODE);
        xdr_int(&x, &n);
        for (int r = 0; r < n; ++r) {
            int v[7];
            for (int& i : v) xdr_int(&x, &i);
            char* p = nullptr;
            char* q = nullptr;
            xdr_string(&x, &p, 64);
            xdr_string(&x, &q, 64);
            free(p);
            free(q);
        }
        xdr_destroy(&x);
    }
}

// One daemon's step: its place in the tree, the step's tasks, its local table.
StartdStep* makeStep(Job* job, int i, int n, int tasks) {
    auto* s = new StartdStep();
    job->addStep(s);
    s->id(string("bench.1.0"));
    int level = 0;
    for (int k = i; k > 0; k = (k - 1) / width) ++level;
    s->treeLevel = level;
    s->parentName = string(names[(size_t)(i == 0 ? 0 : (i - 1) / width)].c_str());
    for (int c = width * i + 1; c <= width * i + width && c < n; ++c) {
        s->allChildren(string(names[(size_t)c].c_str()));
        ++s->childCount;
    }
    s->childSwitchTables.resize((size_t)s->childCount);
    auto* node = new Node();
    auto* task = new Task();
    for (int t = 0; t < tasks; ++t) {
        auto* ti = new TaskInstance();
        ti->taskId = t;
        task->addInstance(ti);
    }
    node->addTask(task);
    s->addNode(node);
    auto* local = new BvSwitchTable();
    local->get_ref("bench");
    local->stepId = s->id();
    local->networkId = 5;
    int per = tasks / n;
    for (int t = i * per; t < (i + 1) * per; ++t) {
        BvSwitchTable::Row r;
        r.taskId = t;
        r.c6 = 1;
        r.c7 = t % 16;
        r.c9 = string("sw0");
        r.c10 = string("10.0.0.1");
        local->appendRow(r);
    }
    s->localTables.insertNetworkTable(local);
    local->rel_ref("bench");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 64;
    int tasks = argc > 2 ? std::atoi(argv[2]) : 1024;
    width = argc > 3 ? std::atoi(argv[3]) : 2;
    int runs = argc > 4 ? std::atoi(argv[4]) : 10;
    brevtest::TestCluster tc;
    for (int i = 0; i < n; ++i) {
        names.push_back("m" + std::to_string(i));
        tc.machine(names.back(), "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    tc.write();
    setenv("BREV_CFG", tc.masterFile().c_str(), 1);
    string err;
    BvConfig::readConfiguration(err);
    install();
    std::vector<double> figure, base;
    for (int r = 0; r < runs; ++r) {
        Job* job = Job::createNew();
        job->get_ref("bench");
        steps.clear();
        for (int i = 0; i < n; ++i) steps.push_back(makeStep(job, i, n, tasks));
        messages = rowsSent = 0;
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) {
            current = i;
            steps[(size_t)i]->receivedNetworkTableFromChild(string(names[(size_t)i].c_str()),
                                                            steps[(size_t)i]->localTables.getSwitchTable(0));
        }
        while (!pending.empty()) {
            Delivery d = std::move(pending.front());
            pending.pop_front();
            deliver(d);
        }
        figure.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        for (StartdStep* s : steps) {
            BvSwitchTable* f = s->finalTables.getSwitchTable(0);
            if (!f || f->tasksUpdated() != tasks) {
                fprintf(stderr, "a daemon's final table has %d rows, not %d\n", f ? f->tasksUpdated() : -1, tasks);
                return 1;
            }
        }
        auto b = Clock::now();
        rawRows(messages, rowsSent);
        base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b).count());
        job->rel_ref("bench");
    }
    double f = median(figure), b = median(base);
    printf("network tables of a %d-task step among %d daemons (width %d): %.2f ms (aim: under 1000 ms), "
           "%ld messages, %ld rows\n",
           tasks, n, width, f, messages, rowsSent);
    printf("baseline, the same rows as hand-written XDR in memory: %.2f ms; ratio %.1f\n", b, b > 0 ? f / b : 0);
    return 0;
}
