// The central manager's job commands at the real Brev_schedd: JobFlags (4) putting one Idle
// step on hold and releasing it again, alternately, on one connection from the central
// manager's address, each answered after the step was written to the durable job queue (the
// aim is 2,000 a second). Beside it, the same run's baseline: one thread writing a small file
// and syncing it (write + fdatasync) in the daemon's spool directory, as fast as it can.
//
//   bench_schedd_cm_commands [commands]   (default 4000)
//   BREV_BIN_DIR   the programs (default: the build's bin directory)
//
// The daemon runs in a temporary directory with a small stand-in for the central manager and
// the resource manager (tests/support's fake peers) on loopback addresses; the job it holds and
// releases is put into its job queue before it starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/BenchJobs.h"
#include "bench/BenchSchedd.h"
#include "bench/RawSync.h"
#include "daemon/JobQueue.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int commands = argc > 1 ? atoi(argv[1]) : 4000;
    if (commands < 2) commands = 2;
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    BenchSchedd d;
    bool up = d.start("bench_schedd_cm_commands", [](JobQueue& q) {
        // The job the commands hold and release, as an arrival would have stored it.
        Job* j = benchJob(1);
        q.store(*j);
        j->rel_ref("bench");
    });
    if (!up) return 1;
    int port = d.port;
    std::string spool = d.spool;
    brevtest::Daemon& schedd = d.schedd;
    int fd = -1;
    brevtest::waitUntil([&] { return (fd = brevtest::connectFrom("127.0.0.2", port)) >= 0; });
    if (fd < 0) return 1;
    FileDesc* f = new FileDesc(fd);
    f->setReadTimeout(30);
    BvStream s(f, true);
    brev::wire::JobFlagsRequest r;
    r.stepId = "localhost.1.0";
    auto t0 = Clock::now();
    int done = 0;
    for (; done < commands; done++) {
        r.flags = done % 2 ? 0 : 0x10;
        r.userHoldTime = r.lastHoldTime = 1800000000 + done;
        s.encode();
        s.setRouteWord(routeWord(BV_NEGOTIATOR, BV_SCHEDD, Trans::JobFlags));
        if (!s.routeHeader() || !r.encode(s) || !s.endofrecord(TRUE)) break;
        s.decode();
        int ack = 0;
        if (!s.route(ack) || ack != 1 || !s.skiprecord()) break;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    s.encode();
    s.setRouteWord(routeWord(BV_NEGOTIATOR, BV_SCHEDD, Trans::EndOfTransmission));
    s.routeHeader();
    s.endofrecord(TRUE);
    double rate = secs > 0 ? done / secs : 0;
    double raw = rawSyncRate(spool, 2.0);
    schedd.stop();
    if (done < commands) {
        fprintf(stderr, "bench_schedd_cm_commands: only %d of %d commands were answered\n", done, commands);
        return 1;
    }
    printf("JobFlags hold/release on one connection: %d commands in %.2f s, %.0f per second (aim 2000)\n", done,
           secs, rate);
    printf("raw sync: %.0f write+fdatasync per second with one thread in the spool directory; ratio %.2f\n", raw,
           raw > 0 ? rate / raw : 0);
    return 0;
}
