// Figures of the road of one job on a one-machine cluster started through Brev_master (the
// master starts the resource manager, the central manager, the scheduler daemon and the
// execution daemon), with trivial jobs submitted by the real bvsubmit as an unprivileged user:
//
//   - start latency: from the start of bvsubmit to the scheduler daemon's "->Running(new)"
//     line for the job's step, one job at a time on an idle cluster (median of 20);
//   - throughput: 1,000 jobs from the first submission to the last "->Completed(new)" line,
//     in jobs per second (and, apart, how fast the submissions alone were accepted), beside the
//     raw fdatasync rate of the cluster's directory (each state change of a step is synced);
//   - CPU per job over all daemons: the user and system time of the master and everything
//     below it (daemons, starters, the jobs; from /proc, with the time of children they have
//     reaped) during the throughput run, divided by the jobs, beside the CPU that one job's
//     executable costs when it is started with fork+exec and reaped alone;
//   - beside it, the starter start baseline: how fast a process of the execution daemon's size
//     starts /bin/true with fork()+exec and with posix_spawn, and the jobs/s as a share of it;
//   - the floor under the CPU per job: the programs every job starts, each run alone (the job
//     through the owner's shell, the mail program fed one mail, the starts of the starter and
//     bvcheckpriv), and what the cluster spends per job beyond them.
//
//   bench_road [latency-jobs] [throughput-jobs]     (defaults 20 and 1000; needs root)
//   BENCH_MAX_STARTERS (default 16)   steps the execution daemon runs at once
//   BENCH_SUBMITTERS   (default 8)    bvsubmit processes running side by side
//   BREV_BIN_DIR       the programs (default: ../bin beside this program)
//   BENCH_NOTIFICATION the jobs' notification setting (default: the system's, mail at completion)
//   BENCH_DEBUG        when set, the daemons log their transactions (slower; for finding the bound)
//   BENCH_DIR          where the cluster's directory is made (default /tmp; /dev/shm shows
//                      what the job queue's synchronous writes cost). On ext4 without a
//                      journal, creating a file passes over the inodes freed in the minutes
//                      before (those of earlier runs too): runs there cost more the more was
//                      removed lately.
//
// What bounds them. The central manager matches a step when its job arrives and whenever a
// step ends, not only at NEGOTIATOR_INTERVAL (1 s here, a fallback); so the start latency is
// the chain bvsubmit -> scheduler daemon (job files written, the job queue synced) -> central
// manager (match) -> scheduler daemon (start order) -> execution daemon -> starter (the
// executable fetched from the scheduler daemon, bvcheckpriv run, the task forked) -> Running
// reported back, each hop a fresh TCP connection; no poll interval is on that path.
// POLLING_FREQUENCY (1 s) only paces the execution daemon's machine reports; bvsubmit itself
// (a process per job, the configuration read each time) bounds the submission rate.
//
// The status reports of the execution daemon once bounded the throughput: they reached the
// scheduler daemon one after another on one connection, each state change written and synced
// before the next report was read. A report still waits for its answer on its connection, but
// the reports of different steps now travel side by side on four connections (a step's reports
// keep one), each kept open a second after its last report so that a busy machine's reports
// share a few connections; the scheduler daemon's threads for them share the job queue's syncs.
// Sixteen lanes instead of four, or 48 starters instead of 16, change nothing now: the bound
// is CPU, and the machine it runs on is shared.
//
// Measured (December 2026, 15 cores shared with other builds and tests, load 9 to 25, on
// tmpfs): 145 to 240 jobs/s (30 to 57 at load 28 to 37 before the changes below), start latency
// median 0.025 s, CPU per job over all daemons 34 to 43 ms (42 to 50 before), of which the
// scheduler daemon about 8 ms and the execution daemon with its starters, their bvcheckpriv and
// the jobs about 25 to 30 ms (30 to 38 before). Taken out of the execution daemon's share: a
// walk of every process's /proc entry at each starter's end, a reading of the processor topology
// in /sys at each machine report (now once per polling interval), a connection per report, and
// the relocation of the shared C++ runtime at each starter's start. What was left then was mostly
// the starter's own start: the dynamic loading of the TI-RPC, Kerberos and crypto libraries.
//
// The starter, bvcheckpriv and bvsubmit, each started once per job, now carry those libraries
// from their archives (bvcheckpriv is one static program): a starter's start alone went from
// 3.8 to 2.4 ms of CPU, bvcheckpriv's from 2.8 to 0.9, bvsubmit's from 5.1 to 1.6 (/bin/true
// 1.4 ms on the same machine). Taken side by side with the shared-library programs in the same
// minutes (load 10 to 15): CPU per job over all daemons 33 to 34 ms against 38 to 40 (the
// execution daemon's share 22 to 23 ms against 27 to 29), start latency median 0.023 to 0.024 s
// against 0.026 to 0.032 s; at load 5 to 7, 27.5 to 29 ms. Throughput (130 to 255 jobs/s, as
// the load goes) is now bound by each step's path: with 16 starters a step holds its place from
// the match until the central manager hears of its end (about 65 ms, of which 10 to 20 ms are
// its status reports waiting for the scheduler daemon); 48 starters move the wait into the
// report lanes, 16 lanes into CPU contention. Of the CPU per job, the job itself (the user's
// shell and the script) takes about 4.5 ms and the completion mail (the mail program and cat)
// about 4 ms.
//
// Per job the execution side now makes 4 execs (the starter, bvcheckpriv, the owner's shell and
// the job), 7.4 clones (the daemon's spawn of the starter and 3.4 threads, among them the
// starter's waiter; the starter's two forks and one thread of its own), about 150 opens and
// 11.4 connects (strace -f of the execution daemon during a run of 200 jobs). Of the opens,
// about 40 come from the C library's group list of the step's owner in the starter (with
// "group: files systemd" the name service's systemd module is loaded and searched in every
// starter: 0.6 to 0.9 ms of CPU in a small program of its own), and about 20 on each side from
// the step's status file, whose records the daemon and the starter each append with an open of
// their own; of the connects, 5 are the starter's messages to the daemon, each on a connection
// of its own, and 4 the C library's attempts to reach a name-service cache that is not there.
// bvcheckpriv is one static program (0.8 to 0.55 ms of CPU per run against /bin/true's 0.7 to
// 0.8), and the daemon keeps the starter log open between the merges of ending starters.
// Prestarted starters save no exec: each runs one step and ends; they only take the start off
// the step's path (about a third of the steps found one waiting, with the default pool of one).
//
// The managers' share (December 2026, load 24 to 40, tmpfs): the scheduler daemon 5.2 to 6.8 ms
// per job, the central manager and the resource manager 0.5 to 0.9 ms each. A third of the
// scheduler daemon's figure is the completion mail it starts (the mail program and cat). Of its
// own threads' time, the job's arrival takes about 30% (the job's files received and named, the
// job queue's record stored and the spooled copy dropped, the credential decoded), the outbound
// batches 20% (the job to the central manager, each job event to the resource manager, the
// status to the hierarchy), the status reports 11%, the log 3% (a size check of the log file at
// each line), the daemon-wide thread control 3 to 4%; per job it makes about 7 accepts and 7
// connects, 4 new threads, 4.6 fdatasyncs, 12 links, 50 opens and 100 writes. Its own code is
// below 1% in any one function: the cost is the connections, the threads and the files of each
// hop. In the central manager the idle list was walked at each step's end (8% of its time) until
// the list kept an index of its steps; the resource manager's time is its job events (a B-tree
// search whose comparisons format each job's name) and a thread per connection.
//
// Where the CPU per job goes now (December 2026, tmpfs, load 10 to 45; shares of the samples of
// `perf record` over the whole cluster): the starter about 36%, the execution daemon 18%, the scheduler daemon 15%, the job
// (the owner's shell and the script) 10%, the completion mail (the mail program and cat) 10%,
// the resource manager 5%, bvcheckpriv 3%, the central manager 3%. Six programs are started
// for every job (the starter, bvcheckpriv, the shell, the script, the mail program, cat), and
// on this machine a start of /bin/true alone costs 0.7 to 1.8 ms as the load goes: six such
// starts are a quarter to a half of the figure before any of them does any work. Of the starter's own time,
// about a tenth each goes to its two forks (bvcheckpriv and the task), to the owner's group list
// (with "group: files systemd" the C library loads the systemd module and its libraries in every
// starter, about 0.8 ms; a machine without that module in its group line pays nothing), to its
// five messages to the execution daemon, and to its configuration; its start, with the C
// library loaded and no relocations of its own since it is linked at a fixed address, costs
// 0.1 to 0.4 ms more than /bin/true (0.5 to 0.9 ms more while it was position-independent).
// The execution daemon evaluated and reported its machine about 4.3 times per job (each step's
// start and end ask for a report at once), each with the listing of its starter table in its
// log. A report asked for while a report to each manager is still on its way now waits for
// one of them, so the requests of that time make one report: 0.84 reports per job. The
// daemon's own CPU per job went from 3.7-3.8 ms to 3.0-3.2 (the resource manager's from 1.0 to
// 0.85), over all processes from 19.5-20.3 ms to 17.9-19.2 (alternating runs, load 9 to 12).
// Without mail (BENCH_NOTIFICATION=never) the scheduler daemon's share falls from about 5 to
// about 2.8 ms per job.
//
// The machine reports forced by each step's start and end (December 2026, tmpfs, load 1 to 3):
// at about 700 jobs/s the execution daemon still evaluated its machine and reported it to both
// managers 1.9 times per job, since a report's round trip is shorter than the time between
// two requests; the evaluations, the reports and the managers' handling of them cost about
// 1 ms per job. A forced report now comes no sooner than 10 ms after the last one began:
// 0.18 reports per job, CPU per job over all daemons from 12.8-13.4 ms to 11.9-12.0 and
// 650-685 jobs/s to 730-740 (alternating runs of 2,000 jobs).
//
// The starter's messages to the execution daemon (December 2026, tmpfs, load 2 to 4): its
// five messages of a step (the starter's availability or the job asked for, three states and
// the end of its tasks) each took a Unix connection of their own, accepted and served by the
// daemon apart. They now share one connection while they come within a second of each other
// (one connection per step in a round of 200 jobs): the execution daemon with its starters from
// 8.2-8.7 ms per job to 7.6-7.9, over all processes from 12.6-13.4 ms to 11.8-12.4
// (alternating runs of 2,000 jobs).
//
// On a virtual machine (December 2026, 15 processors, quiet): the processor-identification
// instruction is served by the host, 6.2 to 6.6 us each, and the C library runs about forty of
// them at every program's start to learn the cache sizes. A program that does nothing costs
// 0.48 ms of CPU there without the C library, 0.74 ms linked with it statically and 1.0 to
// 1.1 ms linked with it as a shared library; in the starter those instructions and the
// crypto library's own at its start are about a seventh of its samples. The floor there is
// 5.3 to 8.3 ms per job, the CPU per job over all processes 15.5 to 16.9 ms on tmpfs (494 to
// 534 jobs/s). On `/tmp` there the file system's search for a free inode passes over the
// inodes freed in the last seconds, reading each one's deletion time (it does so only without
// a journal): about a quarter of the busy time at 280 jobs/s, and each round after another costs
// more (387, 331, 309 jobs/s in three rounds in a row). Each job creates about six files
// there (the step's directory and status file, the starter's log and its socket for its
// children, the staged executable, the job's spool file).
//
// The owner's group list (December 2026, tmpfs, quiet): the execution daemon, which has the
// name service's modules loaded already, now reads the step owner's groups as it starts the
// step's starter and hands them over in the starter's environment; a starter started for its
// step loads no module (a prestarted one still reads them itself). CPU per job over all
// processes in five runs of 3,000 jobs: 11.4-12.1 ms before, 10.8-11.2 after; in rounds of
// 2,000 jobs after, 10.6-11.0 ms at 784-815 jobs/s (9.6-9.8 ms without mail).
//
// The scheduler daemon's own share (January 2027, tmpfs, load 7 to 25): 1.9 to 2.1 ms per job
// without mail, in a profile spread thin over its hops: the job's arrival about a fifth (its
// files named in the spool, the job queue's records), the status reports a sixth, the outbound
// queues a fifth (the start order, the job to the central manager, five events to the resource
// manager, the removal of the step's files), each accepted connection's credential, stream
// buffers and close about a tenth; no thread is started per job, idle it costs nothing
// measurable. With mail its figure (3.2 to 3.4 ms) counted only the mails sent by the run's
// end: one mail program runs at a time, about 80 a second under that load against 200 to 800
// jobs, so the mails of most jobs were still waiting when the last job completed (at the end
// of a run of 2,000 jobs about half were sent); what a job's mail costs (2.1 to 2.3 ms) was
// only partly in the figure. The figures are now taken once every mail of the run was taken
// by the mail program: on a quiet machine 11.3 ms per job over all processes (the scheduler
// daemon 4.0) where the same binaries showed about 10.5 before.
// A transaction's record larger than its queue's 4 KiB buffer (a start order or a job to
// the central manager, each carrying the job, and records the execution daemon sends) went to
// the socket one fragment per write, each a trip through the receiver's network stack. The queues now write
// a record's fragments together (the same bytes): over all processes 9.43-9.79 ms per job
// before, 9.15-9.17 after without mail (the execution daemon 6.82-7.05 against 6.56-6.58, the
// scheduler daemon 2.08-2.15 against 2.05-2.06), with mail 10.70-10.97 against 10.43-10.64,
// alternating runs of 2,000 jobs.
//
// The starter's own CPU per step (January 2027, tmpfs, load 3 to 8; the process's CPU clock
// and its page faults read at points of its life in 600 to 1,000 steps, medians): 2.8 ms from
// its exec to its _exit, and about 0.13 ms for the exit itself (the address space's teardown,
// taken from the scheduler statistics of a starter's -v run held unreaped). Of the 2.8 ms: the
// exec, the dynamic loader and the C library's start 0.57 ms (a trivial C program reaches its
// main at 0.50 ms on the same machine); the static constructors (the type and field
// names, the context allocators, the command tables) 0.14 ms; the configuration from its
// segment 0.27 ms, of which the first look-up in the password database (the administrator's)
// 0.09 ms; the administrator's group, the log and the sockets 0.13 ms; the step asked for and
// decoded 0.26 ms; the owner's checks 0.1 ms (0.6 ms in a prestarted starter, which loads the
// name service's systemd module for the owner's groups); the executable fetched from the
// scheduler daemon 0.29 ms; the starts of bvcheckpriv and of the task 0.3 ms on the starter's
// side (both are cloned sharing its memory: no copy of it, and no teardown in the child); the
// state changes, the reports and the end about 0.5 ms. A starter takes 150 to 170 page faults
// (about 200 with the systemd module), of which 98 are those of a start alone (-v): about 60
// before its first constructor and 30 in the constructors; what its work adds is mostly the
// heap's first touch of each page (30 to 40 pages). A system-wide profile on this machine has
// no hardware counters (a timer takes the samples, and they land where interrupts are enabled
// again), so page faults and exit_group there look larger than their counts make them.
// The repeated calls cost 5 to 25 us each: the four failed opens of the message catalogue
// are one catopen (the C library tries four paths in the C locale); Brev.cfg is read once and
// opened again to check that the configuration segment is not older than it; the password
// and group files are read for the administrator's entry and group and for the owner's
// entry, primary group name and the check of that group; each child started with a planned
// start asks for and resets the signal handlers (64 calls) before its exec. Making the name
// tables with room for the model's names (0.14 ms to 0.12 ms for the constructors) changed
// nothing in the figures (11.19-11.54 ms per job before, 11.33-11.41 after, alternating
// runs of 2,000 jobs), and was left out.
#include <fcntl.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench/ProcStat.h"
#include "wire/RequestCredential.h"
#include "tests/support/Munged.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TestUsers.h"

extern char** environ;

#include "bench/RoadCluster.h"

namespace {

using namespace roadbench;

// CPU seconds per run of a command started with fork+exec, fed `input` on its standard input
// and reaped with wait4, alone (its output thrown away).
double runCpu(const std::vector<std::string>& argv, const std::string& input, int runs) {
    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    double sum = 0;
    for (int i = 0; i < runs; ++i) {
        int in[2];
        if (pipe(in) != 0) return -1;
        pid_t p = fork();
        if (p == 0) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            int fd = ::open("/dev/null", O_WRONLY);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execv(av[0], av.data());
            _exit(127);
        }
        close(in[0]);
        if (!input.empty()) (void)!write(in[1], input.data(), input.size());
        close(in[1]);
        int st = 0;
        rusage ru{};
        if (p < 0 || wait4(p, &st, 0, &ru) != p) return -1;
        sum += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return sum / runs;
}

// CPU milliseconds per start of a program that prints its version and ends (`program -v`):
// what a process started for every job costs before it does any work (the loading of the
// program and the C library, the relocations, the static set-up), beside /bin/true.
double versionStartMs(const std::string& program, int runs) { return 1000 * runCpu({program, "-v"}, "", runs); }

// Synced appends per second in a directory (what the job queue's journal costs at best).
double fdatasyncRate(const std::string& dir, int n) {
    std::string path = dir + "/sync-probe";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    char rec[128] = {0};
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        if (write(fd, rec, sizeof rec) != (ssize_t)sizeof rec || fdatasync(fd) != 0) break;
    double s = seconds(Clock::now() - t0);
    ::close(fd);
    unlink(path.c_str());
    return n / s;
}

// ---- the baseline of the starter starts -------------------------------------------------------
// The execution daemon starts a starter for every job. Beside the jobs/s figure: how fast a
// process of the execution daemon's size (its resident memory and threads, read at the end of
// the run) starts /bin/true and waits for it, with fork()+exec and with posix_spawn (what the
// daemon does), measured in the same run in a child made for it.

// The execution daemon of the run: the master's child named Brev_startd; its resident
// kilobytes and threads.
bool startdSize(pid_t master, long& rssKb, int& threads) {
    DIR* d = opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        std::ifstream st(std::string("/proc/") + e->d_name + "/status");
        std::string line, name;
        long ppid = -1, rss = 0, thr = 0;
        while (std::getline(st, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.rfind("PPid:", 0) == 0) ppid = atol(line.c_str() + 5);
            else if (line.rfind("VmRSS:", 0) == 0) rss = atol(line.c_str() + 6);
            else if (line.rfind("Threads:", 0) == 0) thr = atol(line.c_str() + 8);
        }
        if (name == "Brev_startd" && ppid == master) {
            rssKb = rss;
            threads = (int)thr;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Starts and waits for /bin/true `n` times, forked or spawned; starts per second.
double startRate(int n, bool spawn) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        pid_t p = -1;
        if (spawn) {
            if (posix_spawn(&p, argv[0], nullptr, nullptr, argv, environ) != 0) return 0;
        } else if ((p = fork()) == 0) {
            execve(argv[0], argv, environ);
            _exit(127);
        }
        if (p < 0) return 0;
        waitpid(p, nullptr, 0);
    }
    return n / seconds(Clock::now() - t0);
}

void printStartBaseline(pid_t master, double jobsPerSecond) {
    long rssKb = 0;
    int threads = 0;
    if (!startdSize(master, rssKb, threads)) {
        printf("starter start baseline: the execution daemon was not found\n");
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t c = fork();
    if (c == 0) {
        close(fds[0]);
        // The daemon's size: its resident memory touched, its threads waiting.
        std::vector<char> mem((size_t)rssKb * 1024);
        for (size_t i = 0; i < mem.size(); i += 4096) mem[i] = 1;
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        for (int i = 1; i < threads; ++i)
            ts.emplace_back([&] {
                while (!stop) usleep(10000);
            });
        double r[2] = {startRate(500, false), startRate(500, true)};
        stop = true;
        for (auto& t : ts) t.join();
        (void)!write(fds[1], r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    double r[2] = {0, 0};
    bool got = read(fds[0], r, sizeof r) == (ssize_t)sizeof r;
    close(fds[0]);
    waitpid(c, nullptr, 0);
    if (!got || r[0] <= 0) return;
    printf("starter start baseline, from a process of the execution daemon's size (%ld MB, %d threads): "
           "fork+exec of /bin/true %.0f/s, posix_spawn %.0f/s (%.2fx); jobs/s is %.3f of the fork+exec rate\n",
           rssKb / 1024, threads, r[0], r[1], r[1] / r[0], jobsPerSecond / r[0]);
}


}  // namespace

int main(int argc, char** argv) {
    // The daemons and the commands prove their senders through a credential service of the run.
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int latencyJobs = argc > 1 ? atoi(argv[1]) : 20;
    int throughputJobs = argc > 2 ? atoi(argv[2]) : 1000;
    int submitters = getenv("BENCH_SUBMITTERS") ? atoi(getenv("BENCH_SUBMITTERS")) : 8;
    if (geteuid() != 0) {
        fprintf(stderr, "bench_road: needs root (the master runs as root, the jobs as the user %s)\n", kUser);
        return 2;
    }
    Bench b;
    if (!b.setUp()) return 1;
    int rc = 0;
    if (!b.startCluster()) {
        fprintf(stderr, "bench_road: the cluster did not come up; logs in %s/log\n", b.dir.c_str());
        b.stopCluster();
        return 1;
    }
    stopWithProcess(b.master);
    LogCount running(b.dir + "/log/SchedLog", "->Running(new)");
    LogCount completed(b.dir + "/log/SchedLog", "->Completed(new)");

    // A first job, not counted, until the execution daemon is known to the central manager.
    if (!b.submit() || !completed.waitFor(1, 60)) {
        fprintf(stderr, "bench_road: the first job did not complete; logs in %s/log\n", b.dir.c_str());
        rc = 1;
    }

    std::vector<double> lat;
    for (int i = 0; rc == 0 && i < latencyJobs; ++i) {
        int r = running.count(), c = completed.count();
        auto t0 = Clock::now();
        if (!b.submit() || !running.waitFor(r + 1, 30)) {
            fprintf(stderr, "bench_road: job %d of the latency run did not start\n", i + 1);
            rc = 1;
            break;
        }
        lat.push_back(seconds(Clock::now() - t0));
        if (!completed.waitFor(c + 1, 30)) {
            fprintf(stderr, "bench_road: job %d of the latency run did not complete\n", i + 1);
            rc = 1;
        }
    }
    if (!lat.empty()) {
        std::vector<double> s = lat;
        std::sort(s.begin(), s.end());
        printf("start latency, bvsubmit to Running (%zu jobs): median %.3f s, min %.3f s, max %.3f s\n", s.size(),
               s[s.size() / 2], s.front(), s.back());
    }

    if (rc == 0 && throughputJobs > 0) {
        int base = completed.count();
        // The completion mail is sent by the scheduler daemon's mail thread, after the job's
        // completion: the CPU figure waits for the run's mails, or it would count only those
        // sent by the last completion.
        const char* notify = getenv("BENCH_NOTIFICATION");
        const bool mails = !notify || strcmp(notify, "never") != 0;
        LogCount mailed(b.dir + "/mails", "mail");
        const int mailBase = mailed.count();
        std::atomic<int> next{0}, refused{0};
        double cpu0 = treeCpu(b.master);
        auto daemons0 = daemonCpu(b.master);
        auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < submitters; ++t)
            ts.emplace_back([&] {
                while (next++ < throughputJobs)
                    if (!b.submit()) ++refused;
            });
        for (auto& t : ts) t.join();
        double submitted = seconds(Clock::now() - t0);
        int want = base + throughputJobs - refused;
        bool done = completed.waitFor(want, 600);
        double all = seconds(Clock::now() - t0);
        const int mailedByEnd = mailed.count() - mailBase;
        bool mailsDone = !mails || mailed.waitFor(mailBase + (completed.count() - base), 600);
        double cpu = treeCpu(b.master) - cpu0;
        auto daemons = daemonCpu(b.master);
        int n = completed.count() - base;
        printf("submission alone: %d jobs in %.2f s (%.1f jobs/s, %d submitters)%s\n", throughputJobs, submitted,
               throughputJobs / submitted, submitters,
               refused ? (" - " + std::to_string(refused.load()) + " refused").c_str() : "");
        double syncs = fdatasyncRate(b.dir + "/spool", 500);
        printf("throughput, submission to completion: %d jobs in %.2f s: %.1f jobs/s; baseline: fdatasync in the "
               "spool directory %.0f/s (%.1f syncs per job at that rate)\n",
               n, all, n / all, syncs, n ? syncs * all / n : 0.0);
        if (mails)
            printf("completion mails: %d of %d sent by the last completion, %s\n", mailedByEnd, n,
                   mailsDone ? "the rest before the CPU figures below were taken"
                             : "and not all of the rest within 600 s: the CPU figures below lack some");
        double job = runCpu({b.dir + "/jobs/true.sh"}, "", 200);
        if (n > 0)
            printf("CPU per job over all daemons: %.2f ms; baseline: the job's executable alone (fork+exec, "
                   "wait4) %.2f ms; ratio %.1f\n",
                   1000 * cpu / n, 1000 * job, job > 0 ? cpu / n / job : 0.0);
        if (n > 0) {
            // Where it goes: each daemon with what it started (the execution daemon's starters
            // and their jobs count as its own); the rest is the master's own.
            printf("CPU per job by daemon:");
            double rest = cpu;
            for (auto& [name, c] : daemons) {
                double used = c;
                for (auto& [n0, c0] : daemons0)
                    if (n0 == name) used -= c0;
                rest -= used;
                printf(" %s %.2f ms;", name.c_str(), 1000 * used / n);
            }
            printf(" the master %.2f ms\n", 1000 * rest / n);
        }
        printStartBaseline(b.master, n / all);
        double starterMs = versionStartMs(b.bin + "/Brev_starter", 200);
        double checkprivMs = versionStartMs(b.bin + "/bvcheckpriv", 200);
        printf("start alone of the programs started for every step (fork+exec of `-v`, wait4, CPU per start): "
               "Brev_starter %.2f ms, bvcheckpriv %.2f ms; baseline: /bin/true %.2f ms\n",
               starterMs, checkprivMs, versionStartMs("/bin/true", 200));
        // What the CPU per job cannot go below while each job starts these programs: the job as
        // the starter starts it (the owner's shell given the script), the completion mail as the
        // scheduler daemon sends it (the mail program fed one mail; none with notification
        // "never"), and the starts of the starter and bvcheckpriv, each measured alone.
        double shellJobMs = 1000 * runCpu({"/bin/sh", "-c", b.dir + "/jobs/true.sh"}, "", 200);
        double mailMs = mails ? 1000 * runCpu({b.dir + "/mail.sh", "-oi", "--", kUser},
                                              "To: brevbench\nSubject: job completed\n\nThe job completed.\n", 200)
                              : 0;
        double floorMs = shellJobMs + mailMs + starterMs + checkprivMs;
        if (n > 0)
            printf("floor of the programs started for every job, each alone: the job through the owner's shell "
                   "%.2f ms, the mail program fed one mail %.2f ms, the starts of Brev_starter and bvcheckpriv "
                   "%.2f ms; together %.2f ms; the cluster's work beyond them %.2f ms per job\n",
                   shellJobMs, mailMs, starterMs + checkprivMs, floorMs, 1000 * cpu / n - floorMs);
        if (!done) {
            fprintf(stderr, "bench_road: only %d of %d jobs completed within 600 s\n", n, throughputJobs);
            rc = 1;
        }
    }
    b.stopCluster();
    if (getenv("BREV_KEEP_BENCH_DIR") || rc != 0) {
        fprintf(stderr, "bench_road: files kept in %s\n", b.dir.c_str());
    } else {
        runv({"/bin/rm", "-rf", "--one-file-system", b.dir});
    }
    return rc;
}
