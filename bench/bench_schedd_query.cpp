// A query of all jobs (QUERY_ALL) in the scheduler daemon: N jobs (default 100,000) in the
// daemon's job tree are selected and routed to one client over a local socket, followed by
// the ending integer; the figure is the seconds from the start of the selection to the ending
// integer written (aim: under 1 second for 100,000 jobs), on a stream with the buffers of the
// daemon's connections. Beside it, measured in the same run:
// the same jobs routed one after another onto the same kind of socket with no selection, no
// references and no locks (the encoding's own cost), and the ratio of the two.
//
//   bench_schedd_query [jobs]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "model/Job.h"
#include "schedd/SqDaemon.h"
#include "schedd/reservations/ScheddReservations.h"
#include "schedd/tests/SqTestSupport.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

namespace {
using Clock = std::chrono::steady_clock;

// Runs `send` on one end of a socket pair while a reader drains the other end; the seconds
// `send` took and the bytes the reader got.
double overSocket(const std::function<void(BvStream&)>& send, unsigned long long& bytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    bytes = 0;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = read(sv[1], buf.data(), buf.size());
            if (n <= 0) break;
            bytes += (unsigned long long)n;
        }
        close(sv[1]);
    });
    double secs;
    {
        // The buffer sizes of the daemon's connections.
        BvStream s(new FileDesc(sv[0]), true, BvNetProcess::kAnswerBufferSize, 4096);
        s.encode();
        Clock::time_point a = Clock::now();
        send(s);
        secs = std::chrono::duration<double>(Clock::now() - a).count();
    }
    reader.join();
    return secs;
}
}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (n <= 0) n = 100000;
    SqDaemon* d = new SqDaemon(1);
    std::vector<Job*> jobs;
    jobs.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
        Job* j = sqtest::makeJob(i + 1);
        if (d->insertJob(static_cast<SqJob*>(j), 1) != 0) {
            std::fprintf(stderr, "job %d was not taken\n", i + 1);
            return 1;
        }
        jobs.push_back(j);
    }

    unsigned long long queryBytes = 0, rawBytes = 0;
    double query = overSocket([&](BvStream& s) { d->queryAllCmd(s, nullptr); }, queryBytes);
    double raw = overSocket(
        [&](BvStream& s) {
            for (Job* j : jobs) {
                s.setRouteWord(routeWord(BV_SCHEDD, BV_QUERY_CLIENT, Trans::Query));
                Element* e = j;
                s.route(e);
            }
            ScheddReservations::sendEndingInteger(s);
        },
        rawBytes);
    if (query < 0 || raw < 0) {
        std::fprintf(stderr, "no socket pair\n");
        return 1;
    }
    std::printf("QUERY_ALL of %d jobs: %.3f s (%.0f jobs/s, %llu bytes); aim under 1 s for 100,000\n", n, query,
                n / query, queryBytes);
    std::printf("baseline, the same jobs routed with no selection: %.3f s (%llu bytes)\n", raw, rawBytes);
    std::printf("ratio query / baseline: %.2f\n", raw > 0 ? query / raw : 0.0);
    return 0;
}
