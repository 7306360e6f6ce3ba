// The long listings of the query commands: bvrq -l of 10,000 steps and bvrstatus -l of 1,000
// machines, built from in-memory records and written to /dev/null, each beside a baseline of
// the same number of lines written with plain fprintf calls in the same run. The aim is
// under one second for each listing.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "commands/CmdUtil.h"
#include "commands/JobQuery.h"
#include "commands/MachineStatus.h"
#include "model/BvAdapter.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/QueryMachine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"

namespace {

// Seconds as a double on the monotonic clock, so setting the wall clock during a run can't distort
// a difference: 5 s and 250,000,000 ns give 5.25. Only differences between two calls mean
// anything.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Lines of text with one value each, as the listings print them.
double baseline(FILE* sink, int lines) {
    // The flush below falls inside the timed span, as it does for the listings, so both figures
    // include handing the buffered text to the sink.
    double t0 = now();
    for (int i = 0; i < lines; i++) std::fprintf(sink, "%19s: %s %d\n", "Label", "value", i);
    std::fflush(sink);
    return now() - t0;
}

// Runs `one` `blocks` times with the command output sent to memory and returns the number of
// newlines written; a last line without a newline isn't counted. On return the command output
// still names the closed stream, so the caller must call setCmdOutput again before anything
// prints.
int countLines(int blocks, const std::function<void()>& one) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    brev::setCmdOutput(mem, mem);
    for (int i = 0; i < blocks; i++) one();
    // Closing comes before the scan because open_memstream brings `buf` and `len` up to date only
    // on a flush or close; the buffer then belongs to the caller, hence the free.
    std::fclose(mem);
    int n = 0;
    for (size_t i = 0; i < len; i++) n += buf[i] == '\n';
    std::free(buf);
    return n;
}

// A figure of 0.5 s against a base of 0.25 s prints ratio 2.0; a base of zero prints 0.0 instead
// of dividing. Exactly 1 s counts as over.
void report(const char* what, double figure, double base) {
    std::printf("%-34s %8.3f s   baseline (same lines, fprintf) %8.3f s   ratio %6.1f   %s\n", what, figure, base,
                base > 0 ? figure / base : 0.0, figure < 1.0 ? "under 1 s" : "OVER 1 s");
}

}  // namespace

int main() {
    MyName = "bench";
    FILE* sink = std::fopen("/dev/null", "w");

    // 10,000 serial steps of 1,000 jobs.
    std::vector<Job*> jobs;
    for (int j = 0; j < 1000; j++) {
        Job* job = Job::createNew();
        job->get_ref("bench");
        job->number = j + 1;
        job->submitHost = "node1.example.com";
        job->scheddHost = "node1";
        job->owner = "alice";
        job->jobName = "job";
        job->submitTime = 1797847500;
        for (int k = 0; k < 10; k++) {
            Step* s = Step::createNew();
            job->addStep(s);
            s->number(k);
            s->state(Step::RUNNING);
            s->stepVars()->className = "short";
            Node* n = new Node();
            n->requirements = "(Arch == \"x86_64\")";
            s->addNode(n);
            Task* t = new Task();
            t->taskVars()->executable("/bin/sleep");
            n->addTask(t);
            s->addMachine(new BvMachine(string::format("node%d.example.com", k)));
        }
        jobs.push_back(job);
    }
    // The null goes into a copy, so `jobs` holds only real jobs for the size passed below (1000)
    // and for the release loop at the end.
    std::vector<Job*> list = jobs;
    list.push_back(nullptr);
    init_default_disp_recs();
    // This untimed pass finds how many lines the baseline must write.
    int lines = countLines(1, [&] { DisplayJobInfo(list.data(), (int)jobs.size(), nullptr, 0, BVQ_MODE_LONG); });
    brev::setCmdOutput(sink, sink);
    double t0 = now();
    DisplayJobInfo(list.data(), (int)jobs.size(), nullptr, 0, BVQ_MODE_LONG);
    std::fflush(sink);
    double steps = now() - t0;
    report("bvrq -l, 10,000 steps", steps, baseline(sink, lines));

    // 1,000 machines with resources and adapters.
    std::vector<QueryMachine*> machines;
    for (int i = 0; i < 1000; i++) {
        QueryMachine* m = new QueryMachine();
        m->get_ref("bench");
        m->init(string::format("node%04d.example.com", i));
        m->set_startd_state(string("Idle"));
        m->listing.hasStartd = 1;
        m->listing.classNames = {string("short"), string("long")};
        m->listing.classCounts = {2, 1};
        BvResource* r = new BvResource(string("ConsumableCpus"), 8);
        r->get_ref("MachineListing");
        m->listing.resources = {r};
        BvAdapter* a = new BvAdapter();
        a->get_ref("bench");
        a->setAdapterName(string("eth0"));
        m->setAdapters({a});
        machines.push_back(m);
    }
    // Building each record is timed together with printing it. One call covers all the machines,
    // so countLines gets 1 block.
    auto longBlocks = [&] {
        for (QueryMachine* m : machines) {
            MACH_STATUS_LONG r;
            CreateMachStatusLong(m, &r, nullptr);
            DisplayLongFormat(&r);
        }
    };
    lines = countLines(1, longBlocks);
    brev::setCmdOutput(sink, sink);
    t0 = now();
    longBlocks();
    std::fflush(sink);
    double mach = now() - t0;
    report("bvrstatus -l, 1,000 machines", mach, baseline(sink, lines));

    // Gives back the "bench" references taken when the machines and jobs were made.
    for (QueryMachine* m : machines) m->rel_ref("bench");
    for (Job* j : jobs) j->rel_ref("bench");
    std::fclose(sink);
    return 0;
}
