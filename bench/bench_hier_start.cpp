// The time a start order takes to reach every machine of a 1,024-machine step through the
// tree of execution daemons. The machines are simulated in this process, each a machine of
// the configuration with a loopback address of its own (127.1.x.y); one listening socket
// takes them all (every 127.x address reaches it, and the address a connection was made to is
// the machine it was sent to, which its credential must name). Each machine runs the daemons'
// own code: the connection's credential and sender checks and command table, the
// hierarchical message's handler, the delivery thread that sends the order on to the
// machine's children through the machine queues while it delivers locally. The order is the scheduler daemon's: the step's
// whole job, with its 1,024 machines, node and task instances; the local delivery only notes
// the time the order arrived (the execution daemon's own part of a start is off the path of
// the forwarding, which runs beside it).
//
// Each hop carries the machine records (and statuses) of its own subtree: the root's order has
// all 1,024, a machine one level down half of them, a leaf its own; the rest of the job (task
// instances, node machine lists) goes whole on every hop.
//
// Figures, in interleaved rounds (baseline, figures), min / median / max:
//   - from the originator's send to the order's arrival on the last of the machines, and on
//     the root, and the processor time the whole tree's order took per machine. Here the
//     1,024 machines share this machine's processors, so the figure is bound by the work of
//     all of them together, not by the tree's depth;
//   - the tree's deepest path alone (the root and one machine of every level below it, each
//     hop carrying what it carries in the whole tree): the time the tree takes where every
//     machine works on processors of its own, as in a cluster (the siblings' sends run beside
//     it); the aim is at most one second;
//   - one hop's work by level, in memory: decoding the order a machine of that level gets and
//     encoding it for each of its children; summed over the levels, the tree's work per path;
//   - baselines of the same run: the whole tree with the whole job on every hop (as every
//     order went before its hops were cut to their subtrees), the order to one machine (a
//     tree of one, the same code) and the whole order's bytes over one loopback connection,
//     with the tree's depth.
//
// Every machine's credential service is the one of the run: every hop's credential is made
// and checked by one munged here, where a cluster has one per machine.
//
//   bench_hier_start [machines] [fanout] [rounds]     (defaults 1024, 2 (the daemons') and 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/BvConfig.h"
#include "daemon/BvNetProcess.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/PeerCheck.h"
#include "daemon/SocketUtil.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/FileDesc.h"
#include "thread/Semaphore.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string addressOf(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
std::string nameOf(int i) { return "m" + std::to_string(i); }
double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double min() const { return *std::min_element(v.begin(), v.end()); }
    double max() const { return *std::max_element(v.begin(), v.end()); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// The process ends without its destructors (the machines' threads may still be at work): what
// it made outside itself goes first, the configuration's directory and the credential service.
brevtest::Munged* g_munged = nullptr;
std::string g_configDir;
[[noreturn]] void endNow(int code) {
    fflush(stdout);
    fflush(stderr);
    if (g_configDir.rfind("/tmp/brevtest.", 0) == 0) std::filesystem::remove_all(g_configDir);
    if (g_munged) g_munged->stop();
    _exit(code);
}

// What the machines' deliveries saw in one round.
std::mutex mu;
std::condition_variable cv;
std::map<std::string, Clock::time_point> arrived;
int failures = 0;

// What the orders of a round carry on each hop.
enum class Hops {
    Subtree,     // the daemons' own: each hop its subtree's machines
    WholeJob,    // the baseline: the whole job on every hop
    PathOfTree,  // a path of machines, each hop carrying what it carries in the whole tree
};
std::atomic<Hops> g_hops{Hops::Subtree};
// For PathOfTree: each path machine's destination list in the whole tree.
std::map<std::string, HicSubtree> g_treeLists;

// The start order as every simulated machine decodes it: its delivery notes the arrival.
class ArrivalOrder : public JobStartOrder {
public:
    explicit ArrivalOrder(int flag) : JobStartOrder(flag) {}
    int enableRoute(Element* e, const HicSubtree& hop) override {
        switch (g_hops.load()) {
        case Hops::WholeJob: return 1;
        case Hops::PathOfTree: {
            auto it = g_treeLists.find(hop.receiver().str());
            return JobStartOrder::enableRoute(e, it == g_treeLists.end() ? hop : it->second);
        }
        default: return JobStartOrder::enableRoute(e, hop);
        }
    }
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& hc) override {
        auto now = Clock::now();
        status = okStatus();
        {
            std::lock_guard<std::mutex> g(mu);
            arrived.emplace(hc.destination(0).str(), now);
        }
        cv.notify_all();
        if (done) done->v();
    }
    void reportFailure() override {
        std::lock_guard<std::mutex> g(mu);
        failures += errorCount();
        cv.notify_all();
    }
};

// The listener of every simulated machine: the execution daemon's rows for the hierarchical
// message, and the originator's for its failure reports.
class Machines : public BvNetProcess {
public:
    explicit Machines(int port) : port_(port) {}
    int netprocessStreamPort() override { return port_; }
    int transactionOrigin() override { return BV_STARTD; }
    const char* myName() override { return "bench_hier_start"; }

private:
    int port_;
};

const CommandRow kRows[] = {
    {Trans::HierarchicalMessage, drv<HierarchicalMessageIn>(), Threads::Own, Sender::Cluster},
    {Trans::HierarchicalFailureCmd, drv<HierarchicalFailureIn>(), Threads::Own, Sender::Cluster},
};

// The job of a parallel step placed on the machines, as the central manager places it: the
// master task's one instance on the first machine, one task instance on every machine.
Job* stepJob(int n) {
    Job* job = Job::createNew();
    job->get_ref("bench");
    job->number = 1;
    job->submitHost = "sched";
    job->scheddHost = "sched";
    job->owner = "nobody";
    Step* step = Step::createNew();
    step->stepType = Step::STEP_PARALLEL;
    auto* node = new Node();
    auto* master = new Task();
    master->type = Task::TASK_MASTER;
    auto* tasks = new Task();
    auto* mi = new TaskInstance();
    mi->machineName = string(nameOf(0).c_str());
    mi->taskId = -1;
    master->addInstance(mi);
    for (int i = 0; i < n; ++i) {
        string name(nameOf(i).c_str());
        step->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(name)), new Status(Status::STATE_PENDING));
        node->addMachine(name, 1);
        auto* ti = new TaskInstance();
        ti->machineName = name;
        ti->taskId = i;
        tasks->addInstance(ti);
    }
    node->addTask(master);
    node->addTask(tasks);
    step->addNode(node);
    job->addStep(step);
    step->state(Step::PENDING);
    return job;
}

// Sends the order to the machines of `names` (the tree's list) and waits until every one
// has it; the times of the arrival at the root and at the last machine, in milliseconds.
bool sendOrder(Job* job, const std::vector<std::string>& names, int fanout, double& root, double& last) {
    const int count = (int)names.size();
    {
        std::lock_guard<std::mutex> g(mu);
        arrived.clear();
        failures = 0;
    }
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 1);
    for (const std::string& m : names) hc->destination(string(m.c_str()));
    hc->fanout(fanout);
    JobStartOrder* order = JobStartOrder::createNew(1);
    order->get_ref("bench");
    order->setJob(job);
    order->stepId = job->firstStep()->id();
    hc->data(order);
    order->rel_ref("bench");
    hc->originator(string("sched"));
    auto t0 = Clock::now();
    std::thread(HierarchicalCommunique::rootSend, hc).detach();
    std::unique_lock<std::mutex> g(mu);
    bool all = cv.wait_for(g, std::chrono::seconds(60), [&] { return (int)arrived.size() >= count || failures > 0; });
    if (!all || failures > 0) {
        fprintf(stderr, "bench_hier_start: the order reached %zu of %d machines (%d failures)\n", arrived.size(), count,
                failures);
        endNow(1);
    }
    Clock::time_point end = t0;
    for (auto& [m, t] : arrived) end = std::max(end, t);
    root = msBetween(t0, arrived[names[0]]);
    last = msBetween(t0, end);
    return true;
}

// The processor seconds (user and system) this process has used.
double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The order's bytes through one loopback connection: written whole, read whole.
double rawHop(const std::vector<char>& bytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    auto t0 = Clock::now();
    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(sv[0], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        close(sv[0]);
    });
    std::vector<char> in(65536);
    while (read(sv[1], in.data(), in.size()) > 0) {
    }
    writer.join();
    close(sv[1]);
    return msBetween(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(2, atoi(argv[1])) : 1024;
    const int fanout = argc > 2 ? std::max(1, atoi(argv[2])) : 2;
    const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The run's credential service, stopped by endNow.
    g_munged = new brevtest::Munged();
    if (!g_munged->unavailable().empty()) {
        fprintf(stderr, "bench_hier_start: no credential service: %s\n", g_munged->unavailable().c_str());
        return 1;
    }
    setenv("BREV_TEST_MUNGE_SOCKET", g_munged->socket().c_str(), 1);
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());

    int port = brevtest::freePort("0.0.0.0");
    brevtest::TestCluster tc;
    tc.set("CENTRAL_MANAGER_LIST", "sched");
    tc.set("RESOURCE_MGR_LIST", "sched");
    tc.set("STARTD_STREAM_PORT", std::to_string(port));
    tc.set("SCHEDD_STREAM_PORT", std::to_string(port));
    // The order's sender is the scheduler daemon's machine; every machine's own connections
    // leave from 127.0.0.1 too, and are its.
    tc.machine("sched", "127.0.0.1");
    for (int i = 0; i < n; ++i) tc.machine(nameOf(i), addressOf(i));
    tc.write();
    g_configDir = tc.dir();
    setenv("BREV_CFG", tc.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "sched", 1);
    string err;
    if (BvConfig::readConfiguration(err) != 0 && !BvConfig::this_cluster) {
        fprintf(stderr, "bench_hier_start: %s\n", err.c_str());
        endNow(1);
    }
    PeerCheck::instance().setLocalName(string("sched"));
    PeerCheck::instance().clear();
    JobStartOrder::_allocFcn = [](int flag) { return static_cast<JobStartOrder*>(new ArrivalOrder(flag)); };

    // Every connection is served by the daemons' own connection code (credential, sender rule,
    // command table) on a thread of its own. The listener's pool is not in front of it: it caps
    // the connections one peer has waiting for their first request, and here every hop of the
    // tree leaves from the one address of this process, where a cluster's machines hear only
    // from their own parent each.
    Machines machines(port);
    machines.commands().add(kRows);
    InetListenInfo li(port);
    if (NetProcess::openStreamSocket(li) != 0) {
        fprintf(stderr, "bench_hier_start: cannot listen on port %d\n", port);
        endNow(1);
    }
    // The one socket stands for every machine's listener: its backlog is theirs together, or
    // the connections of a busy moment wait out a SYN retransmission (a second) for a place.
    ::listen(li.fd(), 4096);
    std::thread([&machines, &li] {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int cfd = accept4(li.fd(), (sockaddr*)&addr, &len, SOCK_CLOEXEC);
            if (cfd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            brev::setNoDelay(cfd);
            std::thread([&machines, &li, cfd, addr, len] {
                int refused = 0;
                Machine* peer = machines.peerMachine((const sockaddr*)&addr, len, &refused);
                if (refused) {
                    ::close(cfd);
                    return;
                }
                FileDesc* f = new FileDesc(cfd);
                f->setReadTimeout(30);
                machines.serveStreamConnection(f, peer, &li);
            }).detach();
        }
    }).detach();

    Job* job = stepJob(n);
    // The order's bytes as the root's message carries them.
    std::vector<char> bytes;
    Stats encodeMs, decodeMs;
    {
        auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 1);
        for (int i = 0; i < n; ++i) hc->destination(string(nameOf(i).c_str()));
        JobStartOrder* order = JobStartOrder::createNew(1);
        order->get_ref("bench");
        order->setJob(job);
        order->stepId = job->firstStep()->id();
        hc->data(order);
        order->rel_ref("bench");
        // Where a hop's work goes: the message encoded into memory and decoded from it, as
        // each machine does once per child and once for itself.
        for (int k = 0; k < 5; ++k) {
            datum buf{nullptr, 0};
            auto t0 = Clock::now();
            BvStream s(&buf, XDR_ENCODE);
            s.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::HierarchicalMessage));
            hc->route(s);
            s.endofrecord(TRUE);
            auto t1 = Clock::now();
            bytes = s.memoryBytes();
            BvStream d(&buf, XDR_DECODE);
            d.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::HierarchicalMessage));
            auto t2 = Clock::now();
            {
                HierarchicalCommunique rx(BV_NO_DAEMON, BV_NO_DAEMON, 0);
                if (!rx.route(d)) {
                    fprintf(stderr, "bench_hier_start: the order does not decode\n");
                    endNow(1);
                }
            }
            auto t3 = Clock::now();
            encodeMs.add(msBetween(t0, t1));
            decodeMs.add(msBetween(t2, t3));
        }
        delete hc;
    }
    // The tree's lists along its deepest path (the first child at every level).
    std::vector<std::vector<string>> levels;
    {
        std::vector<string> list;
        for (int i = 0; i < n; ++i) list.push_back(string(nameOf(i).c_str()));
        while (!list.empty()) {
            levels.push_back(list);
            HierarchicalCommunique sub(BV_SCHEDD, BV_STARTD, 1);
            for (auto& x : list) sub.destination(x);
            sub.fanout(fanout);
            list = sub.childDestinations(1);
        }
    }
    const int depth = (int)levels.size() - 1;
    std::vector<std::string> everyMachine, path, oneMachine{nameOf(0)};
    for (int i = 0; i < n; ++i) everyMachine.push_back(nameOf(i));
    for (auto& l : levels) {
        path.push_back(l[0].str());
        g_treeLists.emplace(l[0].str(), HicSubtree(l));
    }

    // One hop's work by level, in memory: the order as that level's machine gets it, decoded;
    // then encoded for each of its children. Medians of 5.
    std::vector<double> hopMs(levels.size()), hopBytes(levels.size());
    {
        JobStartOrder* order = JobStartOrder::createNew(1);
        order->get_ref("bench");
        order->setJob(job);
        order->stepId = job->firstStep()->id();
        struct HopFilter : RouteFilter {
            JobStartOrder* o = nullptr;
            const HicSubtree* hop = nullptr;
            int enableRoute(Element* e) override { return o->enableRoute(e, *hop); }
        };
        auto encodeFor = [&](Element* what, const std::vector<string>& list, datum& buf) {
            HicSubtree hop(list);
            HopFilter f;
            f.o = order;
            f.hop = &hop;
            BvStream s(&buf, XDR_ENCODE);
            s.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::HierarchicalMessage));
            s.setRouteFilter(&f);
            Element* e = what;
            if (!s.route(e) || !s.endofrecord(TRUE)) endNow(1);
            return s.memoryBytes().size();
        };
        for (size_t l = 0; l < levels.size(); ++l) {
            datum in{nullptr, 0};
            hopBytes[l] = (double)encodeFor(order, levels[l], in);
            HierarchicalCommunique sub(BV_SCHEDD, BV_STARTD, 1);
            for (auto& x : levels[l]) sub.destination(x);
            sub.fanout(fanout);
            Stats t;
            for (int k = 0; k < 5; ++k) {
                auto t0 = Clock::now();
                BvStream d(&in, XDR_DECODE);
                d.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::HierarchicalMessage));
                Element* got = nullptr;
                if (!Element::route_decode(d, got) || !got) endNow(1);
                for (int c = 1; c <= sub.childCount(); ++c) {
                    datum out{nullptr, 0};
                    encodeFor(got, sub.childDestinations(c), out);
                }
                disposeElement(got);
                t.add(msBetween(t0, Clock::now()));
            }
            hopMs[l] = t.median();
        }
        order->rel_ref("bench");
    }

    Stats all, root, one, raw, pathMs, cpu, whole, wholeCpu;
    printf("start order to %d machines, fan-out %d (%d levels below the root), %d rounds; the whole order is %zu "
           "bytes\n", n, fanout, depth, rounds, bytes.size());
    for (int r = 0; r < rounds; ++r) {
        double r1 = 0, l1 = 0, rn = 0, ln = 0, rp = 0, lp = 0, rw = 0, lw = 0;
        double b = rawHop(bytes);
        if (!sendOrder(job, oneMachine, fanout, r1, l1)) endNow(1);
        g_hops = Hops::WholeJob;
        double c0 = processCpu();
        if (!sendOrder(job, everyMachine, fanout, rw, lw)) endNow(1);
        wholeCpu.add((processCpu() - c0) * 1000 / n);
        g_hops = Hops::PathOfTree;
        if (!sendOrder(job, path, 1, rp, lp)) endNow(1);
        g_hops = Hops::Subtree;
        c0 = processCpu();
        if (!sendOrder(job, everyMachine, fanout, rn, ln)) endNow(1);
        cpu.add((processCpu() - c0) * 1000 / n);
        raw.add(b), one.add(l1), pathMs.add(lp), root.add(rn), all.add(ln), whole.add(lw);
        printf("round %d: every machine %.1f ms (root %.1f ms); the deepest path alone %.1f ms; baselines: the whole "
               "job on every hop %.1f ms, one machine %.1f ms, the bytes over one connection %.2f ms\n",
               r + 1, ln, rn, lp, lw, l1, b);
        fflush(stdout);
    }
    printf("\nmin / median / max of %d rounds, milliseconds\n", rounds);
    printf("  order on every one of %d machines:            %8.1f %8.1f %8.1f   (aim: <= 1000 ms)\n", n, all.min(),
           all.median(), all.max());
    printf("  the tree's deepest path alone (%2d machines):    %8.1f %8.1f %8.1f   (aim: <= 1000 ms)\n", depth + 1,
           pathMs.min(), pathMs.median(), pathMs.max());
    printf("  order on the root:                             %8.1f %8.1f %8.1f\n", root.min(), root.median(),
           root.max());
    printf("  baseline: the whole job on every hop:          %8.1f %8.1f %8.1f   (ratio of the medians %.1f)\n",
           whole.min(), whole.median(), whole.max(), whole.median() / all.median());
    printf("  baseline: the order to one machine:            %8.1f %8.1f %8.1f\n", one.min(), one.median(), one.max());
    printf("  baseline: the whole order's %zu bytes over one connection: %.2f %.2f %.2f  (x %d levels = %.1f ms)\n",
           bytes.size(), raw.min(), raw.median(), raw.max(), depth, raw.median() * depth);
    printf("  processor time per machine: %.2f %.2f %.2f ms (the whole job on every hop: %.2f %.2f %.2f ms); the "
           "tree in one process needs at least machines x this / processors\n",
           cpu.min(), cpu.median(), cpu.max(), wholeCpu.min(), wholeCpu.median(), wholeCpu.max());
    double sum = 0;
    printf("  one hop's work by level, in memory (decoding the order, encoding it for each child), medians of 5:\n");
    for (size_t l = 0; l < levels.size(); ++l) {
        sum += hopMs[l];
        printf("    level %2zu: %4zu machines in its list, order %8.0f bytes, %6.2f ms\n", l, levels[l].size(),
               hopBytes[l], hopMs[l]);
    }
    printf("  summed over the deepest path: %.1f ms of work; with the bytes over one connection per level, a tree of "
           "machines with processors of their own: about %.1f ms\n", sum, sum + raw.median() * depth);
    printf("  of one hop, in memory, the whole order: encoding %.1f ms, decoding (the order freed too) %.1f ms (medians "
           "of 5)\n", encodeMs.median(), decodeMs.median());
    job->rel_ref("bench");
    endNow(0);
}
