// Figures of the road of one job on a one-machine cluster started through Brev_master (the
// master starts the resource manager, the central manager, the scheduler daemon and the
// execution daemon), with trivial jobs submitted by the real bvsubmit as an unprivileged user:
//
//   - start latency: from the start of bvsubmit to the scheduler daemon's "->Running(new)"
//     line for the job's step, one job at a time on an idle cluster (median of 20);
//   - throughput: 1,000 jobs from the first submission to the last "->Completed(new)" line,
//     in jobs per second (and, apart, how fast the submissions alone were accepted).
//
//   bench_road [latency-jobs] [throughput-jobs]     (defaults 20 and 1000; needs root)
//   BENCH_MAX_STARTERS (default 16)   steps the execution daemon runs at once
//   BENCH_SUBMITTERS   (default 8)    bvsubmit processes running side by side
//   BREV_BIN_DIR       the programs (default: ../bin beside this program)
//   BENCH_NOTIFICATION the jobs' notification setting (default: the system's, mail at completion)
//   BENCH_DEBUG        when set, the daemons log their transactions (slower; for finding the bound)
//   BENCH_DIR          where the cluster's directory is made (default /tmp; /dev/shm shows
//                      what the job queue's synchronous writes cost)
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
// The throughput is bounded by the status reports of the execution daemon: they reach the
// scheduler daemon one after another on one connection, and each state change they make
// (Starting, Running, Completed, then the job's removal) is written to the job queue and synced
// to disk before the next report on that connection is read. The starters are not the bound:
// 4, 16 or 48 of them give the same figure.
//
// Measured (December 2026, 15 cores, shared with other work): median start latency about
// 0.02 s; submissions about 300 to 700 jobs/s; throughput to completion about 110 to 150 jobs/s
// with the directories on disk, about 155 jobs/s on tmpfs (BENCH_DIR=/dev/shm). The scheduler
// daemon's status connection then spends most of its time in the job queue's synced writes
// and waiting for the group commit of other threads' writes.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "wire/RequestCredential.h"
#include "tests/support/Munged.h"
#include "tests/support/FakePeer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* kUser = "brevbench";

std::string binDir() {
    if (const char* b = getenv("BREV_BIN_DIR")) return b;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string self = buf;
    return self.substr(0, self.rfind('/')) + "/../bin";
}

// Runs a program and waits for it. Everything the child needs is made before the fork: the
// submitters run it from several threads at once.
int runv(const std::vector<std::string>& argv, const std::string& out = "/dev/null", const passwd* as = nullptr,
         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (auto& [k, v] : env) replaced |= kv.rfind(k + "=", 0) == 0;
        if (!replaced) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    uid_t uid = as ? as->pw_uid : 0;
    gid_t gid = as ? as->pw_gid : 0;
    pid_t p = fork();
    if (p < 0) return -1;
    if (p == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        if (as && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Counts lines of a growing log that hold a text, reading only what was added.
class LogCount {
public:
    LogCount(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
    int count() {
        std::ifstream in(path_);
        if (!in) return n_;
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line not yet ended is read again next time
            offset_ += (std::streamoff)line.size() + 1;
            if (line.find(text_) != std::string::npos) ++n_;
        }
        return n_;
    }
    // Waits until the count reaches n; false when `seconds` ran out.
    bool waitFor(int n, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (count() < n) {
            if (Clock::now() > end) return false;
            usleep(1000);
        }
        return true;
    }

private:
    std::string path_, text_;
    std::streamoff offset_ = 0;
    int n_ = 0;
};

struct Bench {
    std::string dir, bin, cfg;
    passwd user{};
    std::string userName;
    pid_t master = -1;
    std::atomic<int> jobSeq{0};

    bool setUp() {
        bin = binDir();
        std::string tmpl = std::string(getenv("BENCH_DIR") ? getenv("BENCH_DIR") : "/tmp") + "/brevbench.XXXXXX";
        if (!mkdtemp(tmpl.data())) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        for (const char* s : {"log", "spool", "execute", "comm", "jobs"}) mkdir((dir + "/" + s).c_str(), 0755);
        chmod((dir + "/execute").c_str(), 01777);
        chmod((dir + "/comm").c_str(), 01777);
        if (!getpwnam(kUser)) runv({"/usr/sbin/useradd", "-M", "-s", "/bin/sh", "-d", "/tmp", kUser});
        passwd* pw = getpwnam(kUser);
        if (!pw) {
            fprintf(stderr, "bench_road: cannot create the user %s\n", kUser);
            return false;
        }
        user = *pw;
        userName = pw->pw_name;
        user.pw_name = userName.data();
        chown((dir + "/jobs").c_str(), user.pw_uid, user.pw_gid);
        {
            std::ofstream s(dir + "/jobs/true.sh");
            s << "#!/bin/sh\nexit 0\n";
        }
        chmod((dir + "/jobs/true.sh").c_str(), 0755);
        {
            std::ofstream m(dir + "/mail.sh");
            m << "#!/bin/sh\ncat > /dev/null\n";
        }
        chmod((dir + "/mail.sh").c_str(), 0755);
        const char* ms = getenv("BENCH_MAX_STARTERS");
        std::ofstream c(dir + "/Brev_config");
        c << "CENTRAL_MANAGER_LIST = node1\nRESOURCE_MGR_LIST = node1\nBREV_ADMIN = root\n"
          << "RELEASEDIR = " << bin << "/..\nBIN = " << bin << "\n";
        for (const char* p : {"MASTER:Brev_master", "NEGOTIATOR:Brev_negotiator", "SCHEDD:Brev_schedd",
                              "STARTD:Brev_startd", "STARTER:Brev_starter", "RESOURCE_MGR:Brev_resource_mgr"}) {
            std::string kv = p;
            c << kv.substr(0, kv.find(':')) << " = " << bin << "/" << kv.substr(kv.find(':') + 1) << "\n";
        }
        c << "LOG = " << dir << "/log\nSPOOL = " << dir << "/spool\nEXECUTE = " << dir << "/execute\n"
          << "COMM = " << dir << "/comm\nMAIL = " << dir << "/mail.sh\n";
        for (const char* l : {"MASTER_LOG:MasterLog", "NEGOTIATOR_LOG:NegotiatorLog", "SCHEDD_LOG:SchedLog",
                              "STARTD_LOG:StartLog", "STARTER_LOG:StarterLog", "RESOURCE_MGR_LOG:ResourceMgrLog"}) {
            std::string kv = l;
            c << kv.substr(0, kv.find(':')) << " = " << dir << "/log/" << kv.substr(kv.find(':') + 1) << "\n";
            // The figures are read from the logs: none may be moved aside during a run.
            c << "MAX_" << kv.substr(0, kv.find(':')) << " = 2000000000\n";
        }
        c << "NEGOTIATOR_INTERVAL = 1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nKBDD_RUNS_HERE = false\n"
          << "MAX_STARTERS = " << (ms ? ms : "16") << "\n";
        if (getenv("BENCH_DEBUG"))
            for (const char* kw : {"SCHEDD_DEBUG", "STARTD_DEBUG", "NEGOTIATOR_DEBUG", "RESD_DEBUG"})
                c << kw << " = D_ALWAYS D_FULLDEBUG D_TRANSACTION\n";
        for (const char* kw : {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "MASTER_CONFIG_PORT", "SCHEDD_STREAM_PORT",
                               "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT",
                               "NEGOTIATOR_STREAM_PORT", "RESOURCE_MGR_STREAM_PORT"})
            c << kw << " = " << brevtest::freePort() << "\n";
        c << "\n[machine node1]\nADDRESS = 127.0.0.1\n";
        c.close();
        cfg = dir + "/Brev.cfg";
        std::ofstream mf(cfg);
        mf << "BrevConfig = " << dir << "/Brev_config\nBrevDB = none\nBrevUserid = root\nBrevGroupid = root\n";
        return true;
    }

    bool startCluster() {
        master = fork();
        if (master == 0) {
            setpgid(0, 0);
            setenv("BREV_CFG", cfg.c_str(), 1);
            setenv("BREV_HOSTNAME", "node1", 1);
            int fd = ::open((dir + "/log/master.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string m = bin + "/Brev_master";
            execl(m.c_str(), "Brev_master", "-f", (char*)nullptr);
            _exit(127);
        }
        setpgid(master, master);
        LogCount sched(dir + "/log/SchedLog", "STARTING UP"), start(dir + "/log/StartLog", "STARTING UP");
        return sched.waitFor(1, 30) && start.waitFor(1, 30);
    }

    void stopCluster() {
        if (master <= 0) return;
        kill(master, SIGTERM);
        for (int i = 0; i < 600; ++i) {
            if (waitpid(master, nullptr, WNOHANG) == master) break;
            usleep(50000);
        }
        kill(-master, SIGKILL);
        kill(master, SIGKILL);
        waitpid(master, nullptr, WNOHANG);
        master = -1;
    }

    // One trivial job; true when bvsubmit accepted it.
    bool submit() {
        int n = ++jobSeq;
        std::string cmd = dir + "/jobs/j" + std::to_string(n) + ".cmd";
        {
            std::ofstream c(cmd);
            c << "executable = " << dir << "/jobs/true.sh\noutput = /dev/null\nerror = /dev/null\n"
              << "initialdir = " << dir << "/jobs\n";
            if (const char* n = getenv("BENCH_NOTIFICATION")) c << "notification = " << n << "\n";
        }
        return runv({bin + "/bvsubmit", cmd}, dir + "/log/submit.out", &user,
                    {{"BREV_CFG", cfg}, {"BREV_HOSTNAME", "node1"}}) == 0;
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A benchmark stopped from outside (a time-out, ^C) takes its cluster down with it.
volatile sig_atomic_t g_master = -1;
void onStop(int) {
    if (g_master > 0) kill((pid_t)g_master, SIGTERM);
    _exit(130);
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
    g_master = b.master;
    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);
    signal(SIGHUP, onStop);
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
        std::atomic<int> next{0}, refused{0};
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
        int n = completed.count() - base;
        printf("submission alone: %d jobs in %.2f s (%.1f jobs/s, %d submitters)%s\n", throughputJobs, submitted,
               throughputJobs / submitted, submitters,
               refused ? (" - " + std::to_string(refused.load()) + " refused").c_str() : "");
        printf("throughput, submission to completion: %d jobs in %.2f s: %.1f jobs/s\n", n, all, n / all);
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
