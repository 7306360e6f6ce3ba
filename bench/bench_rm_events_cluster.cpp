// The resource manager's events on a real one-machine cluster started through Brev_master (the
// same cluster as bench_road: the master starts the resource manager, the central manager, the
// scheduler daemon and the execution daemon; trivial jobs are submitted by the real bvsubmit
// as an unprivileged user). In one run, on one cluster, the same number of jobs goes through
// twice: first with no registered process, then with 10 listeners registered at the resource
// manager (202, each a loopback listener that decodes, records and answers every event it is
// sent). Printed side by side: jobs per second from the first submission to the last
// "->Completed(new)" line and the CPU per job of the master and everything below it, without
// and with the listeners, their ratio (the aim: no job more than 10% slower with them), the
// same by daemon, and the events delivered per second to the listeners: all they were sent
// from the start of the second pass until each had been told of the removal of its every job
// (the machine updates of each polling interval among them).
//
//   bench_rm_events_cluster [jobs]     (default 1000 a pass; needs root)
//   BENCH_MAX_STARTERS (default 16), BENCH_SUBMITTERS (default 8), BREV_BIN_DIR, BENCH_DIR:
//   as for bench_road.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <dirent.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench/ProcStat.h"
#include "config/CmdParms.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/TestUsers.h"
#include "wire/BvStream.h"
#include "wire/RequestCredential.h"
#include "wire/ResMgrMessages.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* kUser = "brevbench";
constexpr int kListeners = 10;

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
    int scheddPort = 0, rmPort = 0;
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
        passwd* pw = brevtest::ensureUser(kUser, "/tmp") ? getpwnam(kUser) : nullptr;
        if (!pw) {
            fprintf(stderr, "bench_rm_events_cluster: cannot create the user %s\n", kUser);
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

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user+system, with the reaped children's) of a process and everything below it.
struct Proc {
    pid_t pid, ppid;
    double cpu;
    std::string name;
};

std::vector<Proc> processTable() {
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

double treeCpu(const std::vector<Proc>& all, pid_t root) {
    std::vector<pid_t> tree{root};
    double sum = 0;
    for (size_t i = 0; i < tree.size(); ++i)
        for (const Proc& p : all) {
            if (p.pid == tree[i]) sum += p.cpu;
            if (p.ppid == tree[i]) tree.push_back(p.pid);
        }
    return sum;
}

double treeCpu(pid_t root) { return treeCpu(processTable(), root); }

// The CPU seconds of each daemon the master started (with everything below it), by name.
std::vector<std::pair<std::string, double>> daemonCpu(pid_t master) {
    std::vector<Proc> all = processTable();
    std::vector<std::pair<std::string, double>> out;
    for (const Proc& p : all)
        if (p.ppid == master) out.emplace_back(p.name, treeCpu(all, p.pid));
    std::sort(out.begin(), out.end());
    return out;
}

// 202 from this machine as root: registers `id` with its listener's port; the answer, or -99.
int registerListener(int rmPort, const std::string& id, int port) {
    brev::wire::RmReply answer;
    answer.value = -99;
    CmdParms* p = new CmdParms(0);
    p->user = "root";
    p->uid = 0;
    brev::wire::RegisterSchedulerRequest request;
    request.parms = brev::wire::Held(p);
    request.registration = {id.c_str(), "node1", port, 5, 1};
    brevtest::sendTransaction("127.0.0.1", rmPort, BV_API_PROCESS, BV_RESOURCE_MGR, 202,
                              [&](BvStream& s) { return request.encode(s) != 0; },
                              [&](BvStream& s) { return answer.decode(s) != 0; });
    return answer.value;
}

struct Pass {
    int jobs = 0;
    double seconds = 0, cpu = 0;
    bool done = false;
    std::vector<std::pair<std::string, double>> daemons;  // CPU seconds of the pass by daemon
};

// Submits `jobs` trivial jobs from `submitters` threads and waits for their completions.
Pass runJobs(Bench& b, LogCount& completed, int jobs, int submitters) {
    Pass r;
    int base = completed.count();
    std::atomic<int> next{0}, refused{0};
    double cpu0 = treeCpu(b.master);
    auto daemons0 = daemonCpu(b.master);
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < submitters; ++t)
        ts.emplace_back([&] {
            while (next++ < jobs)
                if (!b.submit()) ++refused;
        });
    for (auto& t : ts) t.join();
    r.done = completed.waitFor(base + jobs - refused, 600);
    r.seconds = seconds(Clock::now() - t0);
    r.cpu = treeCpu(b.master) - cpu0;
    r.jobs = completed.count() - base;
    r.daemons = daemonCpu(b.master);
    for (auto& [name, c] : r.daemons)
        for (auto& [n0, c0] : daemons0)
            if (n0 == name) c -= c0;
    if (refused) fprintf(stderr, "bench_rm_events_cluster: %d submissions refused\n", refused.load());
    return r;
}

size_t delivered(const std::vector<std::unique_ptr<brevtest::RegisteredListener>>& ls) {
    size_t n = 0;
    for (auto& l : ls) n += l->events().size();
    return n;
}

volatile sig_atomic_t g_master = -1;
void onStop(int) {
    if (g_master > 0) kill((pid_t)g_master, SIGTERM);
    _exit(130);
}

}  // namespace

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int jobs = argc > 1 ? atoi(argv[1]) : 1000;
    if (jobs <= 0) jobs = 1000;
    int submitters = getenv("BENCH_SUBMITTERS") ? atoi(getenv("BENCH_SUBMITTERS")) : 8;
    if (geteuid() != 0) {
        fprintf(stderr, "bench_rm_events_cluster: needs root (the master runs as root, the jobs as %s)\n", kUser);
        return 2;
    }
    Bench b;
    if (!b.setUp()) return 1;
    if (!b.startCluster()) {
        fprintf(stderr, "bench_rm_events_cluster: the cluster did not come up; logs in %s/log\n", b.dir.c_str());
        b.stopCluster();
        return 1;
    }
    g_master = b.master;
    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);
    signal(SIGHUP, onStop);
    LogCount completed(b.dir + "/log/SchedLog", "->Completed(new)");
    int rc = 0;
    // A first job, not counted, until the execution daemon is known to the central manager.
    if (!b.submit() || !completed.waitFor(1, 60)) {
        fprintf(stderr, "bench_rm_events_cluster: the first job did not complete; logs in %s/log\n", b.dir.c_str());
        rc = 1;
    }

    Pass without, with;
    size_t events = 0;
    double eventSeconds = 0;
    std::vector<std::unique_ptr<brevtest::RegisteredListener>> listeners;
    if (rc == 0) without = runJobs(b, completed, jobs, submitters);
    if (rc == 0) {
        for (int i = 0; i < kListeners; ++i) {
            listeners.push_back(std::make_unique<brevtest::RegisteredListener>("127.0.0.1"));
            int a = registerListener(b.rmPort, "bench" + std::to_string(i), listeners.back()->port());
            if (a != 0) {
                fprintf(stderr, "bench_rm_events_cluster: registration %d answered %d\n", i, a);
                rc = 1;
                break;
            }
        }
        // Each registration is first sent the machine list: the pass starts once all have it.
        for (auto& l : listeners)
            if (rc == 0 && !l->waitFor(brev::wire::RmApiEvent::ALL_MACHINES, 1, 60)) {
                fprintf(stderr, "bench_rm_events_cluster: a listener was not sent the machine list\n");
                rc = 1;
            }
    }
    if (rc == 0) {
        size_t before = delivered(listeners);
        auto t0 = Clock::now();
        with = runJobs(b, completed, jobs, submitters);
        // The events of the pass still on their way are counted once they arrive: until each
        // listener has been told of the removal of every job of the pass.
        size_t removed = (size_t)with.jobs;
        auto deadline = Clock::now() + std::chrono::seconds(600);
        for (auto& l : listeners)
            while (l->events(brev::wire::RmApiEvent::DELETE_JOB).size() < removed && Clock::now() < deadline)
                usleep(20000);
        auto quiet = Clock::now();
        size_t last = delivered(listeners);
        if (quiet >= deadline) {
            fprintf(stderr, "bench_rm_events_cluster: not every removal reached the listeners within 600 s\n");
            rc = 1;
        }
        events = last - before;
        eventSeconds = seconds(quiet - t0);
    }
    if (without.jobs > 0 && with.jobs > 0) {
        double tpA = without.jobs / without.seconds, tpB = with.jobs / with.seconds;
        double cpuA = 1000 * without.cpu / without.jobs, cpuB = 1000 * with.cpu / with.jobs;
        printf("events to %d registered listeners: %zu delivered in %.2f s: %.0f events/s (%.1f a job to each "
               "listener)\n",
               kListeners, events, eventSeconds, events / eventSeconds, (double)events / with.jobs / kListeners);
        printf("throughput, submission to completion: without listeners %d jobs in %.2f s: %.1f jobs/s; with %d "
               "listeners %d jobs in %.2f s: %.1f jobs/s; ratio %.3f\n",
               without.jobs, without.seconds, tpA, kListeners, with.jobs, with.seconds, tpB, tpB / tpA);
        printf("CPU per job over all daemons: without listeners %.2f ms; with %d listeners %.2f ms; ratio %.3f\n",
               cpuA, kListeners, cpuB, cpuB / cpuA);
        printf("CPU per job by daemon, without / with listeners:");
        for (auto& [name, c] : with.daemons) {
            double a = 0;
            for (auto& [n0, c0] : without.daemons)
                if (n0 == name) a = c0;
            printf(" %s %.2f / %.2f ms;", name.c_str(), 1000 * a / without.jobs, 1000 * c / with.jobs);
        }
        printf("\n");
    }
    if (!without.done || !with.done) {
        fprintf(stderr, "bench_rm_events_cluster: not every job completed within 600 s\n");
        rc = 1;
    }
    listeners.clear();
    b.stopCluster();
    if (getenv("BREV_KEEP_BENCH_DIR") || rc != 0) {
        fprintf(stderr, "bench_rm_events_cluster: files kept in %s\n", b.dir.c_str());
    } else {
        runv({"/bin/rm", "-rf", "--one-file-system", b.dir});
    }
    return rc;
}
