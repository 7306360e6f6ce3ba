// How fast one starter starts the tasks of an MPICH step that the parallel environment asks
// for: 256 requests (167) on connections passed to the starter's socket as the execution
// daemon passes them, each answered with its ready acknowledgement, then the command and the
// task's start as the job's owner on its connection, then the final acknowledgement. The
// figure is the time from the first request to the last acknowledgement (median of 3 runs),
// beside the baseline of this run: 256 fork+exec of "/bin/sh -c true" by this process, one
// after another (the children reaped afterwards), and the ratio.
//
//   bench_starter_tasks [tasks]     (default 256; needs root and the job user)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "daemon/SingleThread.h"
#include "starter/tests/ParallelRig.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// n fork+exec of /bin/sh -c true; the time of the forks, the children reaped afterwards.
double forkExecBaseline(int n) {
    std::vector<pid_t> pids;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        pid_t p = ::fork();
        if (p == 0) {
            ::execve(argv[0], argv, environ);
            ::_exit(127);
        }
        if (p > 0) pids.push_back(p);
    }
    auto t1 = Clock::now();
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    return seconds(t0, t1);
}

// The requester's side: n conversations, one after another; the elapsed seconds, or -1.
double requester(starter_test::ParallelRig& r, int n) {
    std::vector<int> open;
    int failed = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        int fd = r.pass(167);
        if (fd < 0) {
            ++failed;
            continue;
        }
        BvStream s(new FileDesc(::dup(fd)), true);
        int ready = -1, ack = -1, io = 1;
        string cmd = "true";
        s.decode();
        bool ok = s.route(ready) && s.skiprecord();
        s.encode();
        ok = ok && s.route(cmd) && s.route(io) && s.endofrecord(TRUE);
        s.decode();
        ok = ok && s.route(ack);
        if (!ok || ready != 0 || ack != 0) ++failed;
        open.push_back(fd);
    }
    double took = seconds(t0, Clock::now());
    for (int fd : open) ::close(fd);
    return failed ? -1 : took;
}

// The requester's figure has come: the starter's loop ends.
void resultReady(void*) { SingleThread::stopDispatcher(0); }

// One run: the requests come from a process of their own, so that the starter's process is
// single-threaded as a starter is; the time from the first request to the last
// acknowledgement, < 0 on a failure.
double starterRun(int n) {
    starter_test::ParallelRig r(true, n);
    if (!r.ready()) return -1;
    int report[2];
    if (::pipe(report) != 0) return -1;
    pid_t client = ::fork();
    if (client == 0) {
        ::close(report[0]);
        double t = requester(r, n);
        ssize_t w = ::write(report[1], &t, sizeof t);
        ::_exit(w == (ssize_t)sizeof t ? 0 : 1);
    }
    ::close(report[1]);
    int fd = report[0];
    SingleThread::register_fd(fd, resultReady, nullptr);
    int guard = SingleThread::setTimer(120000, [] { SingleThread::stopDispatcher(1); });
    SingleThread::dispatcher();
    SingleThread::cancelTimer(guard);
    SingleThread::unregister_fd(fd);
    double took = -1;
    if (::read(fd, &took, sizeof took) != (ssize_t)sizeof took) took = -1;
    ::close(fd);
    ::waitpid(client, nullptr, 0);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 256;
    if (::geteuid() != 0) {
        std::printf("bench_starter_tasks: needs root (the tasks run as the job user).\n");
        return 0;
    }
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
        double t = starterRun(n);
        if (t < 0) {
            std::printf("bench_starter_tasks: a run failed (no job user, or a request was refused).\n");
            return 1;
        }
        runs.push_back(t);
    }
    std::sort(runs.begin(), runs.end());
    double figure = runs[1];
    double base = forkExecBaseline(n);
    std::printf("starter task starts over 167: %d tasks, first request to last acknowledgement %.3f s "
                "(median of 3; %.0f tasks/s; goal under 1 s)\n",
                n, figure, n / figure);
    std::printf("baseline fork+exec of /bin/sh -c true, same run: %d in %.3f s (%.0f/s)\n", n, base, n / base);
    std::printf("ratio: %.2f times the baseline\n", figure / base);
    return figure < 1.0 ? 0 : 1;
}
