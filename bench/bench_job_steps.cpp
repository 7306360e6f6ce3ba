// One job of many steps against as many one-step jobs, on a one-machine cluster of the
// installed programs started through the master: the wall time and the CPU of every daemon
// (with its starters, helpers and jobs) per step. The one-step jobs, measured first in the same
// run, are the baseline: a step of a large job should cost what a job of its own costs.
//
//   bench_job_steps [steps]     (default 1000; BENCH_DIR as for bench_road)
//
// Measured (January 2027, tmpfs, quiet, 1000 steps; the baseline's wall time is mostly its
// 1000 submissions one after another): before, a step of the large job took 29.3 ms of wall
// time and 112 ms of CPU (the execution daemon 54, the resource manager 30, the scheduler
// daemon 27) against 4.9 ms and 15.2 ms for a job of its own. Each start order carried the
// whole job to the execution daemon, which kept the ordered step alone, and the resource
// manager encoded the whole job again for the queries at each change of one of its steps: a
// step cost as much more as the job had steps. Now an order carries the ordered step alone,
// and the resource manager makes a job's record again when a query asks for it after a
// change: 1.27 ms and 11.4 ms a step against 4.6 ms and 14.2 ms for the one-step jobs.
#include "bench/RoadCluster.h"

using namespace roadbench;

namespace {

struct Round {
    double wall = 0, cpu = 0;
    std::vector<std::pair<std::string, double>> perDaemon;
};

double totalCpu(const std::vector<std::pair<std::string, double>>& d) {
    double s = 0;
    for (auto& [name, cpu] : d) s += cpu;
    return s;
}

// Runs `submit` and waits until `steps` more steps completed; false when they did not in time.
bool measure(Bench& b, LogCount& completed, int steps, const std::function<bool()>& submit, Round& r) {
    auto before = daemonCpu(b.master);
    int done = completed.count();
    auto t0 = Clock::now();
    if (!submit()) return false;
    if (!completed.waitFor(done + steps, 600)) return false;
    r.wall = seconds(Clock::now() - t0);
    auto after = daemonCpu(b.master);
    for (auto& [name, cpu] : after) {
        double was = 0;
        for (auto& [n, c] : before)
            if (n == name) was = c;
        r.perDaemon.emplace_back(name, cpu - was);
    }
    r.cpu = totalCpu(r.perDaemon);
    return true;
}

bool submitJob(Bench& b, int steps) {
    int n = ++b.jobSeq;
    std::string cmd = b.dir + "/jobs/j" + std::to_string(n) + ".cmd";
    {
        std::ofstream c(cmd);
        c << "executable = " << b.dir << "/jobs/true.sh\noutput = /dev/null\nerror = /dev/null\n"
          << "initialdir = " << b.dir << "/jobs\nnotification = never\n";
        for (int i = 1; i < steps; i++) c << "step s" << i << "\n";
    }
    return runv({b.bin + "/bvsubmit", cmd}, b.dir + "/log/submit.out", &b.user,
                {{"BREV_CFG", b.cfg}, {"BREV_HOSTNAME", "node1"}}) == 0;
}

void print(const char* what, const Round& r, int steps) {
    printf("%-34s %8.2f s  %7.2f ms/step wall  %7.2f ms/step CPU  (", what, r.wall, 1000 * r.wall / steps,
           1000 * r.cpu / steps);
    for (size_t i = 0; i < r.perDaemon.size(); i++)
        printf("%s%s %.2f", i ? ", " : "", r.perDaemon[i].first.c_str(), 1000 * r.perDaemon[i].second / steps);
    printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int steps = argc > 1 ? atoi(argv[1]) : 1000;
    if (steps < 2) steps = 2;
    if (geteuid() != 0) {
        fprintf(stderr, "bench_job_steps: needs root (the master runs as root, the jobs as the user %s)\n", kUser);
        return 2;
    }
    Bench b;
    if (!b.setUp()) return 1;
    if (!b.startCluster()) {
        fprintf(stderr, "bench_job_steps: the cluster did not come up; logs in %s/log\n", b.dir.c_str());
        b.stopCluster();
        return 1;
    }
    stopWithProcess(b.master);
    LogCount completed(b.dir + "/log/SchedLog", "->Completed(new)");
    int rc = 0;
    Round alone, together;
    // A first job, not counted, until the execution daemon is known to the central manager.
    if (!submitJob(b, 1) || !completed.waitFor(1, 60)) {
        fprintf(stderr, "bench_job_steps: the first job did not complete; logs in %s/log\n", b.dir.c_str());
        rc = 1;
    }
    if (rc == 0 && !measure(b, completed, steps,
                            [&] {
                                for (int i = 0; i < steps; i++)
                                    if (!submitJob(b, 1)) return false;
                                return true;
                            },
                            alone)) {
        fprintf(stderr, "bench_job_steps: the one-step jobs did not complete; logs in %s/log\n", b.dir.c_str());
        rc = 1;
    }
    if (rc == 0 && !measure(b, completed, steps, [&] { return submitJob(b, steps); }, together)) {
        fprintf(stderr, "bench_job_steps: the job of %d steps did not complete; logs in %s/log\n", steps,
                b.dir.c_str());
        rc = 1;
    }
    if (rc == 0) {
        printf("bench_job_steps: %d steps, one machine, no mail\n", steps);
        print("baseline: one-step jobs", alone, steps);
        print("one job of all the steps", together, steps);
        printf("ratio (one job / baseline): %.2f wall, %.2f CPU\n", together.wall / alone.wall, together.cpu / alone.cpu);
    }
    b.stopCluster();
    if (rc == 0) {
        std::string rm = "rm -rf " + b.dir;
        if (system(rm.c_str()) != 0) fprintf(stderr, "bench_job_steps: cannot remove %s\n", b.dir.c_str());
    }
    return rc;
}
