// Jobs for another cluster, a second: submitters send jobs with a cluster list to alpha's
// scheduler daemon on a1 (JobArrived 34, the executable and the job command file), which hands
// each over as RemoteJob (137) over TLS to beta's inbound host b1, played by this process; a
// job counts once b1 has answered its last acknowledgement. Beside it in the same run, the
// baseline: the same submissions without a cluster list, kept by the same daemon. Rounds
// interleave baseline and figure; min, median and max of the rounds are printed with the ratio.
// The receiving cluster's own work (the re-parse as the owner, its job queue) is not in the
// figure: b1 is a stand-in that takes the files and answers at once.
//
//   bench_remote_submit [jobs per round (400)] [rounds (3)] [submitters (8)]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "BenchRate.h"
#include "config/RemoteCmd.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/RequestCredential.h"


int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // The reports are decoded by their tags.
    brev::registerRemoteCmdTypes();
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int jobs = argc > 1 ? atoi(argv[1]) : 400;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    int clients = argc > 3 ? atoi(argv[3]) : 8;

    sqtest::RemoteJobClusters c;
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
    auto local = [&] { return !c.submitFor(nullptr, true).empty(); };
    auto handedOver = [&] {
        return brevtest::waitUntil([&] { return b1.taken.load() >= expected; }, std::chrono::seconds(300));
    };

    std::vector<double> base, figure;
    for (int r = 0; r < rounds; r++) {
        base.push_back(clientRate(jobs, clients, local, [] { return true; }));
        expected += jobs;
        figure.push_back(clientRate(jobs, clients, remote, handedOver));
    }
    std::printf("Jobs for another cluster (%d a round, %d submitters, %d rounds):\n", jobs, clients, rounds);
    printRate("submitted at a1 and handed over to b1 over TLS (aim: 100)", figure);
    printRate("baseline, the same jobs submitted and kept at a1", base);
    double m = median(figure);
    std::printf("  ratio of the medians (baseline / figure): %.1f\n", m > 0 ? median(base) / m : 0.0);
    if (std::find(figure.begin(), figure.end(), 0.0) != figure.end())
        std::printf("  (a round had failures: its figure is 0)\n");
    return 0;
}
