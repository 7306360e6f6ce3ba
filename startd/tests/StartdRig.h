#pragma once
// The rig of the tests that drive one real Brev_startd with its steps: a fake scheduler daemon
// and a fake central manager, and a fake starter (the test program in starter mode, role
// "rig_starter"), which takes its step, reports it running and answers the daemon's orders
// and signals as the starter does. Flag files of the test's directory change it (see
// fakeStarter). Include it in one test file of a program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/BvLimit.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/StepMessages.h"
#include "daemon/TransAction.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/FakeStarter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRole.h"
#include "tests/support/Wait.h"

namespace startdrig {

using brevtest::sendStatus;
using brevtest::sendUnix;

inline const char* kStep = "schedd1.1.0";
inline constexpr int kDispatch = 1700001000;

// ---- the fake starter ------------------------------------------------------------------------


inline void note(const std::string& dir, const std::string& what) { std::ofstream(dir + "/" + what); }

inline bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Takes its step, reports it running and then waits: SIGINT or SIGQUIT end the step as removed,
// SIGTSTP, SIGUSR2 or SIGTERM as vacated, the complete order (89) as completed; a signal order (219) is noted.
// Preempt (95) and unpreempt (96) are noted and answered with the statuses 18 and running, as
// the starter does. Flag files of the test's directory change it: "child" gives the step a
// task process (its pid in "childpid", visible to the daemon's process table), "hold" keeps
// the step starting until "release" appears, "stubborn" makes it stay on the vacate signals,
// "ready" reports the step ready instead of running. It writes "reported" once the daemon
// answered its first report.
inline int fakeStarter(const std::vector<std::string>& args) {
    std::string dir = getenv("BREV_FAKE_STARTER_DIR");
    std::string stepId, comm;
    brevtest::starterArgs(args, stepId, comm);
    if (args.size() > 1 && args[1] == "-r") return 0;
    setsid();
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGUSR1, SIGUSR2, SIGCONT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::mutex mu;
    bool complete = false;
    std::atomic<Step*> stepPtr{nullptr};
    auto report = [&](Status::state_code code) {
        std::thread([&, code] {
            std::lock_guard<std::mutex> g(mu);
            if (Step* st = stepPtr.load())
                brevtest::waitUntil([&] { return sendStatus(comm, st, code); });
        }).detach();
    };
    std::string mine;
    int lfd = brevtest::listenStarterSocket(comm, mine);
    std::thread([&] {
        for (;;) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            BvStream s(new FileDesc(fd), true);
            for (bool first = true;; first = false) {
                s.decode();
                if (!first && !s.skiprecord()) break;
                if (!s.routeHeader()) break;
                int n = routeNumber(s.routeWord());
                if (n == 0) break;
                if (n == 219) {
                    int sig = 0, cmd = 0, mode = 0, wait = 0;
                    string text;
                    if (s.route(sig) && s.route(text) && s.route(cmd) && s.route(mode) && s.route(wait))
                        note(dir, "signal." + std::to_string(sig) + "." + std::to_string(cmd) + "." +
                                      std::to_string(mode) + "." + std::to_string(wait));
                } else if (n == 156) {
                    string host;
                    if (s.route(host)) note(dir, "spool." + std::string(host.c_str()));
                    s.encode();
                    int one = 1;
                    s.route(one);
                    s.endofrecord(TRUE);
                } else if (n == 95) {
                    int flag = -1;
                    if (s.route(flag)) {
                        note(dir, "preempt." + std::to_string(flag));
                        report(Status::STATE_PREEMPTED);
                    }
                } else if (n == 96) {
                    note(dir, "unpreempt");
                    report(Status::STATE_RUNNING);
                } else if (n == 78) {
                    // A limit breach: kind and limit are noted, one file per arrival.
                    int kind = -1;
                    BvLimit lim;
                    if (s.route(kind) && s.route(static_cast<Element&>(lim))) {
                        // Starters of several steps note into one directory: each takes a free name.
                        std::string line = stepId + " " + std::to_string(lim.resource) + " " +
                                           std::to_string(lim.hard) + " " + std::to_string(lim.soft) + "\n";
                        for (int k = 0; k < 100; ++k) {
                            std::string name = dir + "/limit." + std::to_string(kind) + "." + std::to_string(k);
                            int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                            if (fd < 0) continue;
                            ssize_t written = write(fd, line.data(), line.size());
                            (void)written;
                            close(fd);
                            break;
                        }
                        std::ofstream(dir + "/limits.seq", std::ios::app) << stepId << " " << kind << "\n";
                    }
                } else if (n == 88) {
                    // A restarted daemon takes the step back.
                    Step* st = stepPtr.load();
                    s.encode();
                    brev::wire::SendJobReply reply;
                    reply.job = st ? st->job() : nullptr;
                    reply.starterPid = getpid();
                    if (reply.job) reply.encode(s);
                    s.endofrecord(TRUE);
                } else if (n == 94) {
                    // A checkpoint order is noted; with "ckpt_run" the starter asks for the
                    // checkpoint and reports its start (and with "ckpt_end" its end).
                    CkptParms p;
                    Element* e = &p;
                    if (Element::route_decode(s, e)) {
                        note(dir, "ckptorder." + std::to_string(p.ckptType));
                        if (exists(dir + "/ckpt_run"))
                            std::thread([comm, dir, stepId] {
                                auto update = [&](int event, int rc) {
                                    CkptUpdateData u;
                                    u.stepId = string(stepId.c_str());
                                    u.event = event;
                                    u.startTime = (int)time(nullptr);
                                    u.endTime = u.startTime;
                                    u.returnCode = rc;
                                    int answer = -1;
                                    std::function<bool(BvStream&)> reply;
                                    if (event == 0) reply = [&](BvStream& i) { return i.route(answer) != 0; };
                                    bool ok = sendUnix(
                                        comm + "/startd_sun", 93,
                                        [&](BvStream& o) {
                                            Element* ue = &u;
                                            return o.route(ue) != 0;
                                        },
                                        reply);
                                    if (event == 0) note(dir, "ckptanswer." + std::to_string(ok ? answer : -1));
                                };
                                update(CkptUpdateData::EVENT_REQUEST, 0);
                                update(CkptUpdateData::EVENT_STARTED, 0);
                                if (exists(dir + "/ckpt_end")) update(CkptUpdateData::EVENT_COMPLETED, 0);
                            }).detach();
                    }
                } else if (n == 93) {
                    CkptUpdateData u;
                    Element* e = &u;
                    if (Element::route_decode(s, e))
                        note(dir, "ckptupdate." + std::to_string(u.event) + "." + std::to_string(u.returnCode));
                } else if (n == 89) {
                    note(dir, "complete");
                    std::lock_guard<std::mutex> g(mu);
                    complete = true;
                }
            }
        }
    }).detach();

    Job* job = brevtest::askForStep(comm, stepId);
    if (!job) return 7;
    Step* step = job->firstStep();
    pid_t child = -1;
    if (exists(dir + "/child")) {
        child = fork();
        if (child == 0) {
            // "burn": the task uses CPU time until it is ended.
            if (exists(dir + "/burn")) {
                // A stray burner (its starter lost) stops on its own.
                time_t end = time(nullptr) + 30;
                for (unsigned long i = 0; time(nullptr) < end; ++i) asm volatile("" : : "r"(i) : "memory");
            }
            for (;;) pause();
        }
        std::ofstream(dir + "/childpid") << child;
        const char* root = getenv("BREV_ROOT_PREFIX");
        if (root) symlink(("/proc/" + std::to_string(child)).c_str(), (std::string(root) + "/proc/" + std::to_string(child)).c_str());
    }
    bool held = exists(dir + "/hold");
    bool stubborn = exists(dir + "/stubborn");
    // "ready": the step is reported ready (its tasks set up) and stays so.
    Status::state_code first = exists(dir + "/ready") ? Status::STATE_READY : Status::STATE_RUNNING;
    if (!held && !sendStatus(comm, step, first)) return 8;
    // "reported": the daemon answered the first report.
    if (!held) note(dir, "reported");
    stepPtr = step;
    Status::state_code end = Status::STATE_COMPLETED;
    // A test that has ended took its directory with it: nobody waits for this step any more.
    bool testGone = false;
    for (int i = 0; i < 6000; ++i) {
        if (!exists(dir)) {
            testGone = true;
            break;
        }
        if (held && exists(dir + "/release")) {
            held = false;
            std::lock_guard<std::mutex> g(mu);
            sendStatus(comm, step, Status::STATE_RUNNING);
        }
        timespec ts{0, 10 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) note(dir, "got." + std::to_string(sig));
        if (sig > 0) note(dir, "got." + std::to_string(sig) + "." + stepId);
        if (sig == SIGINT || sig == SIGQUIT) {
            end = Status::STATE_REMOVED;
            break;
        }
        if (!stubborn && (sig == SIGTSTP || sig == SIGUSR2 || sig == SIGTERM)) {
            end = Status::STATE_VACATED;
            break;
        }
        std::lock_guard<std::mutex> g(mu);
        if (complete) break;
    }
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    {
        std::lock_guard<std::mutex> g(mu);
        stepPtr = nullptr;
        if (!testGone) brevtest::waitUntil([&] { return sendStatus(comm, step, end); });
    }
    unlink(mine.c_str());
    return 0;
}

BREV_TEST_ROLE_MAIN(fake_starter) {
    BvConfig::setLocalHostName(string("node1"));
    return fakeStarter(std::vector<std::string>(argv, argv + argc));
}

// ---- the fake scheduler daemon ---------------------------------------------------------------

// The fake starter in a directory of its own with the checkpoint programs the daemons look for
// beside it (the build's stand-ins).
struct CkptBin {
    brevtest::TempDir dir{"ckptbin"};
    std::string starter = dir.path() + "/fake_starter";
    explicit CkptBin(std::initializer_list<const char*> programs = {"bvckptstarter"}) {
        ::chmod(dir.path().c_str(), 0755);
        std::filesystem::create_symlink(brevtest::selfExe(), starter);
        for (const char* p : programs)
            std::filesystem::create_symlink(std::string(BREV_BIN_DIR) + "/" + p, dir.path() + "/" + p);
    }
};


// What the fake scheduler daemon kept of an update (93).
struct Update {
    int event = -1, returnCode = 0, wallClockUsed = -1;
    std::string stepId, message;
};

// The updates the fake scheduler daemon received.
struct Updates {
    std::mutex mu;
    std::vector<Update> got;
    void listen(brevtest::FakeSchedd& schedd) {
        schedd.peer.on(93, [this](BvStream& s) {
            CkptUpdateData u;
            Element* e = &u;
            if (!Element::route_decode(s, e)) return;
            std::lock_guard<std::mutex> g(mu);
            got.push_back({u.event, u.returnCode, u.wallClockUsed, u.stepId.str(), u.message.str()});
        });
    }
    // The first update of that event, waited for.
    bool waitFor(int event, Update* out = nullptr, int skip = 0) {
        return brevtest::waitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            int seen = 0;
            for (auto& u : got)
                if (u.event == event && seen++ == skip) {
                    if (out) *out = u;
                    return true;
                }
            return false;
        });
    }
    int count(int event) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& u : got) n += u.event == event;
        return n;
    }
};


using brevtest::FakeDaemon;
using brevtest::FakeSchedd;

using brevtest::selfExe;
using brevtest::waitUntil;

// One request to the daemon from a given source address; `reply` reads the answer (or null).
inline bool request(int port, const char* source, int number, const std::function<bool(BvStream&)>& body,
             const std::function<bool(BvStream&)>& reply) {
    int fd = -1;
    brevtest::waitUntil([&] { return (fd = brevtest::connectFrom(source, port)) >= 0; }, std::chrono::seconds(10));
    return fd >= 0 && brevtest::exchangeOn(new FileDesc(fd), BV_SCHEDD, BV_STARTD, number, body,
                                     brevtest::skippingRest(reply),
                                     300);
}

// A direct job command with the step identifier (and, for verify, the dispatch time); the
// daemon's answer, -99 when none came.
inline int order(int port, int number, const std::string& id, int dispatch = 0, const char* source = "127.0.0.6") {
    int ans = -99;
    string sid(id.c_str());
    request(
        port, source, number,
        [&](BvStream& s) {
            if (number == 156) {
                string host("schedd1");
                return s.route(sid) && s.route(host) && s.route(dispatch);
            }
            return s.route(sid) && (number != 55 || s.route(dispatch));
        },
        [&](BvStream& s) { return s.route(ans) != 0; });
    return ans;
}

// A hierarchical job command for this machine (`dest`), sent as the scheduler daemon sends it.
inline bool hierOrder(int port, int code, const std::string& id, int dispatch, int signal = -1,
               const char* source = "127.0.0.6", int preemptable = 0, const char* dest = "node1") {
    HierarchicalCommunique hc(BV_SCHEDD, BV_STARTD, 0);
    hc.destination(string(dest));
    hc.originator(string("schedd1"));
    HierJobCmd* cmd = HierJobCmd::createNew();
    cmd->stepId = string(id.c_str());
    cmd->command = code;
    cmd->dispatchTime = dispatch;
    cmd->adapterPreemptable = preemptable;
    if (signal >= 0) {
        cmd->value = signal;
        cmd->valueGiven = 1;
    }
    hc.data(cmd);
    int ack = -1;
    return request(
               port, source, 103, [&](BvStream& s) { return hc.route(s) != 0; },
               [&](BvStream& s) { return s.route(ack) != 0; }) &&
           ack == 1;
}

// The test's configuration written and read as the scheduler daemon's machine reads it, with
// each machine's daemon at its own port (ports by machine name).
inline void readAsSchedd(brevtest::TestCluster& tc, std::map<std::string, int>& ports) {
    tc.write();
    setenv("BREV_CFG", tc.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "schedd1", 1);
    string err;
    BvConfig::readConfiguration(err);
    HierarchicalCommunique::portOf = [&ports](const string& host, int) {
        auto it = ports.find(host.c_str());
        return it == ports.end() ? 0 : it->second;
    };
}

// Ends the starters a daemon's log says it started.
inline void killLoggedStarters(const std::string& log) {
    static const std::regex re("Starter process id = ([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) kill(std::stoi((*it)[1]), SIGKILL);
}

// The start order of the job's step sent down the tree of the machines as the scheduler
// daemon sends it (103); the job's reference is the order's from then on.
inline void sendStartOrder(Job* job, const std::vector<std::string>& machines) {
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    for (const std::string& m : machines) hc->destination(string(m.c_str()));
    hc->originator(string("schedd1"));
    JobStartOrder* order = JobStartOrder::createNew(1);
    order->setJob(job);
    order->stepId = job->firstStep()->id();
    hc->data(order);
    job->rel_ref("test");
    HierarchicalCommunique::rootSend(hc);
}

// What a test changes in the step of an order (its limits, class); the job's number.
using StepEdit = std::function<void(Step*)>;

inline Job* makeJob(int dispatchTime, int networks = 0, const StepEdit& edit = nullptr, int jobNumber = 1) {
    Job* job = Job::createNew();
    job->get_ref("test");
    job->number = jobNumber;
    job->submitHost = "schedd1";
    job->scheddHost = "schedd1";
    job->owner = "nobody";
    Step* step = Step::createNew();
    job->addStep(step);
    step->number(0);
    step->dispatchTime = dispatchTime;
    step->stepVars()->checkpoint = StepVars::CKPT_NOT_CHECKPOINTABLE;
    step->numberOfNetworks = networks;
    step->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine("node1")), new Status(Status::STATE_PENDING));
    if (edit) edit(step);
    return job;
}

inline int jobStart(int port, int dispatchTime, int networks = 0, const StepEdit& edit = nullptr, int jobNumber = 1) {
    Job* job = makeJob(dispatchTime, networks, edit, jobNumber);
    int ans = -99;
    request(
        port, "127.0.0.6", 3,
        [&](BvStream& s) {
            Element* e = job;
            return s.route(e) != 0;
        },
        [&](BvStream& s) { return s.route(ans) != 0; });
    job->rel_ref("test");
    return ans;
}

// A direct order without an answer (95, 96) from a given source.
inline void noAnswerOrder(int port, int number, const char* source) {
    string sid(kStep);
    request(port, source, number, [&](BvStream& s) { return s.route(sid) != 0; }, nullptr);
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A machine command of the local master (from this machine's own address).
inline void machineCommand(int port, int number) {
    request(port, "127.0.0.1", number, [](BvStream&) { return true; }, nullptr);
}

struct Rig {
    brevtest::TestCluster tc;
    int port = brevtest::freePort();
    FakeSchedd schedd;
    FakeDaemon cm{"127.0.0.3"};
    std::map<std::string, std::string> env;
    std::string exec, comm, term;
    brevtest::Daemon startd;
    // Extra keywords of the configuration and extra environment of the daemon.
    explicit Rig(const std::map<std::string, std::string>& keys = {},
                 const std::map<std::string, std::string>& extraEnv = {}) {
        exec = tc.dir() + "/exec";
        comm = tc.dir() + "/comm";
        term = exec + "/terminated";
        for (const std::string& d : {exec, comm, tc.dir() + "/log", tc.dir() + "/root", tc.dir() + "/root/proc"})
            mkdir(d.c_str(), 0755);
        std::ofstream(tc.dir() + "/root/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
        std::ofstream(tc.dir() + "/root/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
        tc.set("CENTRAL_MANAGER_LIST", "cm1");
        tc.set("RELEASEDIR", tc.dir());
        tc.set("EXECUTE", exec);
        tc.set("COMM", comm);
        tc.set("STARTD_LOG", tc.dir() + "/log/StartLog");
        tc.set("STARTD_DEBUG", "D_ALL");
        tc.set("STARTER", selfExe());
        tc.set("STARTER_LOG", tc.dir() + "/log/StarterLog");
        tc.set("POLLING_FREQUENCY", "1");
        for (const auto& [k, v] : keys) tc.set(k, v);
        tc.machine("node1", "127.0.0.1", {"PRESTARTED_STARTERS = 0", "STARTD_STREAM_PORT = " + std::to_string(port),
                                          "STARTD_DGRAM_PORT = " + std::to_string(brevtest::freePort())});
        tc.machine("other", "127.0.0.2");
        tc.machine("schedd1", "127.0.0.6", {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.peer.port())});
        tc.machine("cm1", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.port())});
        tc.write();
        env = tc.env("node1");
        env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
        env["BREV_FAKE_STARTER_DIR"] = tc.dir();
        env["BREV_TEST_ROLE"] = "fake_starter";
        for (const auto& [k, v] : extraEnv) env[k] = v;
        setenv("BREV_CFG", tc.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "schedd1", 1);
        string err;
        BvConfig::readConfiguration(err);
        HierarchicalCommunique::portOf = [p = port](const string&, int) { return p; };
    }
    ~Rig() { std::ofstream(tc.dir() + "/finish"); }
    bool start() {
        return startd.start("Brev_startd", {"-f", "-c", comm}, env, tc.dir() + "/log/out") && cm.waitFor(20);
    }
    // Starts the step and waits until the scheduler daemon has heard it runs.
    bool runStep(int dispatch = kDispatch) {
        size_t before = schedd.codes().size();
        return jobStart(port, dispatch) == 1 && waitUntil([&] {
                   auto c = schedd.codes();
                   return c.size() > before && c.back() == Status::STATE_RUNNING;
               });
    }
    bool lastStatusIs(int code) {
        return waitUntil([&] {
            auto c = schedd.codes();
            return !c.empty() && c.back() == code;
        });
    }
    bool noted(const std::string& what) {
        return waitUntil([&] { return exists(tc.dir() + "/" + what); });
    }
    std::string logPath() { return tc.dir() + "/log/StartLog"; }
    std::string log() { return brevtest::TestCluster::readFile(logPath()); }
    bool logged(const std::string& text) {
        return waitUntil([&] { return log().find(text) != std::string::npos; });
    }
    // A flag file for the fake starter.
    void flag(const std::string& name) { std::ofstream(tc.dir() + "/" + name); }
    // The machine's load average as the daemon reads it (written whole, then moved).
    void load(const char* avg) {
        std::string p = tc.dir() + "/root/proc/loadavg";
        std::ofstream(p + ".new") << avg << " 0.20 0.30 1/1 1\n";
        rename((p + ".new").c_str(), p.c_str());
    }
    // The state letter of the step's task process ('T' stopped), '?' when unknown.
    char childState() {
        std::string pid = brevtest::TestCluster::readFile(tc.dir() + "/childpid");
        std::string stat = brevtest::TestCluster::readFile("/proc/" + pid + "/stat");
        size_t rp = stat.rfind(')');
        return pid.empty() || rp == std::string::npos || rp + 2 >= stat.size() ? '?' : stat[rp + 2];
    }
};

// The fake scheduler daemon sends `script` as the step's executable (59), as the starter
// fetches it; the bytes pass through a file of the test's directory.
inline void serveExecutable(Rig& r, const std::function<std::string()>& script) {
    r.schedd.peer.on(59, [&r, script](BvStream& s) {
        brev::wire::SendExecutableRequest request;
        if (!request.decode(s)) return;
        std::string exe = r.tc.dir() + "/spool_exec";
        std::ofstream(exe) << script();
        FileDesc* f = FileDesc::open(exe.c_str(), O_RDONLY, 0);
        s.encode();
        brev::wire::StepAnswer{f ? 1 : 0}.encode(s);
        s.endofrecord(TRUE);
        if (f) {
            NetFile nf(exe.c_str(), f, s);
            nf.send();
            delete f;
        }
    });
}

}  // namespace startdrig
