// Multicluster queries from another cluster, a second, the whole way: a command process on
// alpha's machine a2 (this process, doing what brev_remote_cmd does) sends RemoteCmd (135, a
// multicluster query of beta naming no host) to alpha's gateway a1, which carries it over TLS
// to beta's inbound scheduler daemon b1 (ScheddRemoteCmd 142); b1 asks itself
// (QueryMClusterCmd 141) and sends the answer back over TLS to a1 (RemoteReturn 136), which
// hands it to the command process on a2; a query counts once its answer has arrived there.
// Beside it, the same half-way figure from b1 alone: alpha's gateway played by this process
// (142 sent, 136 taken over TLS). The baseline in the same run: the local round trip of a 141
// from a machine of beta to b1. Rounds interleave baseline and figures; min, median and max of
// the rounds are printed with the ratio.
//
//   bench_remote_query [queries per round (600)] [rounds (3)] [clients (8)]
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BenchMedian.h"
#include "tests/support/FakePeer.h"
#include "config/RemoteCmd.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "wire/BvStream.h"
#include "wire/MClusterMessages.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

namespace {
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// `total` calls of fn from `clients` threads, then `done` (true once everything arrived);
// calls a second, 0 when something failed.
double rate(int total, int clients, const std::function<bool()>& fn, const std::function<bool()>& done) {
    std::atomic<int> left{total}, bad{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++)
        ts.emplace_back([&] {
            while (left.fetch_sub(1) > 0)
                if (!fn()) bad++;
        });
    for (auto& t : ts) t.join();
    bool ok = done();
    double r = total / seconds(t0, Clock::now());
    return bad.load() == 0 && ok ? r : 0;
}

void print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-64s min %7.0f  median %7.0f  max %7.0f /s\n", what, v.front(), median(v), v.back());
}
}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int queries = argc > 1 ? atoi(argv[1]) : 600;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    int clients = argc > 3 ? atoi(argv[3]) : 8;

    const int query = transNumber(Trans::QueryMClusterCmd);
    auto localOf = [&](sqtest::RemoteClusters& c) {
        return [&c, query] {
            return sqtest::sendFrom(sqtest::kB2, c.beta->port, BV_SCHEDD, query, [](BvStream&) { return true; },
                                    [](BvStream& s) {
                                        int count = -1;
                                        if (!brev::wire::MClusterAnswer::routeCount(s, count) || !s.skiprecord())
                                            return false;
                                        brev::wire::MClusterAnswer a;
                                        a.withVersion = true;
                                        return a.decodeRecords(s, count) != 0;
                                    });
        };
    };
    std::vector<double> base, half, whole;
    {
        // Half-way: alpha's gateway is this process.
        sqtest::RemoteClusters c;
        std::string why = c.start();
        if (!why.empty()) {
            std::fprintf(stderr, "the clusters did not start: %s\n", why.c_str());
            return 1;
        }
        size_t expected = 0;
        auto remote = [&] { return c.send(sqtest::remoteCommand(REMOTE_QUERY, query)) == 0; };
        auto arrived = [&] { return c.a1->answer(expected, 120) != nullptr; };
        for (int r = 0; r < rounds; r++) {
            base.push_back(rate(queries, clients, localOf(c), [] { return true; }));
            expected += (size_t)queries;
            half.push_back(rate(queries, clients, remote, arrived));
        }
    }
    {
        // The whole way: alpha's gateway runs its scheduler daemon; this process is the command
        // process on a2, with one port for all its answers.
        sqtest::RemoteClusters c;
        std::string why = c.start("", true);
        if (!why.empty()) {
            std::fprintf(stderr, "the clusters did not start: %s\n", why.c_str());
            return 1;
        }
        std::mutex mu;
        std::condition_variable cv;
        size_t got = 0, expected = 0;
        brevtest::FakePeer listener(sqtest::kA2, 0);
        listener.on(transNumber(Trans::RemoteReturnCmd), [&](int, BvStream& s) {
            Element* e = nullptr;
            s.decode();
            bool ok = Element::route_decode(s, e) && e && dynamic_cast<QMclusterReturnData*>(e);
            if (e) disposeElement(e);
            s.skiprecord();
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            if (ok) got++;
            cv.notify_all();
        });
        auto remote = [&] {
            QueryParms* q = sqtest::remoteCommand(REMOTE_QUERY, query);
            q->get_ref("bench");
            q->remoteParms()->SocketPort = listener.port();
            q->remoteParms()->OrigClusterName = string();
            q->remoteParms()->LocalOutboundSchedd = string();
            int ack = -99;
            bool sent = brevtest::sendTransactionFrom(
                sqtest::kA2, c.alpha->port, BV_API_PROCESS, BV_SCHEDD, transNumber(Trans::RemoteCmd),
                [&](BvStream& s) { return s.route(static_cast<Element&>(*q)) != 0; },
                [&](BvStream& s) { return s.route(ack) != 0; });
            q->rel_ref("bench");
            return sent && ack == 0;
        };
        auto arrived = [&] {
            std::unique_lock<std::mutex> lk(mu);
            return cv.wait_for(lk, std::chrono::seconds(120), [&] { return got >= expected; });
        };
        for (int r = 0; r < rounds; r++) {
            base.push_back(rate(queries, clients, localOf(c), [] { return true; }));
            expected += (size_t)queries;
            whole.push_back(rate(queries, clients, remote, arrived));
        }
    }
    std::printf("Multicluster queries of another cluster (%d a round, %d clients, %d rounds each):\n", queries, clients,
                rounds);
    print("the whole way, command process to command process (aim: 300)", whole);
    print("half-way: alpha's gateway played here, beta's daemon answers", half);
    print("baseline, a local 141 round trip to beta's daemon", base);
    double m = median(whole);
    std::printf("  ratio of the medians (baseline / whole way): %.1f\n", m > 0 ? median(base) / m : 0.0);
    for (auto* v : {&whole, &half})
        if (std::find(v->begin(), v->end(), 0.0) != v->end()) std::printf("  (a round had failures: its figure is 0)\n");
    return 0;
}
