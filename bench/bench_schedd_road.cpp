// Figures of the real Brev_schedd: jobs accepted per second with 8 concurrent submitters
// (GetJobid, then JobArrived with an executable and a job command file, against the durable
// job queue), beside the same run's baselines (the credential service alone; one thread
// writing and syncing a small file in the spool directory) and the writers that shared each
// sync of the daemon's job queue; the start-up time to recover a large job queue beside a raw
// scan of the same database; and the daemon's memory per recovered job (resident set after
// recovery and once settled, less the resident set of the daemon started on an empty queue).
//
//   bench_schedd_road [jobs-to-submit] [jobs-to-recover]   (defaults 4000 and 100000)
//   BENCH_SUBMITTERS   (default 8)     submitting threads
//   BENCH_DIR          where the daemon's directory is made (default /tmp; on ext4 without a
//                      journal the submissions slow down with the files removed there in the
//                      minutes before, earlier runs' too: the search for each spool file's
//                      inode passes over the inodes freed lately)
//   BENCH_SETTLE       seconds the recovered daemon settles before its memory is read (10)
//
// It starts the daemon from the build's bin directory in a temporary directory, with a small
// stand-in for the central manager and the resource manager on loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchJobs.h"
#include "bench/ProcStat.h"
#include "bench/RawSync.h"
#include "wire/RequestCredential.h"
#include "tests/support/Munged.h"
#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "daemon/TransAction.h"
#include "wire/ManagerMessages.h"

#ifndef BREV_BIN_DIR
#define BREV_BIN_DIR "."
#endif

namespace {

using Clock = std::chrono::steady_clock;

int listenOn(const char* addr, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 128) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The managers' side: every request is read and answered as the daemon expects.
void manager(int lfd) {
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
            FileDesc* f = new FileDesc(fd);
            BvStream s(f, true);
            for (bool first = true;; first = false) {
                s.decode();
                if (!first && !s.skiprecord()) break;
                if (!s.routeHeader()) break;
                int n = routeNumber(s.routeWord());
                if (n == 0) break;
                int answer = 1;
                bool reply = true;
                if (n == 7) {
                    Element* e = nullptr;
                    Element::route_decode(s, e);
                    disposeElement(e);
                    int ending = 0;
                    s.route(ending);
                } else if (n == 19) {
                    datum d{nullptr, 0};
                    s.route(d);
                    free(d.dptr);
                    answer = 0;
                    reply = routeReceiver(s.routeWord()) == 3;
                } else if (n == 22) {
                    answer = 0x10000;
                    reply = routeReceiver(s.routeWord()) == 12;
                } else {
                    reply = false;
                }
                if (reply) {
                    s.encode();
                    s.route(answer);
                    s.endofrecord(TRUE);
                }
            }
        }).detach();
    }
}

FileDesc* connectLocal(int port) {
    FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 10);
    if (f) f->setReadTimeout(30);
    return f;
}

void closeBatch(BvStream& s) {
    s.encode();
    s.setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::EndOfTransmission));
    s.routeHeader();
    s.endofrecord(TRUE);
}

bool submitOne(int port, const std::string& exe) {
    int number = -1;
    FileDesc* f = connectLocal(port);
    if (!f) return false;
    BvStream s(f, true);
    s.encode();
    s.setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::GetJobid));
    if (!s.routeHeader() || !brev::wire::JobIdRequest().encode(s) || !s.endofrecord(TRUE)) return false;
    s.decode();
    brev::wire::JobIdAnswer given;
    if (!given.decode(s) || (number = given.number) <= 0) return false;
    s.skiprecord();
    // The job follows on the same connection, as bvsubmit sends it.
    s.encode();
    s.setRouteWord(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::JobArrived));
    Job* j = benchJob(number);
    Element* e = j;
    bool ok = s.routeHeader() && s.route(e) && s.endofrecord(TRUE);
    j->rel_ref("bench");
    brev::wire::JobArrivalAnswer a1, a2;
    s.decode();
    if (!ok || !a1.decode(s) || a1.code != brev::wire::JobArrivalAnswer::Taken) return false;
    s.encode();
    for (int k = 0; k < 2; k++) {
        FileDesc* x = FileDesc::open(exe.c_str(), O_RDONLY, 0);
        NetFile nf(exe.c_str(), x, s);
        long long sent = nf.send();
        delete x;
        if (sent < 0) return false;
        if (k == 0 && (!brev::wire::CommandFileFlag{1}.encode(s) || !s.endofrecord(TRUE))) return false;
    }
    s.decode();
    s.skiprecord();
    if (!a2.decode(s)) return false;
    closeBatch(s);
    return a2.code == brev::wire::JobArrivalAnswer::Taken;
}

struct Daemon {
    pid_t pid = -1;
    void start(const std::string& dir) {
        pid = fork();
        if (pid == 0) {
            setenv("BREV_CFG", (dir + "/Brev.cfg").c_str(), 1);
            setenv("BREV_HOSTNAME", "localhost", 1);
            int fd = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string p = std::string(BREV_BIN_DIR) + "/Brev_schedd";
            execl(p.c_str(), p.c_str(), "-f", (char*)nullptr);
            _exit(127);
        }
    }
    void stop(int sig) {
        if (pid <= 0) return;
        kill(pid, sig);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

std::string readFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A figure of a process in KB from /proc/<pid>/status: "VmRSS:" (all resident), "RssAnon:"
// (its own memory), "RssFile:" (mapped files, the database's pages among them).
long residentKb(pid_t pid, const char* field = "VmRSS:") {
    std::string t = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = t.find(field);
    return at == std::string::npos ? -1 : atol(t.c_str() + at + strlen(field));
}

// The user and system time a process has used, in milliseconds.
double cpuMs(pid_t pid) {
    ProcStat st;
    return readProcStat(std::to_string(pid), st) ? st.cpu * 1000.0 : 0;
}

bool waitForText(const std::string& path, const std::string& text, int seconds, size_t from = 0) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::string t = readFile(path);
        // A log the daemon started anew (its old one grown past the limit) is read whole.
        size_t at = t.size() < from ? 0 : from;
        if (t.find(text, at) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}


// The last group-commit figures the daemon logged: "... syncs of t ms each (x writers per sync)".
std::string groupCommitFigures(const std::string& log) {
    std::string t = readFile(log);
    size_t at = t.rfind(" writers per sync)");
    if (at == std::string::npos) return "?";
    size_t open = t.rfind('(', at), each = t.rfind(" syncs of ", at);
    if (open == std::string::npos || each == std::string::npos) return "?";
    return t.substr(open + 1, at - open - 1) + " writers per sync, each sync " +
           t.substr(each + 10, t.find(" ms each", each) - each - 10) + " ms";
}

}  // namespace

// Credentials made and checked per second through the run's credential service, on `threads`
// threads: one pair is what a submission's connection costs.
double credentialRate(int threads, double seconds) {
    std::atomic<long> pairs{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            while (!stop) {
                std::string cred, err;
                brev::PeerIdentity who;
                unsigned w = routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::GetJobid);
                const std::string here("\x7f\0\0\x01", 4);  // bound to 127.0.0.1
                if (brev::makeCredential(w, here, cred, err) && brev::checkCredential(cred, w, here, who, err)) pairs++;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : ts) t.join();
    return pairs.load() / seconds;
}

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int submitCount = argc > 1 ? atoi(argv[1]) : 4000;
    int recoverCount = argc > 2 ? atoi(argv[2]) : 100000;
    std::string tmpl = std::string(getenv("BENCH_DIR") ? getenv("BENCH_DIR") : "/tmp") + "/bench_schedd.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror(tmpl.c_str());
        return 1;
    }
    std::string dir = tmpl;
    std::string spool = dir + "/spool", log = dir + "/SchedLog";
    mkdir(spool.c_str(), 0755);
    int cmPort = 0, rmPort = 0;
    int cmFd = listenOn("127.0.0.2", &cmPort), rmFd = listenOn("127.0.0.3", &rmPort);
    std::thread(manager, cmFd).detach();
    std::thread(manager, rmFd).detach();
    int lp = 0;
    int probe = listenOn("127.0.0.1", &lp);
    close(probe);
    int sp = 0;
    probe = listenOn("127.0.0.1", &sp);
    close(probe);
    {
        std::ofstream c(dir + "/Brev_config");
        c << "SPOOL = " << spool << "\nSCHEDD_LOG = " << log << "\nSCHEDD_DEBUG = D_ALWAYS D_JOBQUEUE\n"
          << "CENTRAL_MANAGER_LIST = 127.0.0.2\nRESOURCE_MGR_LIST = 127.0.0.3\n"
          << "MUNGE_SOCKET = " << brevtest::testMungeSocket() << "\n"
          << "SCHEDD_STREAM_PORT = " << lp << "\nSCHEDD_STATUS_PORT = " << sp << "\n"
          << "NEGOTIATOR_STREAM_PORT = " << cmPort << "\nRESOURCE_MGR_STREAM_PORT = " << rmPort << "\n"
          << "[machine localhost]\nADDRESS = 127.0.0.1\n[machine 127.0.0.2]\nADDRESS = 127.0.0.2\n"
          << "[machine 127.0.0.3]\nADDRESS = 127.0.0.3\n";
        std::ofstream m(dir + "/Brev.cfg");
        m << "BrevConfig = " << dir << "/Brev_config\n";
    }
    std::string exe = dir + "/exe";
    {
        std::ofstream e(exe);
        e << "#!/bin/sh\necho hello\n";
    }

    // The disk's rate moves with what else the machine writes: the baseline is taken before
    // and after the submissions, and the submissions are set against their mean.
    double rawBefore = rawSyncRate(spool, 2.0);

    // 1. Submissions with 8 submitters.
    Daemon d;
    d.start(dir);
    if (!waitForText(log, "Setting job key range", 30)) {
        fprintf(stderr, "Brev_schedd did not start (see %s)\n", log.c_str());
        return 1;
    }
    long emptyKb = residentKb(d.pid), emptyAnonKb = residentKb(d.pid, "RssAnon:");
    std::atomic<int> next{0}, accepted{0}, failed{0};
    double cpu0 = cpuMs(d.pid);
    auto t0 = Clock::now();
    std::vector<std::thread> subs;
    int submitters = getenv("BENCH_SUBMITTERS") ? atoi(getenv("BENCH_SUBMITTERS")) : 8;
    for (int w = 0; w < submitters; w++)
        subs.emplace_back([&] {
            while (next++ < submitCount) {
                if (submitOne(lp, exe)) accepted++;
                else failed++;
            }
        });
    for (auto& t : subs) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double daemonCpu = cpuMs(d.pid) - cpu0;
    printf("submissions: %d accepted, %d failed in %.2f s with %d submitters: %.0f jobs/s; the daemon's CPU "
           "%.2f ms per submission\n",
           accepted.load(), failed.load(), secs, submitters, accepted.load() / secs,
           accepted.load() > 0 ? daemonCpu / accepted.load() : 0.0);
    // Baseline of the same run: the credential service alone. A submission is one connection
    // (job number, then the job), so it pays one credential pair.
    double pairsPerSec = credentialRate(submitters, 2.0);
    double jobsPerSec = accepted.load() / secs;
    printf("credentials: %.0f made and checked per second with %d threads; one per submission is %.1f%% of "
           "the submission rate's time\n",
           pairsPerSec, submitters, pairsPerSec > 0 ? 100.0 * jobsPerSec / pairsPerSec : 0.0);
    // Baseline of the same run: what one thread gets from the disk, syncing a small file in
    // the spool directory; the submissions should reach at least that.
    double rawAfter = rawSyncRate(spool, 2.0), raw = (rawBefore + rawAfter) / 2;
    printf("raw sync: %.0f write+fdatasync per second with one thread in the spool directory (%.0f before the "
           "submissions, %.0f after); submissions are %.2f times that\n",
           raw, rawBefore, rawAfter, raw > 0 ? jobsPerSec / raw : 0.0);
    printf("group commit of the job queue in the daemon: %s\n", groupCommitFigures(log).c_str());
    d.stop(SIGKILL);

    // 2. Recovery of a large job queue: the queue is filled directly, then the daemon starts.
    {
        JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, JobQueue::JOB_QUEUE);
        q.setSync(false);
        int have = accepted.load();
        for (int i = have; i < recoverCount; i++) {
            int n = q.getCluster();
            Job* j = benchJob(n);
            q.store(*j, 0);
            j->rel_ref("bench");
        }
        q.setSync(true);
    }
    // Baseline of the same run: every record of the database read once, not decoded.
    double scanSecs = 0;
    size_t scanned = 0, scanBytes = 0;
    {
        JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660, JobQueue::JOB_QUEUE);
        auto s0 = Clock::now();
        for (auto& [k, v] : q.scan_all()) {
            scanned++;
            scanBytes += k.size() + v.size();
        }
        scanSecs = std::chrono::duration<double>(Clock::now() - s0).count();
    }
    size_t before = readFile(log).size();
    auto t1 = Clock::now();
    d.start(dir);
    bool ok = waitForText(log, "jobs recovered from the job queue.", 600, before);
    double rsecs = std::chrono::duration<double>(Clock::now() - t1).count();
    std::string text = readFile(log);
    text = text.size() < before ? text : text.substr(before);
    size_t at = text.find("jobs recovered from the job queue.");
    std::string line = at == std::string::npos ? std::string("?") : text.substr(text.rfind(':', at) + 2, at - text.rfind(':', at) - 2);
    printf("recovery: %s jobs recovered in %.2f s%s\n", line.c_str(), rsecs, ok ? "" : " (not finished)");
    printf("raw scan: %zu records (%.1f MB) read in %.2f s; recovery takes %.1f times the raw scan\n", scanned,
           scanBytes / 1e6, scanSecs, scanSecs > 0 ? rsecs / scanSecs : 0.0);
    int jobs = atoi(line.c_str());
    long afterKb = residentKb(d.pid);
    std::this_thread::sleep_for(std::chrono::seconds(getenv("BENCH_SETTLE") ? atoi(getenv("BENCH_SETTLE")) : 10));
    long settledKb = residentKb(d.pid), settledAnonKb = residentKb(d.pid, "RssAnon:");
    if (jobs > 0)
        printf("schedd memory: %ld KB empty; %.1f KB per job resident right after recovery, %.1f KB per job "
               "settled, of which %.1f KB its own (anonymous) and the rest mapped files (record on disk %.1f KB "
               "per job)\n",
               emptyKb, (afterKb - emptyKb) / (double)jobs, (settledKb - emptyKb) / (double)jobs,
               (settledAnonKb - emptyAnonKb) / (double)jobs, scanBytes / 1024.0 / (scanned ? scanned : 1));
    d.stop(SIGTERM);
    if (!getenv("BREV_KEEP_BENCH_DIR")) {
        pid_t p = fork();
        if (p == 0) {
            execl("/bin/rm", "rm", "-rf", "--one-file-system", dir.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (p > 0) waitpid(p, nullptr, 0);
    }
    return 0;
}
