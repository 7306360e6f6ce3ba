// The scheduler daemon's orders for a running step, through the real Brev_startd: a fake
// scheduler daemon sends the orders (directly and as hierarchical job commands in 103), the
// daemon passes them to a fake starter (this test program in starter mode), which answers a
// signal the way the starter does, and the step's end reaches the scheduler daemon.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/BvConfig.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "daemon/TransAction.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/FakeStarter.h"
#include "tests/support/TestRole.h"
#include "tests/support/Wait.h"

namespace {

using brevtest::sendStatus;
using brevtest::sendUnix;

const char* kStep = "schedd1.1.0";
const int kDispatch = 1700001000;

// ---- the fake starter ------------------------------------------------------------------------


void note(const std::string& dir, const std::string& what) { std::ofstream(dir + "/" + what); }

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Takes its step, reports it running and then waits: SIGINT or SIGQUIT end the step as removed,
// SIGTSTP, SIGUSR2 or SIGTERM as vacated, the complete order (89) as completed; a signal order (219) is noted.
// Preempt (95) and unpreempt (96) are noted and answered with the statuses 18 and running, as
// the starter does. Flag files of the test's directory change it: "child" gives the step a
// task process (its pid in "childpid", visible to the daemon's process table), "hold" keeps
// the step starting until "release" appears, "stubborn" makes it stay on the vacate signals.
int fakeStarter(const std::vector<std::string>& args) {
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
            for (;;) pause();
        }
        std::ofstream(dir + "/childpid") << child;
        const char* root = getenv("BREV_ROOT_PREFIX");
        if (root) symlink(("/proc/" + std::to_string(child)).c_str(), (std::string(root) + "/proc/" + std::to_string(child)).c_str());
    }
    bool held = exists(dir + "/hold");
    bool stubborn = exists(dir + "/stubborn");
    if (!held && !sendStatus(comm, step, Status::STATE_RUNNING)) return 8;
    stepPtr = step;
    Status::state_code end = Status::STATE_COMPLETED;
    for (int i = 0; i < 6000; ++i) {
        if (held && exists(dir + "/release")) {
            held = false;
            std::lock_guard<std::mutex> g(mu);
            sendStatus(comm, step, Status::STATE_RUNNING);
        }
        timespec ts{0, 10 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) note(dir, "got." + std::to_string(sig));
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
        brevtest::waitUntil([&] { return sendStatus(comm, step, end); });
    }
    unlink(mine.c_str());
    return 0;
}

BREV_TEST_ROLE_MAIN(fake_starter) {
    BvConfig::setLocalHostName(string("node1"));
    return fakeStarter(std::vector<std::string>(argv, argv + argc));
}

// ---- the fake scheduler daemon ---------------------------------------------------------------

using brevtest::FakeDaemon;
using brevtest::FakeSchedd;

using brevtest::selfExe;
using brevtest::waitUntil;

// One request to the daemon from a given source address; `reply` reads the answer (or null).
bool request(int port, const char* source, int number, const std::function<bool(BvStream&)>& body,
             const std::function<bool(BvStream&)>& reply) {
    int fd = -1;
    brevtest::waitUntil([&] { return (fd = brevtest::connectFrom(source, port)) >= 0; }, std::chrono::seconds(10));
    return fd >= 0 && brevtest::exchangeOn(new FileDesc(fd), BV_SCHEDD, BV_STARTD, number, body,
                                     brevtest::skippingRest(reply),
                                     300);
}

// A direct job command with the step identifier (and, for verify, the dispatch time); the
// daemon's answer, -99 when none came.
int order(int port, int number, const std::string& id, int dispatch = 0, const char* source = "127.0.0.6") {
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

// A hierarchical job command for this machine, sent as the scheduler daemon sends it.
bool hierOrder(int port, int code, const std::string& id, int dispatch, int signal = -1,
               const char* source = "127.0.0.6", int preemptable = 0) {
    HierarchicalCommunique hc(BV_SCHEDD, BV_STARTD, 0);
    hc.destination(string("node1"));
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

Job* makeJob(int dispatchTime, int networks = 0) {
    Job* job = Job::createNew();
    job->get_ref("test");
    job->number = 1;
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
    return job;
}

int jobStart(int port, int dispatchTime, int networks = 0) {
    Job* job = makeJob(dispatchTime, networks);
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

// A machine command of the local master (from this machine's own address).
void machineCommand(int port, int number) {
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

}  // namespace

// Verify answers what the machine knows; a kill from a stranger is refused, the scheduler
// daemon's kill ends the step through its starter (SIGINT) and the removed status reaches it.
TEST(JobCommands, VerifyAndKillDirect) {
    Rig r;
    ASSERT_TRUE(r.start());
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 0);  // unknown step
    ASSERT_TRUE(r.runStep());
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 1);  // running with this dispatch time
    EXPECT_EQ(order(r.port, 55, "../x", kDispatch), 0);

    // Orders from a machine that is not the step's scheduler daemon are refused by the filter:
    // no answer, the connection is closed, and the log names the daemon.
    for (int number : {53, 56, 89}) EXPECT_EQ(order(r.port, number, kStep, 0, "127.0.0.2"), -99) << number;
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 1);  // still running
    EXPECT_NE(r.log().find("refused: it did not come from the step's scheduler daemon"), std::string::npos);
    EXPECT_EQ(brevtest::TestCluster::countOf(r.logPath(), "Brev_startd: Filter prevented transaction from executing."), 3)
        << r.log();
    EXPECT_EQ(order(r.port, 1000, kStep), -99);
    EXPECT_TRUE(r.logged("Brev_startd: Unknown transaction number 1000")) << r.log();

    // The scheduler daemon's spool moved: the starter is told the new host.
    EXPECT_EQ(order(r.port, 156, kStep, kDispatch), 1);
    ASSERT_TRUE(r.noted("spool.schedd1"));
    EXPECT_EQ(order(r.port, 156, "schedd1.9.0", kDispatch), 2);

    EXPECT_EQ(order(r.port, 53, kStep), 1);
    ASSERT_TRUE(r.noted("got.2"));  // SIGINT
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch + 1), 0);  // ended, another dispatch
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch), 2);      // ended here with this dispatch
    EXPECT_EQ(order(r.port, 56, "schedd1.9.0"), -1);        // known nowhere
    EXPECT_EQ(order(r.port, 53, "schedd1.9.0"), 0);
}

// A verify with another dispatch time ends the stray instance (SIGQUIT); a vacate gives the
// step back (SIGTSTP to the starter).
TEST(JobCommands, VacateAndStrayInstance) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    EXPECT_EQ(order(r.port, 56, kStep), 1);
    ASSERT_TRUE(r.noted("got.20"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_VACATED));

    ASSERT_TRUE(waitUntil([&] { return !exists(r.exec + "/job_status." + kStep); }));
    ASSERT_TRUE(r.runStep(kDispatch + 50));
    EXPECT_EQ(order(r.port, 55, kStep, kDispatch + 49), 0);
    ASSERT_TRUE(r.noted("got.3"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
}

// Down the tree: the signal order reaches the starter, complete ends the step, a kill of a step
// that is no longer here answers 8, remove-files takes the ended step's files, and orders that
// come from a stranger's connection are refused.
TEST(JobCommands, HierarchicalCommands) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    ASSERT_TRUE(hierOrder(r.port, 219, kStep, kDispatch, 10));
    ASSERT_TRUE(r.noted("signal.10.219.2.1"));
    ASSERT_TRUE(hierOrder(r.port, 89, kStep, kDispatch, -1, "127.0.0.2"));
    ASSERT_TRUE(hierOrder(r.port, 89, kStep, kDispatch));
    ASSERT_TRUE(r.noted("complete"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_COMPLETED));
    // The stranger's complete was refused: its word goes back to the originator.
    EXPECT_TRUE(waitUntil([&] {
        auto w = r.schedd.results();
        return std::find(w.begin(), w.end(), 0x80) != w.end();
    }));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));

    ASSERT_TRUE(hierOrder(r.port, 53, kStep, kDispatch));
    ASSERT_TRUE(waitUntil([&] {
        auto w = r.schedd.results();
        return std::find(w.begin(), w.end(), 8) != w.end();
    }));

    // A stranger's remove-files is refused and leaves the files; the scheduler daemon's takes them.
    auto refusals = [&] {
        std::string log = r.log();
        int n = 0;
        for (size_t at = 0; (at = log.find("did not come from the step's scheduler daemon", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    int refusedBefore = refusals();
    ASSERT_TRUE(hierOrder(r.port, 17, kStep, kDispatch, -1, "127.0.0.2"));
    ASSERT_TRUE(waitUntil([&] { return refusals() > refusedBefore; }));
    EXPECT_TRUE(exists(r.term + "/job_status." + kStep));
    ASSERT_TRUE(hierOrder(r.port, 17, kStep, kDispatch));
    EXPECT_TRUE(waitUntil([&] { return !exists(r.term + "/job_status." + kStep); }));
    EXPECT_NE(r.log().find("H_RM_STARTD_FILES: Received RmStartdFiles order for step"), std::string::npos);
}

// A drain refuses new steps until Resume.
TEST(JobCommands, DrainBlocksStartsUntilResume) {
    Rig r;
    ASSERT_TRUE(r.start());
    machineCommand(r.port, 45);
    ASSERT_TRUE(waitUntil([&] { return r.log().find("Got DRAIN command.") != std::string::npos; }));
    EXPECT_EQ(jobStart(r.port, kDispatch), 1);  // answered before the decision
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REJECTED));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));
    // The ended step's files are removed (17) only at the word of its scheduler daemon.
    auto rmFiles = [&](const char* source) {
        string sid(kStep);
        request(r.port, source, 17, [&](BvStream& s) { return s.route(sid) != 0; }, nullptr);
    };
    rmFiles("127.0.0.2");
    ASSERT_TRUE(waitUntil([&] { return r.log().find("refused: it did not come from the step's scheduler daemon") != std::string::npos; }));
    EXPECT_TRUE(exists(r.term + "/job_status." + kStep));
    rmFiles("127.0.0.6");
    EXPECT_TRUE(waitUntil([&] { return !exists(r.term + "/job_status." + kStep); }));
    machineCommand(r.port, 46);
    ASSERT_TRUE(waitUntil([&] { return r.log().find("Got RESUME command.") != std::string::npos; }));
    ASSERT_TRUE(r.runStep(kDispatch + 100));
    EXPECT_EQ(order(r.port, 89, kStep), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_COMPLETED));
}

// Suspend stops every step's starter (SIGUSR1), Resume lets it go on (SIGCONT), Flush vacates
// it (SIGUSR2) and refuses new steps until Resume.
TEST(JobCommands, SuspendResumeAndFlushReachTheStarters) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    machineCommand(r.port, 48);
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGUSR1)));
    machineCommand(r.port, 46);
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGCONT)));
    machineCommand(r.port, 47);
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGUSR2)));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_VACATED));
    ASSERT_TRUE(waitUntil([&] { return !exists(r.exec + "/job_status." + kStep); }));
    EXPECT_EQ(jobStart(r.port, kDispatch + 7), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REJECTED));
}

// SIGTERM with a running step: the starter is told to end, the daemon waits for the step's end
// and exits; the final report that did not get through is made again after the next start.
TEST(JobCommands, ShutdownWaitsForTheStepAndTheEndIsReportedAfterRestart) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    r.schedd.garbleFinal = true;
    int status = r.startd.stop(SIGTERM, 60);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(r.noted("got." + std::to_string(SIGTERM)));
    EXPECT_NE(r.log().find("Queued work completed."), std::string::npos);
    ASSERT_TRUE(exists(r.term + "/job_status." + kStep));

    r.schedd.garbleFinal = false;
    size_t before = r.schedd.codes().size();
    brevtest::Daemon again;
    ASSERT_TRUE(again.start("Brev_startd", {"-f", "-c", r.comm}, r.env, r.tc.dir() + "/log/out2"));
    ASSERT_TRUE(waitUntil([&] { return r.schedd.codes().size() > before; }));
    EXPECT_EQ(r.schedd.codes().back(), Status::STATE_VACATED);
    EXPECT_TRUE(waitUntil([&] { return !exists(r.term + "/job_status." + kStep); }));
}

// Vacate and kill down the tree with a signal for the tasks go to the starter as signal orders
// (the starter signals the tasks first); verify down the tree answers 3, 8 or 17.
TEST(JobCommands, HierarchicalSignalsAndVerify) {
    Rig r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    ASSERT_TRUE(hierOrder(r.port, 55, kStep, kDispatch));      // running here: 3, nothing reported
    ASSERT_TRUE(hierOrder(r.port, 55, "schedd1.9.0", 0));      // unknown: 8
    ASSERT_TRUE(hierOrder(r.port, 56, kStep, kDispatch, 15));
    ASSERT_TRUE(r.noted("signal.15.56.2.1"));
    ASSERT_TRUE(hierOrder(r.port, 53, kStep, kDispatch, 9));
    ASSERT_TRUE(r.noted("signal.9.53.2.1"));
    ASSERT_TRUE(hierOrder(r.port, 53, kStep, kDispatch));      // already being removed: nothing more
    // The message is answered before it is delivered: the direct kill waits for its delivery,
    // which would otherwise find the step already gone (and report it unknown).
    auto kills = [&] {
        std::string log = r.log(), line = std::string("H_KILL: received transaction from schedd for step ") + kStep;
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return kills() >= 2; })) << r.log();
    EXPECT_EQ(order(r.port, 53, kStep), 1);                    // the direct kill ends it
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    ASSERT_TRUE(waitUntil([&] { return exists(r.term + "/job_status." + kStep); }));
    size_t before = r.schedd.codes().size();
    ASSERT_TRUE(hierOrder(r.port, 55, kStep, kDispatch));      // ended here: 17, reported again
    ASSERT_TRUE(waitUntil([&] { return r.schedd.codes().size() > before; }));
    EXPECT_EQ(r.schedd.codes().back(), Status::STATE_REMOVED);
    ASSERT_TRUE(waitUntil([&] { return r.schedd.results().size() >= 2; }));
    EXPECT_EQ(r.schedd.results(), (std::vector<int>{8, 17}));
}

namespace {

// A direct order without an answer (95, 96) from a given source.
void noAnswerOrder(int port, int number, const char* source) {
    string sid(kStep);
    request(port, source, number, [&](BvStream& s) { return s.route(sid) != 0; }, nullptr);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// JobPreempt stops the step's processes and tells the starter, whose preempted status frees the
// machine's starter; JobResume lets the processes go on. A stranger's preempt is refused. The
// preempt and resume marks travel with the step's statuses to the scheduler daemon.
TEST(JobCommands, PreemptStopsTheStepAndResumeGivesItBack) {
    Rig r;
    r.flag("child");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    ASSERT_TRUE(waitUntil([&] { return r.childState() == 'S'; }));

    noAnswerOrder(r.port, 95, "127.0.0.2");
    ASSERT_TRUE(r.logged("refused: it did not come from the step's scheduler daemon"));
    EXPECT_EQ(r.childState(), 'S');

    noAnswerOrder(r.port, 95, "127.0.0.6");
    ASSERT_TRUE(r.noted("preempt.0"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PREEMPTED));
    EXPECT_EQ(r.childState(), 'T');
    EXPECT_TRUE(has(r.schedd.lastEvents(), "preempt_start,"));
    EXPECT_TRUE(r.logged("The max_starters  are (1) and the starters in use are (0)."));

    noAnswerOrder(r.port, 96, "127.0.0.6");
    ASSERT_TRUE(r.noted("unpreempt"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_RUNNING));
    EXPECT_TRUE(waitUntil([&] { return r.childState() == 'S'; }));
    EXPECT_TRUE(r.logged("The max_starters are (1) and the starters in use are (1)."));

    // Removed while preempted: the stopped processes go on, so that they can end.
    unlink((r.tc.dir() + "/preempt.0").c_str());
    noAnswerOrder(r.port, 95, "127.0.0.6");
    ASSERT_TRUE(r.noted("preempt.0"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PREEMPTED));
    EXPECT_EQ(order(r.port, 53, kStep), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    EXPECT_TRUE(has(r.log(), "its stopped processes are continued so that they can end."));
    EXPECT_TRUE(has(r.schedd.lastEvents(), "preempt_start,preempt_end,preempt_start,")) << r.schedd.lastEvents();
    EXPECT_FALSE(has(r.log(), "can't write status file"));
}

// Down the tree: a preempt that arrives before the starter reported the step ready waits for
// that report; the accounting checkpoint marks (215, 216) are recorded with the step; resume
// lets it go on. The final status carries every mark in order.
TEST(JobCommands, HierarchicalPreemptResumeAndAccountingMarks) {
    Rig r;
    r.flag("child");
    r.flag("hold");
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch), 1);
    ASSERT_TRUE(waitUntil([&] { return exists(r.tc.dir() + "/childpid"); }));

    ASSERT_TRUE(hierOrder(r.port, 95, kStep, kDispatch, -1, "127.0.0.6", 1));
    ASSERT_TRUE(r.logged("setting a pending preempt request"));
    EXPECT_FALSE(exists(r.tc.dir() + "/preempt.1"));
    r.flag("release");
    ASSERT_TRUE(r.noted("preempt.1")) << r.log();
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PREEMPTED));
    EXPECT_EQ(r.childState(), 'T');

    ASSERT_TRUE(hierOrder(r.port, 215, kStep, kDispatch));
    ASSERT_TRUE(r.logged("Accounting event checkpoint_start recorded"));
    ASSERT_TRUE(hierOrder(r.port, 216, kStep, kDispatch));
    ASSERT_TRUE(r.logged("Accounting event checkpoint_end recorded"));
    ASSERT_TRUE(hierOrder(r.port, 96, kStep, kDispatch));
    ASSERT_TRUE(r.noted("unpreempt"));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_RUNNING));
    EXPECT_TRUE(waitUntil([&] { return r.childState() == 'S'; }));
    ASSERT_TRUE(r.logged("Accounting event preempt_end recorded"));

    EXPECT_EQ(order(r.port, 53, kStep), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    EXPECT_TRUE(has(r.schedd.lastEvents(), "preempt_start,checkpoint_start,checkpoint_end,preempt_end,"))
        << r.schedd.lastEvents();
}

// The run policy on every poll: SUSPEND suspends a running step (SIGUSR1), CONTINUE lets it go
// on (SIGCONT), VACATE vacates a suspended one (SIGUSR2), and KILL ends one that does not leave
// the machine while it is being vacated (SIGQUIT).
TEST(JobCommands, RunPolicySuspendsContinuesVacatesAndKills) {
    Rig r({{"SUSPEND", "LoadAvg > 2.0"}, {"CONTINUE", "LoadAvg < 1.0"}, {"VACATE", "LoadAvg > 8.0"},
           {"KILL", "LoadAvg > 9.0"}});
    r.flag("stubborn");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.runStep());
    const std::string usr1 = "got." + std::to_string(SIGUSR1);
    r.load("3.00");
    ASSERT_TRUE(r.noted(usr1));
    r.load("0.50");
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGCONT)));
    unlink((r.tc.dir() + "/" + usr1).c_str());
    r.load("3.00");
    ASSERT_TRUE(r.noted(usr1));
    r.load("8.50");
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGUSR2)));
    EXPECT_FALSE(exists(r.tc.dir() + "/got." + std::to_string(SIGQUIT)));
    r.load("9.50");
    ASSERT_TRUE(r.noted("got." + std::to_string(SIGQUIT)));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REMOVED));
    EXPECT_TRUE(has(r.log(), "Called kill_job(NOT_OK)"));
}

// A run-policy expression that cannot be evaluated ends the daemon at the poll that meets it.
TEST(JobCommands, UnreadableRunPolicyEndsTheDaemon) {
    Rig r(std::map<std::string, std::string>{{"SUSPEND", "LoadAvg >"}});
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch), 1);
    int status = r.startd.waitExit(30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(has(r.log(), "Can't evaluate machine boolean \"SUSPEND\""));
}

// A step that stays starting for more than 300 s is verified with its scheduler daemon (its
// status is reported again); one that needs network tables, which this machine does not
// build, is refused with reason 29. The policy's clock runs 400 s ahead.
TEST(JobCommands, AStepStartingTooLongIsVerified) {
    Rig r({}, {{"BREV_STARTD_CLOCK_OFFSET", "400"}});
    r.flag("hold");
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch), 1);
    ASSERT_TRUE(r.logged("found in pending state, verifying status with schedd."));
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_PENDING));
}

TEST(JobCommands, AStepStartingTooLongWithoutItsTablesIsRefused) {
    Rig r({}, {{"BREV_STARTD_CLOCK_OFFSET", "400"}});
    r.flag("hold");
    ASSERT_TRUE(r.start());
    ASSERT_EQ(jobStart(r.port, kDispatch, 1), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_REJECTED));
    EXPECT_TRUE(has(r.schedd.lastText(), "Startd could not build all Network Tables in time for the Step schedd1.1.0"))
        << r.schedd.lastText();
}
