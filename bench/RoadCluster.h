#pragma once
// A one-machine cluster of the installed programs for the end-to-end benchmarks: its own
// directory, configuration, user and credential service, started through the master; the
// helpers that run commands and add up the CPU of the cluster's processes.
#include <fcntl.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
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

namespace roadbench {

using Clock = std::chrono::steady_clock;

// A benchmark stopped from outside (a time-out, ^C) takes its cluster down with it.
inline volatile sig_atomic_t g_master = -1;
inline void stopClusterAndExit(int) {
    if (g_master > 0) kill((pid_t)g_master, SIGTERM);
    _exit(130);
}
inline void stopWithProcess(pid_t master) {
    g_master = master;
    signal(SIGTERM, stopClusterAndExit);
    signal(SIGINT, stopClusterAndExit);
    signal(SIGHUP, stopClusterAndExit);
}

inline const char* kUser = "brevbench";

inline std::string binDir() {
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
inline int runv(const std::vector<std::string>& argv, const std::string& out = "/dev/null", const passwd* as = nullptr,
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
    int scheddPort = 0, rmPort = 0;
    std::atomic<int> jobSeq{0};

    bool setUp() {
        // The cluster's configuration segment stays out of the machine's System V objects, as
        // in the tests: a cluster already running here keeps its own segment, and none is left
        // behind. Called before the benchmark starts any thread, so that all of them, and the
        // programs they start, share the new namespace.
        if (unshare(CLONE_NEWIPC) != 0) {
            fprintf(stderr, "bench: cannot make an IPC namespace of its own: %s\n", strerror(errno));
            return false;
        }
        bin = binDir();
        std::string tmpl = std::string(getenv("BENCH_DIR") ? getenv("BENCH_DIR") : "/tmp") + "/brevbench.XXXXXX";
        if (!mkdtemp(tmpl.data())) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        for (const char* s : {"log", "spool", "execute", "comm", "jobs"}) mkdir((dir + "/" + s).c_str(), 0755);
        chmod((dir + "/execute").c_str(), 01777);
        chmod((dir + "/comm").c_str(), 01777);
        passwd* pw = brevtest::ensureUser(kUser, "/tmp") ? getpwnam(kUser) : nullptr;
        if (!pw) {
            fprintf(stderr, "bench: cannot create the user %s\n", kUser);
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
            // Each mail taken leaves a line, so that a run can wait for the mails it caused.
            m << "#!/bin/sh\ncat > /dev/null\necho mail >> " << dir << "/mails\n";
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
        // The daemons and the commands reach the run's credential service, not the machine's.
        c << "MUNGE_SOCKET = " << brevtest::testMungeSocket() << "\n";
        c << "NEGOTIATOR_INTERVAL = 1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nKBDD_RUNS_HERE = false\n"
          << "MAX_STARTERS = " << (ms ? ms : "16") << "\n";
        if (getenv("BENCH_DEBUG"))
            for (const char* kw : {"SCHEDD_DEBUG", "STARTD_DEBUG", "NEGOTIATOR_DEBUG", "RESD_DEBUG"})
                c << kw << " = D_ALWAYS D_FULLDEBUG D_TRANSACTION\n";
        for (const char* kw : {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "MASTER_CONFIG_PORT", "SCHEDD_STREAM_PORT",
                               "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT",
                               "NEGOTIATOR_STREAM_PORT", "RESOURCE_MGR_STREAM_PORT"}) {
            int port = brevtest::freePort();
            if (std::string(kw) == "SCHEDD_STREAM_PORT") scheddPort = port;
            if (std::string(kw) == "RESOURCE_MGR_STREAM_PORT") rmPort = port;
            c << kw << " = " << port << "\n";
        }
        // The daemons and the commands reach the run's own credential service.
        c << "MUNGE_SOCKET = " << brevtest::testMungeSocket() << "\n";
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
        if (!sched.waitFor(1, 30) || !start.waitFor(1, 30)) return false;
        // The runs are measured once the scheduler daemon sends its events to the resource
        // manager: until the master has told it of the manager (a few seconds after the start
        // on a loaded machine), the jobs cost both daemons less than they do afterwards.
        LogCount resd(dir + "/log/SchedLog", "Received new resource manager");
        if (!resd.waitFor(1, 30)) return false;
        // The scheduler daemon logs its start before it listens: the first bvsubmit waits for
        // the port.
        auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)scheddPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, (sockaddr*)&a, sizeof a) == 0;
            ::close(fd);
            if (up) return true;
            usleep(10000);
        }
        return false;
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

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user+system, with the reaped children's) of a process and everything below it.
struct Proc {
    pid_t pid, ppid;
    double cpu;
    std::string name;
};

inline std::vector<Proc> processTable() {
    std::vector<Proc> all;
    DIR* d = opendir("/proc");
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        ProcStat st;
        if (!readProcStat(e->d_name, st)) continue;
        all.push_back({(pid_t)atoi(e->d_name), st.ppid, st.cpu + st.childrenCpu, st.name});
    }
    closedir(d);
    return all;
}

inline double treeCpu(const std::vector<Proc>& all, pid_t root) {
    std::vector<pid_t> tree{root};
    double sum = 0;
    for (size_t i = 0; i < tree.size(); ++i)
        for (const Proc& p : all) {
            if (p.pid == tree[i]) sum += p.cpu;
            if (p.ppid == tree[i]) tree.push_back(p.pid);
        }
    return sum;
}

inline double treeCpu(pid_t root) { return treeCpu(processTable(), root); }

// The CPU seconds of each daemon the master started (with everything below it), by name.
inline std::vector<std::pair<std::string, double>> daemonCpu(pid_t master) {
    std::vector<Proc> all = processTable();
    std::vector<std::pair<std::string, double>> out;
    for (const Proc& p : all)
        if (p.ppid == master) out.emplace_back(p.name, treeCpu(all, p.pid));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace roadbench
