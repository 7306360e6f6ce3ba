// Multicluster queries from another cluster, a second: alpha's gateway (this process) sends
// ScheddRemoteCmd (142, a multicluster query naming no host) over TLS to beta's inbound
// scheduler daemon, which asks itself (QueryMClusterCmd 141) and sends the answer back as
// RemoteReturn (136) over TLS to alpha's gateway, where this process takes it; a query counts
// once its answer has arrived. Beside it in the same run, the baseline: the local round trip
// of a 141 from a machine of beta to the same daemon. Rounds interleave baseline and figure;
// min, median and max of the rounds are printed with the ratio.
//
//   bench_remote_query [queries per round (600)] [rounds (3)] [clients (8)]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BenchRate.h"
#include "config/RemoteCmd.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "wire/BvStream.h"
#include "wire/MClusterMessages.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"


int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int queries = argc > 1 ? atoi(argv[1]) : 600;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    int clients = argc > 3 ? atoi(argv[3]) : 8;

    sqtest::RemoteClusters c;
    std::string why = c.start();
    if (!why.empty()) {
        std::fprintf(stderr, "the clusters did not start: %s\n", why.c_str());
        return 1;
    }
    const int query = transNumber(Trans::QueryMClusterCmd);
    auto local = [&] {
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
    size_t expected = 0;
    auto remote = [&] { return c.send(sqtest::remoteCommand(REMOTE_QUERY, query)) == 0; };
    auto arrived = [&] { return c.a1->answer(expected, 120) != nullptr; };

    std::vector<double> base, figure;
    for (int r = 0; r < rounds; r++) {
        base.push_back(clientRate(queries, clients, local, [] { return true; }));
        expected += (size_t)queries;
        figure.push_back(clientRate(queries, clients, remote, arrived));
    }
    std::printf("Multicluster queries from another cluster (%d a round, %d clients, %d rounds):\n", queries, clients,
                rounds);
    printRate("through beta's inbound daemon, answered back (aim: 300)", figure);
    printRate("baseline, a local 141 round trip to the same daemon", base);
    double m = median(figure);
    std::printf("  ratio of the medians (baseline / figure): %.1f\n", m > 0 ? median(base) / m : 0.0);
    if (std::find(figure.begin(), figure.end(), 0.0) != figure.end())
        std::printf("  (a round had failures: its figure is 0)\n");
    return 0;
}
