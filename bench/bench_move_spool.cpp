// A spool move through the real Brev_schedd: jobs moved per second when bvrmovespool hands a
// lost daemon's spool of N idle batch jobs (each with its executable and job command file) to
// the daemon, each job adopted, stored, announced to the central manager (a fake that answers
// 1) and reported back to the command. Beside it, in the same run and interleaved, the raw
// database work of the same spool: every job read from the lost daemon's job queue and stored,
// synced, into a fresh one (what a move cannot do without).
//
//   bench_move_spool [jobs] [rounds]   (defaults 1000 and 3)
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchMedian.h"
#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "model/Step.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/RunProgram.h"
#include "wire/BvStream.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The lost daemon a1's spool of n idle jobs.
void writeSpool(const std::string& dir, int n) {
    mkdir(dir.c_str(), 0700);
    JobQueue q((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    for (int i = 1; i <= n; i++) {
        Job* job = sqtest::makeJob(i);
        job->submitHost = "a1";
        job->scheddHost = "a1";
        job->executableCount = 1;
        job->firstStep()->createId();
        q.store(*job, 0);
        job->rel_ref("test");
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", i);
        std::ofstream(dir + name) << "#!/bin/sh\necho " << i << "\n";
        snprintf(name, sizeof name, "/job%06d.jcf", i);
        std::ofstream(dir + name) << "# @ queue\n";
    }
}

// Every job of the spool read and stored, synced, in a fresh queue: jobs per second.
double rawRate(const std::string& spool, const std::string& into) {
    auto t0 = Clock::now();
    JobQueue from((spool + "/job_queue").c_str(), O_RDWR, 0600);
    JobQueue to((into + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    int n = 0;
    from.scan([&](Job* j) {
        j->get_ref("bench");
        if (to.store(*j, 1) == 0) n++;
        j->rel_ref("bench");
        return 0;
    });
    return n / seconds(t0, Clock::now());
}

// The move of the spool to a fresh daemon: jobs per second, 0 when not every job moved.
double moveRate(const std::string& spool, int n) {
    sqtest::Layout l;
    l.others.push_back({"a1", "127.0.0.10"});
    sqtest::ScheddSetup t(l, {{"BREV_ADMIN", "root"}, {"SCHEDD_DEBUG", "D_ALWAYS"}});
    t.cm->on(transNumber(Trans::MoveSpoolJobsCmd), [](int, BvStream& s) {
        brev::wire::MoveSpoolCheck c;
        c.decode(s);
        s.encode();
        brev::wire::MoveSpoolAnswer{1}.encode(s);
        s.endofrecord(TRUE);
    });
    if (!t.start() || !t.started()) return 0;
    std::string out = t.cluster.dir() + "/movespool.out";
    auto t0 = Clock::now();
    int rc = brevtest::runProgram({std::string(BREV_BIN_DIR) + "/bvrmovespool", "-h", sqtest::kOwn, "-d", spool}, out,
                                  t.cluster.env(sqtest::kOwn));
    double took = seconds(t0, Clock::now());
    std::string text = brevtest::TestCluster::readFile(out);
    if (!brevtest::ranOk(rc) || brevtest::TestCluster::countOf(out, "were successfully transferred.") != n) {
        std::fprintf(stderr, "the move failed:\n%s\n", text.substr(text.size() > 2000 ? text.size() - 2000 : 0).c_str());
        return 0;
    }
    return n / took;
}

}  // namespace

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    brevtest::TestCluster scratch;
    std::vector<double> raw, moved;
    for (int r = 0; r < rounds; r++) {
        std::string spool = scratch.dir() + "/a1spool." + std::to_string(r);
        std::string copy = scratch.dir() + "/copy." + std::to_string(r);
        mkdir(copy.c_str(), 0700);
        writeSpool(spool, jobs);
        raw.push_back(rawRate(spool, copy));
        moved.push_back(moveRate(spool, jobs));
        std::printf("round %d: raw read and synced store %.0f jobs/s, spool move %.1f jobs/s\n", r + 1, raw.back(),
                    moved.back());
        std::fflush(stdout);
    }
    auto mm = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::make_pair(v.front(), v.back());
    };
    auto [rmin, rmax] = mm(raw);
    auto [mmin, mmax] = mm(moved);
    std::printf("spool move of %d idle jobs: min %.1f  median %.1f  max %.1f jobs/s (aim 200)\n", jobs, mmin,
                median(moved), mmax);
    std::printf("baseline, raw read and synced store: min %.0f  median %.0f  max %.0f jobs/s\n", rmin, median(raw),
                rmax);
    std::printf("ratio (median move / median baseline): %.3f\n", median(raw) > 0 ? median(moved) / median(raw) : 0.0);
    return median(moved) > 0 ? 0 : 1;
}
