// Memory of the resource manager per mirrored job: N jobs of the scheduler daemon's road
// benchmark shape are encoded as the scheduler daemon sends them (job event 203, add job),
// decoded by the event's own decoder and added to the resource manager's job mirror, the
// structure Brev_resource_mgr keeps them in. The figure is the heap in use (mallinfo2) and
// the anonymous resident set, each per job; the baseline of the same run is the bytes of the
// encoded event per job.
//
// Then the figures of a scheduler daemon's restart: its whole job list (one all-jobs event
// of the same N jobs) decoded and put in place of the mirrored ones, and the listing of every
// job written from the mirror onto a socket; beside them, the same run's decoding of the
// event alone. 3 rounds, min / median / max.
//
//   bench_resmgr_memory [jobs]   (default 100000)
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"
#include "bench/BenchJobs.h"
#include "resmgr/JobMirror.h"
#include "wire/ResMgrMessages.h"

namespace {

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string t = ss.str();
    size_t at = t.find(field);
    return at == std::string::npos ? -1 : atol(t.c_str() + at + strlen(field));
}

double since(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

std::string minMedMax(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char b[96];
    snprintf(b, sizeof b, "%.3f / %.3f / %.3f s", v.front(), v[v.size() / 2], v.back());
    return b;
}

// The seconds to write every stored record onto one end of a socket pair a reader drains.
double listing(JobMirror& mirror, size_t& bytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    bytes = 0;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        for (ssize_t n; (n = read(sv[1], buf.data(), buf.size())) > 0;) bytes += (size_t)n;
        close(sv[1]);
    });
    double secs;
    {
        BvStream s(new FileDesc(sv[0]), true, 64 << 10, 4096);
        s.encode();
        auto a = std::chrono::steady_clock::now();
        for (const JobMirror::Record& r : mirror.allRecords()) JobMirror::writeRecord(s, *r);
        s.endofrecord(TRUE);
        secs = since(a);
    }
    reader.join();
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? atoi(argv[1]) : 100000;
    const unsigned word = routeWord(BV_SCHEDD, BV_RESOURCE_MGR, Trans::RmApiEvent);
    JobMirror& mirror = JobMirror::the();
    malloc_trim(0);
    size_t heap0 = mallinfo2().uordblks;
    long anon0 = statusKb("RssAnon:");
    size_t wireBytes = 0;
    int added = 0;
    for (int i = 1; i <= count; i++) {
        std::string bytes;
        {
            Job* j = benchJob(i);
            brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ADD_JOB);
            e.jobs.emplace_back(j);
            datum d{nullptr, 0};
            BvStream s(&d, XDR_ENCODE);
            s.setRouteWord(word);
            if (!e.encode(s) || !s.endofrecord(TRUE)) {
                fprintf(stderr, "cannot encode job %d\n", i);
                return 1;
            }
            bytes.assign(s.memoryBytes().data(), s.memoryBytes().size());
            j->rel_ref("bench");
        }
        wireBytes += bytes.size();
        datum d{bytes.data(), static_cast<int>(bytes.size())};
        BvStream s(&d, XDR_DECODE);
        s.setRouteWord(word);
        brev::wire::RmApiEvent e;
        if (!e.decode(s) || e.jobs.empty()) {
            fprintf(stderr, "cannot decode job %d\n", i);
            return 1;
        }
        if (Job* j = dynamic_cast<Job*>(e.jobs[0].get())) added += mirror.addJob(j) == 0;
    }
    malloc_trim(0);
    size_t heap1 = mallinfo2().uordblks;
    long anon1 = statusKb("RssAnon:");
    double n = added > 0 ? added : 1;
    printf("resource manager: %d jobs mirrored; %.2f KB heap in use per job, %.2f KB anonymous resident per job\n",
           added, (heap1 - heap0) / 1024.0 / n, (anon1 - anon0) / n);
    printf("baseline: the add-job event is %.2f KB per job on the wire; the mirror holds %.1f times that\n",
           wireBytes / 1024.0 / count, wireBytes ? (double)(heap1 - heap0) / (wireBytes / (double)count) / n : 0.0);

    // The whole job list of the scheduler daemon, as it sends it after a restart.
    std::string all;
    {
        brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ALL_JOBS);
        for (int i = 1; i <= count; i++) {
            Job* j = benchJob(i);
            e.jobs.emplace_back(j);
            j->rel_ref("bench");
        }
        datum d{nullptr, 0};
        BvStream s(&d, XDR_ENCODE);
        s.setRouteWord(word);
        if (!e.encode(s) || !s.endofrecord(TRUE)) {
            fprintf(stderr, "cannot encode the job list\n");
            return 1;
        }
        all.assign(s.memoryBytes().data(), s.memoryBytes().size());
    }
    std::vector<double> decodes, fills, lists;
    size_t listed = 0;
    for (int round = 0; round < 3; round++) {
        for (int pass = 0; pass < 2; pass++) {
            datum d{all.data(), static_cast<int>(all.size())};
            BvStream s(&d, XDR_DECODE);
            s.setRouteWord(word);
            brev::wire::RmApiEvent e;
            auto a = std::chrono::steady_clock::now();
            if (!e.decode(s) || (int)e.jobs.size() != count) {
                fprintf(stderr, "cannot decode the job list\n");
                return 1;
            }
            double decoded = since(a);
            if (pass == 0) {
                // The baseline: the event read and let go.
                decodes.push_back(decoded);
                continue;
            }
            std::vector<Job*> jobs;
            for (const brev::wire::Held& h : e.jobs) jobs.push_back(dynamic_cast<Job*>(h.get()));
            a = std::chrono::steady_clock::now();
            mirror.replaceJobsOf(jobs);
            fills.push_back(decoded + since(a));
        }
        lists.push_back(listing(mirror, listed));
    }
    printf("whole job list of %d jobs decoded and in place: %s; baseline, the event decoded alone: %s\n", count,
           minMedMax(fills).c_str(), minMedMax(decodes).c_str());
    printf("listing of every job from the mirror (%zu bytes): %s\n", listed, minMedMax(lists).c_str());
    return 0;
}
