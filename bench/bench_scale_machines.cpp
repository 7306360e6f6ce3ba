// A thousand execution machines under one central manager (Brev_negotiator) and one resource
// manager (Brev_resource_mgr), both real daemons. The machines are simulated in this process:
// each is a machine of the configuration with a loopback address of its own (127.1.x.y), and
// its reports leave from that address, so the daemons' peer checks see that machine. A fake
// scheduler daemon (127.0.0.2) hands the central manager its jobs and answers its matches.
//
// Figures, each beside a baseline of the same run, in interleaved rounds (baseline, figure):
//   - machine reports (StartdInfo, 20) taken per second by the resource manager and by the
//     central manager, every machine once per round, from `senders` threads; each report is
//     one connection whose end the receiver closed once it had served it. Baseline: the same
//     report as hand-written XDR sent from the same addresses to a socket that only reads;
//   - matches per second: one job of one serial step per machine arrives (CMJobArrived, 7)
//     and the central manager matches each to a machine and sends it to the scheduler daemon
//     (JobStart, 3); timed from the first arrival to the last JobStart answered. Baseline:
//     the same job bodies as records sent to the reading socket;
//   - bvrstatus over every machine; baseline: bvrstatus of a cluster of one machine that has
//     not reported (a second resource manager of the same run);
//   - the resource manager's memory per machine: its resident size after every machine has
//     reported less its size before, divided by the machines; beside it what the configuration
//     of the machines costs (its size before any report less the empty cluster's) and the
//     size of one encoded report.
//
//   bench_scale_machines [machines] [rounds] [senders]     (defaults 1000, 3 and 8)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MinimalJob.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"
#include "wire/StepMessages.h"
#include "wire/Transactions.h"

using namespace brevtest;
using brev::wire::MachineValue;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
};

void printStats(const char* what, const Stats& s, const char* unit) {
    printf("  %-58s %10.1f %10.1f %10.1f  %s\n", what, s.min(), s.median(), s.max(), unit);
}

std::string addressOf(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
std::string nameOf(int i) { return "m" + std::to_string(i); }

long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The report of one machine, with the values an idle execution daemon sends, in id order.
brev::wire::MachineReport reportOf(int i, int round) {
    brev::wire::MachineReport r;
    r.machine = string(nameOf(i).c_str());
    r.group = {"", "default", "4.1.0.7", "x86_64", "Linux", 8, 16384};
    auto num = [&](int id, long long v) { r.values.push_back(MachineValue::ofNumber(id, v)); };
    auto text = [&](int id, const char* v) { r.values.push_back(MachineValue::ofText(id, string(v))); };
    auto real = [&](int id, double v) { r.values.push_back(MachineValue::ofReal(id, v)); };
    text(25006, "x86_64");                  // architecture
    num(25010, 8);                          // processors
    num(25012, 0);                          // custom metric
    num(25014, 102400);                     // disk
    num(25029, 3600);                       // keyboard idle
    real(25031, 0.25 + round);              // load average: changes every round
    text(25034, "No_Class");                // run classes
    real(25035, 1.0);                       // speed
    num(25037, 51200);                      // tmp
    text(25054, "Linux");                   // operating system
    num(25059, 16384);                      // real memory
    num(25083, 1700000000);                 // configuration time
    num(25086, 0);                          // starters running
    num(25087, 1);                          // maximum of starters
    num(25090, 1700000000 + round);         // entered state
    text(25091, "Idle");                    // state
    text(25098, "127.1.0.0");               // subnet
    num(25099, 4096);                       // swap
    for (int id = 25116; id <= 25119; ++id) num(id, 1000 + round);  // pages in, out, freed, scanned
    num(25120, 12000);                      // free real memory
    real(25132, 0.0);                       // hierarchical delay
    num(25138, 16384);                      // total real memory
    num(25149, 0);                          // configuration microseconds
    num(25150, 0);                          // RDMA
    num(25163, 0);                          // SMT state
    return r;
}

// The same report as hand-written XDR: the group's texts and numbers, the name, the count and
// each value's id, kind and value.
std::vector<char> rawReport(const brev::wire::MachineReport& r) {
    std::vector<char> buf(16384);
    XDR x;
    xdrmem_create(&x, buf.data() + 4, (u_int)buf.size() - 4, XDR_ENCODE);
    auto str = [&](const string& s) {
        char* p = const_cast<char*>(s.c_str());
        xdr_string(&x, &p, 4096);
    };
    str(r.group.name), str(r.group.group), str(r.group.level), str(r.group.arch), str(r.group.opsys);
    int cpus = r.group.cpus;
    xdr_int(&x, &cpus);
    quad_t mem = r.group.memory;
    xdr_longlong_t(&x, &mem);
    str(r.machine);
    int n = (int)r.values.size();
    xdr_int(&x, &n);
    for (const MachineValue& v : r.values) {
        int id = v.id, kind = v.kind;
        xdr_int(&x, &id);
        xdr_int(&x, &kind);
        if (v.kind == MachineValue::Number) {
            quad_t num = v.number;
            xdr_longlong_t(&x, &num);
        } else if (v.kind == MachineValue::Real) {
            double d = v.real;
            xdr_double(&x, &d);
        } else {
            str(v.text);
        }
    }
    u_int len = xdr_getpos(&x);
    xdr_destroy(&x);
    uint32_t mark = htonl(0x80000000u | len);
    std::memcpy(buf.data(), &mark, 4);
    buf.resize(len + 4);
    return buf;
}

// A socket that reads every connection to its end and then closes it: the baselines' receiver.
class Sink {
public:
    Sink() {
        // Not blocking: the threads that see a connection coming race for it in accept.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd_, 512) != 0) std::abort();
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Sink() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    void loop() {
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            while (read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Sends bytes from a machine's address to the sink and waits for the sink's end.
bool rawSend(const std::string& from, int port, const std::vector<char>& bytes) {
    int fd = connectFrom(from.c_str(), port);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    ::close(fd);
    return done == bytes.size();
}

// Runs work(i) for i in [0, n) on `threads` threads; the seconds it took, or -1 when any failed.
double parallel(int n, int threads, const std::function<bool(int)>& work) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (int i; (i = next++) < n;)
                if (!work(i)) ++failed;
        });
    for (auto& t : ts) t.join();
    double s = secondsSince(t0);
    if (failed) fprintf(stderr, "bench_scale_machines: %d of %d sends failed\n", failed.load(), n);
    return failed ? -1 : s;
}

bool listens(int port) {
    return waitUntil(
        [&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        },
        std::chrono::seconds(30));
}

// One job of one serial step, as a scheduler daemon announces it.
Job* serialJob(int number) { return brevtest::serialJob(number, "sched", "bench"); }

std::vector<char> encodedJob(Job* job) {
    datum buf{nullptr, 0};
    BvStream s(&buf, XDR_ENCODE);
    s.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::CMJobArrived));
    Element* e = job;
    s.route(e);
    s.endofrecord(TRUE);
    return s.memoryBytes();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const int senders = argc > 3 ? std::max(1, atoi(argv[3])) : 8;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    startTestCredentials();
    brev::setCredentialSocket(testMungeSocket());

    // The cluster of n machines: the managers on "cm" (127.0.0.1), the fake scheduler daemon on
    // "sched" (127.0.0.2).
    FakePeer master("127.0.0.1");
    FakePeer schedd("127.0.0.2");
    std::mutex mu;
    std::atomic<int> started{0};
    Clock::time_point lastStart;
    schedd.on(3, [&](int, BvStream& s) {
        Step* st = Step::createNew();
        brev::wire::JobStartRequest order;
        order.step = st;
        bool ok = order.decode(s);
        disposeElement(st);
        s.encode();
        brev::wire::StepAnswer{ok ? 1 : -1}.encode(s);
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> g(mu);
        lastStart = Clock::now();
        ++started;
    });
    TestCluster big, empty;
    int cmPort = freePort(), rmPort = freePort(), emptyRmPort = freePort();
    for (TestCluster* c : {&big, &empty}) {
        c->set("CENTRAL_MANAGER_LIST", "cm");
        c->set("RESOURCE_MGR_LIST", "cm");
        c->set("BREV_ADMIN", "root");
        for (const char* d : {"LOG", "EXECUTE", "COMM"}) c->set(d, c->dir());
        mkdir((c->dir() + "/spool").c_str(), 0755);
        c->set("SPOOL", c->dir() + "/spool");
        c->set("NEGOTIATOR_LOG", c->dir() + "/NegotiatorLog");
        c->set("RESOURCE_MGR_LOG", c->dir() + "/ResourceMgrLog");
        c->set("MASTER_STREAM_PORT", std::to_string(master.port()));
        c->set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
        c->set("NEGOTIATOR_STREAM_PORT", std::to_string(cmPort));
        c->set("RESOURCE_MGR_STREAM_PORT", std::to_string(c == &big ? rmPort : emptyRmPort));
        c->set("NEGOTIATOR_INTERVAL", "1");
        c->set("MACHINE_UPDATE_INTERVAL", "300");
        c->machine("cm", "127.0.0.1");
    }
    big.machine("sched", "127.0.0.2");
    for (int i = 0; i < n; ++i) big.machine(nameOf(i), addressOf(i));
    big.write();
    empty.write();

    Daemon rm, emptyRm, cm;
    if (!rm.start("Brev_resource_mgr", {"-f"}, big.env("cm"), big.dir() + "/rm.out") ||
        !emptyRm.start("Brev_resource_mgr", {"-f"}, empty.env("cm"), empty.dir() + "/rm.out") ||
        !cm.start("Brev_negotiator", {"-f"}, big.env("cm"), big.dir() + "/cm.out") || !listens(rmPort) ||
        !listens(emptyRmPort) || !listens(cmPort)) {
        fprintf(stderr, "bench_scale_machines: the daemons did not come up (logs in %s)\n", big.dir().c_str());
        return 1;
    }
    // The configuration is read the same way by this process: the jobs name its machines.
    setenv("BREV_CFG", big.masterFile().c_str(), 1);
    long rssEmpty = rssKb(emptyRm.pid()), rssBefore = rssKb(rm.pid());

    Sink sink;
    std::vector<std::vector<char>> raw;
    for (int i = 0; i < n; ++i) raw.push_back(rawReport(reportOf(i, 0)));

    auto sendReports = [&](int port, int receiver, int round) {
        return parallel(n, senders, [&](int i) {
            brev::wire::MachineReport r = reportOf(i, round);
            return sendServedFrom(addressOf(i).c_str(), port, BV_STARTD, receiver, transNumber(Trans::StartdInfo),
                                  [&](BvStream& s) { return r.encode(s) != 0; });
        });
    };
    auto bvrstatus = [&](TestCluster& c, int& lines) {
        std::string out = c.dir() + "/bvrstatus.out";
        auto t0 = Clock::now();
        int st = runProgram({std::string(BREV_BIN_DIR) + "/bvrstatus"}, out, c.env("cm"));
        double s = secondsSince(t0);
        lines = 0;
        std::ifstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("m", 0) == 0 && l.find("Idle") != std::string::npos) ++lines;
        return ranOk(st) ? s : -1;
    };

    Stats rawRate, rmRate, cmRate, matchRate, jobRawRate, stat, statEmpty;
    long rssAfter = 0;
    int jobNumber = 0;
    printf("%d simulated machines, %d rounds, %d sending threads\n", n, rounds, senders);
    for (int r = 0; r < rounds; ++r) {
        // Reports: baseline, resource manager, baseline, central manager.
        double b1 = parallel(n, senders, [&](int i) { return rawSend(addressOf(i), sink.port(), raw[i]); });
        double trm = sendReports(rmPort, BV_RESOURCE_MGR, r + 1);
        double b2 = parallel(n, senders, [&](int i) { return rawSend(addressOf(i), sink.port(), raw[i]); });
        double tcm = sendReports(cmPort, BV_NEGOTIATOR, r + 1);
        if (b1 <= 0 || b2 <= 0 || trm <= 0 || tcm <= 0) return 1;
        rawRate.add(n / b1), rawRate.add(n / b2), rmRate.add(n / trm), cmRate.add(n / tcm);

        // Every machine's report is in the resource manager's records before it is asked.
        int listed = 0;
        waitUntil([&] { return bvrstatus(big, listed) > 0 && listed == n; }, std::chrono::seconds(60));
        if (listed != n) {
            fprintf(stderr, "bench_scale_machines: bvrstatus lists %d of %d machines (logs in %s)\n", listed, n,
                    big.dir().c_str());
            return 1;
        }
        if (r == 0) rssAfter = rssKb(rm.pid());
        int none = 0;
        double e1 = bvrstatus(empty, none), s1 = bvrstatus(big, listed), e2 = bvrstatus(empty, none),
               s2 = bvrstatus(big, listed);
        statEmpty.add(e1 * 1000), statEmpty.add(e2 * 1000), stat.add(s1 * 1000), stat.add(s2 * 1000);

        // Matches: one job per machine.
        std::vector<Job*> jobs;
        std::vector<std::vector<char>> jobBytes;
        for (int i = 0; i < n; ++i) {
            jobs.push_back(serialJob(++jobNumber));
            jobBytes.push_back(encodedJob(jobs.back()));
        }
        double jb = parallel(n, senders, [&](int i) { return rawSend("127.0.0.2", sink.port(), jobBytes[i]); });
        started = 0;
        auto t0 = Clock::now();
        double sent = parallel(n, senders, [&](int i) {
            int answer = -99;
            return sendTransactionFrom(
                       "127.0.0.2", cmPort, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::CMJobArrived),
                       [&](BvStream& s) {
                           Element* e = jobs[i];
                           Element* ending = Element::allocate_int(1);
                           bool ok = s.route(e) && s.route(ending);
                           ending->deallocate();
                           return ok;
                       },
                       [&](BvStream& s) { return s.route(answer) && s.skiprecord(); }) &&
                   answer == 1;
        });
        bool all = waitUntil([&] { return started.load() >= n; }, std::chrono::seconds(120));
        if (sent <= 0 || !all) {
            fprintf(stderr, "bench_scale_machines: %d of %d steps were matched (logs in %s)\n", started.load(), n,
                    big.dir().c_str());
            return 1;
        }
        double tm;
        {
            std::lock_guard<std::mutex> g(mu);
            tm = std::chrono::duration<double>(lastStart - t0).count();
        }
        matchRate.add(n / tm);
        jobRawRate.add(n / jb);
        // The steps end: their machines are free for the next round.
        double done = parallel(n, senders, [&](int i) {
            string id = jobs[i]->firstStep()->id();
            int answer = 0;
            return sendTransactionFrom(
                "127.0.0.2", cmPort, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::CMCompletion),
                [&](BvStream& s) {
                    int dispatch = 0, code = 0;
                    return s.route(id) && s.route(dispatch) && s.route(code);
                },
                [&](BvStream& s) { return s.route(answer) && s.skiprecord(); });
        });
        for (Job* j : jobs) j->rel_ref("bench");
        if (done <= 0) return 1;
        printf("round %d: reports/s raw %.0f %.0f, resource manager %.0f, central manager %.0f; bvrstatus %.0f %.0f ms "
               "(empty cluster %.0f %.0f ms); matches/s %.0f (raw job records %.0f/s)\n",
               r + 1, n / b1, n / b2, n / trm, n / tcm, s1 * 1000, s2 * 1000, e1 * 1000, e2 * 1000, n / tm, n / jb);
        fflush(stdout);
    }
    long rssEnd = rssKb(rm.pid());

    printf("\n%d machines: min / median / max of %d rounds\n", n, rounds);
    printStats("machine reports taken by the resource manager", rmRate, "reports/s");
    printStats("machine reports taken by the central manager", cmRate, "reports/s");
    printStats("baseline: the same report, raw XDR to a reading socket", rawRate, "reports/s");
    printf("  ratio baseline / resource manager %.1f, baseline / central manager %.1f (medians)\n",
           rawRate.median() / rmRate.median(), rawRate.median() / cmRate.median());
    printStats("matches (job arrival to JobStart answered)", matchRate, "matches/s");
    printStats("baseline: the same job records, raw to a reading socket", jobRawRate, "jobs/s");
    printf("  ratio %.1f (medians)\n", jobRawRate.median() / matchRate.median());
    printStats("bvrstatus over every machine", stat, "ms  (aim: <= 1000 ms)");
    printStats("baseline: bvrstatus of an empty cluster", statEmpty, "ms");
    printf("  ratio %.1f (medians)\n", stat.median() / std::max(0.001, statEmpty.median()));
    printf("  resource manager's resident size: empty cluster %ld KiB; %d machines configured %ld KiB, after their "
           "first reports %ld KiB, after %d rounds %ld KiB\n",
           rssEmpty, n, rssBefore, rssAfter, rounds, rssEnd);
    printf("  memory per machine: %.2f KiB after the first reports (%.2f KiB after every round); the "
           "configuration of a machine %.2f KiB; one encoded report %zu bytes\n",
           (double)(rssAfter - rssBefore) / n, (double)(rssEnd - rssBefore) / n, (double)(rssBefore - rssEmpty) / n,
           raw[0].size());
    return 0;
}
