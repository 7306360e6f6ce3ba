// Memory of the resource manager per mirrored job: N jobs of the scheduler daemon's road
// benchmark shape are encoded as the scheduler daemon sends them (job event 203, add job),
// decoded by the event's own decoder and added to the resource manager's job mirror, the
// structure Brev_resource_mgr keeps them in. The figure is the heap in use (mallinfo2) and
// the anonymous resident set, each per job; the baseline of the same run is the bytes of the
// encoded event per job.
//
//   bench_resmgr_memory [jobs]   (default 100000)
#include <malloc.h>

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
    return 0;
}
