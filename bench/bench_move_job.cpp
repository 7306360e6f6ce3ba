// Moves of waiting jobs to another cluster, a second: alpha's central manager (played by this
// process from its address) sends MoveJob (143) for idle one-step jobs of alpha's scheduler
// daemon on a1, which marks each and hands it over as a moved job (RemoteJob 137 over TLS) to
// beta's inbound host b1, played by this process; once b1 has taken a job, the outcome comes
// back as RemoveMovedJob (144, rc 0) from a machine of alpha and a1 removes its copy. A move
// counts once its 144 is acknowledged. Beside it in the same run, the baseline: as many jobs
// submitted at a1 for beta and handed over to b1 (a plain remote submission through the same
// clusters). The jobs to move are submitted before each round's clock starts. Rounds
// interleave baseline and figure; min, median and max of the rounds are printed with the ratio.
//
//   bench_move_job [jobs per round (200)] [rounds (3)] [clients (8)]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "BenchRate.h"
#include "config/RemoteCmd.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

namespace {
constexpr const char* kACm = "127.0.6.2";
constexpr const char* kA2 = "127.0.6.4";
}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    brev::registerRemoteCmdTypes();
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int jobs = argc > 1 ? atoi(argv[1]) : 200;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    int clients = argc > 3 ? atoi(argv[3]) : 8;

    sqtest::RemoteJobClusters c;
    c.configureAlpha = [](sqtest::ScheddSetup& s) { s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS"); };
    std::string why = c.start();
    if (!why.empty()) {
        std::fprintf(stderr, "the cluster did not start: %s\n", why.c_str());
        return 1;
    }
    sqtest::FakeInbound b1(sqtest::kJobB1, c.pb, c.kb.get(), 1, 1, 0, 2);
    b1.keepFiles = false;
    sqtest::ReportPort reports;
    int expected = 0;

    auto remote = [&] { return !c.submitFor(&reports).empty(); };
    auto handedOver = [&] {
        return brevtest::waitUntil([&] { return b1.taken.load() >= expected; }, std::chrono::seconds(300));
    };
    std::mutex mu;
    std::vector<std::string> ids;
    size_t next = 0;
    auto moveOne = [&] {
        std::string id;
        {
            std::lock_guard<std::mutex> g(mu);
            if (next >= ids.size()) return false;
            id = ids[next++];
        }
        auto* q = new QueryParms;
        q->get_ref("bench");
        q->jobIds().insert(string(id.c_str()));
        q->text = "beta";
        auto* r = new RemoteCmdParms;
        r->OrigClusterName = "alpha";
        r->remoteCluster = "beta";
        r->OrigHostName = "a1";
        r->SocketPort = reports.peer.port();
        q->remoteParms(r);
        int ack = 0;
        bool ok = sqtest::sendFrom(kACm, c.a->port, BV_NEGOTIATOR, transNumber(Trans::MoveJobCmd),
                                   [&](BvStream& s) { return s.route(static_cast<Element&>(*q)) != 0; },
                                   [&](BvStream& s) { return s.route(ack) != 0; });
        q->rel_ref("bench");
        return ok && ack == -1;
    };
    auto removeAll = [&] {
        if (!handedOver()) return false;
        std::atomic<size_t> at{0};
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < clients; t++)
            ts.emplace_back([&] {
                for (size_t i = at++; i < ids.size(); i = at++) {
                    string jid(ids[i].c_str());
                    int rc = 0, ack = 0;
                    bool ok = sqtest::sendFrom(kA2, c.a->port, BV_SCHEDD, transNumber(Trans::RemoveMovedJobCmd),
                                               [&](BvStream& s) { return s.route(jid) && s.route(rc); },
                                               [&](BvStream& s) { return s.route(ack) != 0; });
                    if (!ok || ack != 1) bad++;
                }
            });
        for (auto& t : ts) t.join();
        return bad == 0;
    };

    std::vector<double> base, figure;
    for (int r = 0; r < rounds; r++) {
        expected += jobs;
        base.push_back(clientRate(jobs, clients, remote, handedOver));
        ids.clear();
        next = 0;
        for (int i = 0; i < jobs; i++) {
            std::string id = c.submitFor(nullptr, true);
            if (!id.empty()) ids.push_back(id);
        }
        expected += (int)ids.size();
        figure.push_back((int)ids.size() == jobs ? clientRate(jobs, clients, moveOne, removeAll) : 0.0);
    }
    std::printf("Moves of idle jobs to another cluster (%d a round, %d clients, %d rounds):\n", jobs, clients, rounds);
    printRate("moved from a1 to b1, 143 to 144 done (aim: 50)", figure);
    printRate("baseline, the same number of jobs submitted at a1 for beta and handed over to b1", base);
    double m = median(figure);
    std::printf("  ratio of the medians (baseline / figure): %.1f\n", m > 0 ? median(base) / m : 0.0);
    if (std::find(figure.begin(), figure.end(), 0.0) != figure.end())
        std::printf("  (a round had failures: its figure is 0)\n");
    return 0;
}
