// A step's road through the real Brev_startd: a fake scheduler daemon sends the start order,
// the daemon starts a fake starter (this test program in starter mode) with the exact command
// line, hands it its step (88), takes its statuses (63), reports them to the scheduler daemon
// (63 with the 99 handshake, 60), and moves the step's files to "terminated/" at its end.  A
// restart while the step runs takes it back from its starter; a restart after its end reports
// the final status again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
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
#include "daemon/StatusFile.h"
#include "daemon/TransAction.h"
#include "tests/support/FakePeer.h"
#include "tests/support/FakeSchedd.h"
#include "tests/support/FakeStarter.h"
#include "tests/support/Skip.h"
#include "tests/support/TestRole.h"
#include "tests/support/Wait.h"
#include "wire/StepMessages.h"

namespace {

using brevtest::sendStatus;
using brevtest::sendUnix;

// ---- the fake starter ------------------------------------------------------------------------


int fakeStarter(const std::vector<std::string>& args) {
    const char* dir = getenv("BREV_FAKE_STARTER_DIR");
    std::string stepId, comm;
    {
        std::ofstream out(std::string(dir) + "/starter.argv." + std::to_string(getpid()));
        for (size_t i = 1; i < args.size(); ++i) out << (i > 1 ? " " : "") << args[i];
        out << "\n";
    }
    if (const char* log = getenv("STARTD_FAKE_STARTER_LOG"))
        std::ofstream(std::string(log) + "." + std::to_string(getpid())) << "fake starter " << getpid() << " was here\n";
    brevtest::starterArgs(args, stepId, comm);
    if (args.size() > 1 && args[1] == "-r") return 0;  // a recovery starter that finds nothing to do
    // A starter outlives its daemon's restart: out of the daemon's process group (which the
    // test harness kills), and it ends on its own once the test lets it finish.
    setsid();
    if (!getenv("STARTD_FAKE_TERM_EXITS")) signal(SIGTERM, SIG_IGN);
    // Our own socket, on which a restarted daemon asks for the job (88).
    Job* job = nullptr;
    std::mutex mu;
    std::string mine;
    int lfd = brevtest::listenStarterSocket(comm, mine);
    // Slow to hand the step back: a restarted daemon's 88 is held unanswered until the test
    // has its verdict (or has ended), so the daemon gives up waiting for it.
    const bool slowHandBack = getenv("STARTD_FAKE_SLOW_HANDBACK") != nullptr;
    auto serve = [&, dir](int fd) {
        BvStream s(new FileDesc(fd), true);
        for (;;) {
            s.decode();
            if (!s.routeHeader()) break;
            int n = routeNumber(s.routeWord());
            if (n == 0) break;
            if (n != 128) s.skiprecord();
            if (n == 128) {
                s.setRouteWord(0x45000080);
                Job* j = Job::createNew();
                j->get_ref("fake starter");
                Element* e = j;
                if (!Element::route_decode(s, e)) break;
                {
                    std::lock_guard<std::mutex> g(mu);
                    job = j;
                }
                s.encode();
                int one = 1;
                s.route(one);
                s.endofrecord(TRUE);
                continue;
            }
            if (n == 88 && slowHandBack) {
                std::ofstream(std::string(dir) + "/sendjob." + std::to_string(getpid()));
                struct stat st;
                std::string verdict = std::string(dir) + "/finish";
                brevtest::waitUntil([&] { return stat(verdict.c_str(), &st) == 0 || stat(dir, &st) != 0; },
                                    std::chrono::seconds(60));
                break;
            }
            if (n == 88) {
                std::lock_guard<std::mutex> g(mu);
                s.encode();
                brev::wire::SendJobReply reply;
                reply.job = job;
                reply.starterPid = getpid();
                reply.encode(s);
                s.endofrecord(TRUE);
            }
            if (n == 75) {
                std::ofstream(std::string(dir) + "/pinged." + std::to_string(getpid()), std::ios::app) << "ping\n";
                s.encode();
                int one = 1;
                s.route(one);
                s.endofrecord(TRUE);
            }
        }
    };
    // Each connection on a thread of its own: a held request does not hold the next one.
    std::thread([&, lfd] {
        for (;;) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            std::thread(serve, fd).detach();
        }
    }).detach();

    if (stepId.empty()) {
        // Prestarted: announce ourselves and wait for a step (128).
        int pid = getpid();
        // The daemon's Unix socket may not be listening yet: try again as the real starter does.
        brevtest::waitUntil([&] {
            return sendUnix(comm + "/startd_sun", 129, [&](BvStream& s) { return s.route(pid) != 0; }, nullptr);
        });
        std::ofstream(std::string(dir) + "/prestarted.announced");
        // Until a step comes, or the test has ended and taken its directory with it.
        brevtest::waitUntil(
            [&] {
                struct stat st;
                std::lock_guard<std::mutex> g(mu);
                return job != nullptr || stat(dir, &st) != 0;
            },
            std::chrono::seconds(30));
        Job* j;
        {
            std::lock_guard<std::mutex> g(mu);
            j = job;
        }
        if (!j) return 9;
        std::ofstream(std::string(dir) + "/prestarted.got." + std::string(j->firstStep()->id().c_str()));
    }
    // Ask for the step, unless it came with the prestart.
    Job* asked = job ? nullptr : brevtest::askForStep(comm, stepId);
    if (asked) {
        std::lock_guard<std::mutex> g(mu);
        job = asked;
    }
    if (!job) return 7;
    Step* step = job->firstStep();
    std::ofstream(std::string(dir) + "/machines." + std::to_string(step->machineCount()));
    if (!sendStatus(comm, step, Status::STATE_RUNNING)) return 8;
    if (getenv("STARTD_FAKE_DIE")) _exit(0);  // ends without a final status
    // Wait until the test lets the step finish, or has ended and taken its directory with it.
    std::string finish = std::string(dir) + "/finish";
    struct stat st;
    brevtest::waitUntil([&] { return stat(finish.c_str(), &st) == 0 || stat(dir, &st) != 0; },
                        std::chrono::seconds(30));
    if (stat(dir, &st) == 0) brevtest::waitUntil([&] { return sendStatus(comm, step, Status::STATE_COMPLETED); });
    unlink(mine.c_str());
    return 0;
}

// This program is also the fake starter: the daemon runs it with the starter's arguments.
BREV_TEST_ROLE_MAIN(fake_starter) {
    BvConfig::setLocalHostName(string("node1"));
    return fakeStarter(std::vector<std::string>(argv, argv + argc));
}

// ---- the fake scheduler daemon -------------------------------------------------------------------

using brevtest::FakeDaemon;
using brevtest::FakeSchedd;

Job* makeJob(int dispatchTime, int checkpoint, bool twoMachines = false) {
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
    step->stepVars()->checkpoint = checkpoint;
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine("node1"));
    step->addMachine(m, new Status(Status::STATE_PENDING));
    if (twoMachines)
        step->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine("other")), new Status(Status::STATE_PENDING));
    return job;
}

// A start order from the scheduler daemon's machine (127.0.0.6); the daemon's answer.
int sendJobStart(int port, int dispatchTime, int checkpoint = StepVars::CKPT_NOT_CHECKPOINTABLE,
                 const char* source = "127.0.0.6") {
    Job* job = makeJob(dispatchTime, checkpoint);
    // The daemon's listener opens just after its first report: try for a while.
    int fd = -1;
    brevtest::waitUntil([&] { return (fd = brevtest::connectFrom(source, port)) >= 0; }, std::chrono::seconds(10));
    if (fd < 0) return -99;
    BvStream s(new FileDesc(fd), true);
    s.encode();
    s.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::JobStart));
    brev::wire::DirectJobStart order;
    order.job = job;
    brev::wire::StepAnswer answer{-98};
    if (s.routeHeader() && order.encode(s) && s.endofrecord(TRUE)) {
        s.decode();
        if (!answer.decode(s)) answer.value = -97;
        s.skiprecord();
    }
    s.encode();
    s.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, 0));
    s.routeHeader();
    s.endofrecord(TRUE);
    job->rel_ref("test");
    return answer.value;
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

using brevtest::selfExe;
using brevtest::waitUntil;

struct StepCluster {
    int prestarted;
    brevtest::TestCluster tc;
    int port = brevtest::freePort();
    FakeSchedd schedd{"127.0.0.6", true};
    FakeDaemon cm{"127.0.0.3"};
    std::map<std::string, std::string> env;
    std::string exec, comm;
    explicit StepCluster(int prestartedStarters = 0, std::vector<std::pair<std::string, std::string>> extra = {})
        : prestarted(prestartedStarters) {
        exec = tc.dir() + "/exec";
        comm = tc.dir() + "/comm";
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
        for (auto& kv : extra) tc.set(kv.first, kv.second);
        tc.machine("node1", "127.0.0.1", {"PRESTARTED_STARTERS = " + std::to_string(prestarted),
                                          "STARTD_STREAM_PORT = " + std::to_string(port),
                                          "STARTD_DGRAM_PORT = " + std::to_string(brevtest::freePort())});
        tc.machine("other", "127.0.0.2");
        tc.machine("schedd1", "127.0.0.6", {"SCHEDD_STREAM_PORT = " + std::to_string(schedd.peer.port())});
        tc.machine("cm1", "127.0.0.3", {"NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.port())});
        tc.write();
        env = tc.env("node1");
        env["BREV_ROOT_PREFIX"] = tc.dir() + "/root";
        env["BREV_FAKE_STARTER_DIR"] = tc.dir();
        env["BREV_TEST_ROLE"] = "fake_starter";
        env["STARTD_FAKE_STARTER_LOG"] = tc.dir() + "/log/StarterLog";
        // The test process builds jobs for node1 with the same configuration.
        setenv("BREV_CFG", tc.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "schedd1", 1);
        string err;
        BvConfig::readConfiguration(err);
    }
    ~StepCluster() {
        std::ofstream(tc.dir() + "/finish");  // let a waiting fake starter end
    }
    std::string starterArgv() {
        std::string found;
        waitUntil([&] {
            std::string out = brevtest::TestCluster::readFile(tc.dir() + "/" + firstArgvFile());
            if (!out.empty()) found = out;
            return !found.empty();
        });
        return found;
    }
    std::vector<std::string> allArgv() {
        std::vector<std::string> out;
        DIR* d = opendir(tc.dir().c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (!std::strncmp(e->d_name, "starter.argv.", 13))
                out.push_back(brevtest::TestCluster::readFile(tc.dir() + "/" + e->d_name));
        if (d) closedir(d);
        return out;
    }
    std::string firstArgvFile() {
        DIR* d = opendir(tc.dir().c_str());
        std::string name;
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (!std::strncmp(e->d_name, "starter.argv.", 13)) name = e->d_name;
        if (d) closedir(d);
        return name;
    }
};

}  // namespace

TEST(StartdSteps, StartReportEndAndRestart) {
    StepCluster su;
    const int dispatch = 1700000000;
    const std::string id = "schedd1.1.0";
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));

    // A checkpointable step is refused (no checkpoint product here); the order itself is taken.
    // A start order: accepted; the starter is started with its exact command line.
    EXPECT_EQ(sendJobStart(su.port, dispatch), 1);
    std::string argv = su.starterArgv();
    EXPECT_EQ(argv, "-p 204 -s " + id + " -c " + su.comm + "\n");
    EXPECT_TRUE(exists(su.exec + "/job_status." + id));

    // The starter fetched its step (88) and reported RUNNING (63): the scheduler daemon gets it,
    // after asking once for the number of networks.
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    EXPECT_EQ(su.schedd.codes()[0], Status::STATE_RUNNING);
    ASSERT_TRUE(waitUntil([&] { std::lock_guard<std::mutex> g(su.schedd.mu); return su.schedd.networks >= 0; }));
    EXPECT_EQ(su.schedd.networks, 0);

    // The same order again is ignored (2); one of another dispatch is refused (-1).
    EXPECT_EQ(sendJobStart(su.port, dispatch), 2);
    EXPECT_EQ(sendJobStart(su.port, dispatch + 5), -1);

    // The daemon restarts while the step runs (ends at once, without its shutdown): the new
    // daemon takes the step back from its starter.
    ASSERT_EQ(startd.stop(SIGQUIT, 20) >> 8, 1);
    brevtest::Daemon startd2;
    ASSERT_TRUE(startd2.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out2"));
    ASSERT_TRUE(waitUntil([&] {
        return brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog").find("taken back from its starter") !=
               std::string::npos;
    }));

    // The step ends: COMPLETED and its accounting reach the scheduler daemon, the files move
    // to the terminated directory and the step is gone.
    std::ofstream(su.tc.dir() + "/finish");
    ASSERT_TRUE(waitUntil([&] {
        auto c = su.schedd.codes();
        return !c.empty() && c.back() == Status::STATE_COMPLETED;
    }));
    ASSERT_TRUE(waitUntil([&] { return exists(su.exec + "/terminated/job_status." + id); }));
    EXPECT_FALSE(exists(su.exec + "/job_status." + id));
    {
        std::lock_guard<std::mutex> g(su.schedd.mu);
        ASSERT_FALSE(su.schedd.acct.empty());
        EXPECT_EQ(su.schedd.acct.back(), Status::STATE_COMPLETED);
    }
    // An order for the step that already ended here is ignored.
    EXPECT_EQ(sendJobStart(su.port, dispatch), 2);

    // After another restart the terminated step's final status is reported again, and its
    // files go once the scheduler daemon has answered.
    size_t before = su.schedd.codes().size();
    ASSERT_EQ(startd2.stop(SIGQUIT, 20) >> 8, 1);
    brevtest::Daemon startd3;
    ASSERT_TRUE(startd3.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out3"));
    ASSERT_TRUE(waitUntil([&] { return su.schedd.codes().size() > before; }));
    EXPECT_EQ(su.schedd.codes().back(), Status::STATE_COMPLETED);
    EXPECT_TRUE(waitUntil([&] { return !exists(su.exec + "/terminated/job_status." + id); }));
    int status = startd3.stop(SIGTERM, 30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The pid of the step's (first) starter, from the name of its argument file.
int starterPidOf(StepCluster& su) {
    su.starterArgv();
    std::string name = su.firstArgvFile();
    return name.size() > 13 ? std::atoi(name.c_str() + 13) : -1;
}

// Gone: no such process, or one that has ended and waits to be reaped.
bool processGone(int pid) {
    std::string stat = brevtest::TestCluster::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// A starter that outlives the daemon's restart but does not hand the step back in time: the
// new daemon lists the step from its file and pings the starter; the answer has the step's
// status reported once, the starter goes on (no recovery starter) and completes the step.
TEST(StartdSteps, ARestartedDaemonPingsAStarterSlowToHandTheStepBack) {
    StepCluster su;
    su.env["STARTD_FAKE_SLOW_HANDBACK"] = "1";
    const std::string id = "schedd1.1.0";
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000000), 1);
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    const int pid = starterPidOf(su);
    const size_t before = su.schedd.codes().size();

    ASSERT_EQ(startd.stop(SIGQUIT, 20) >> 8, 1);
    brevtest::Daemon startd2;
    ASSERT_TRUE(startd2.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out2"));
    const std::string pinged = su.tc.dir() + "/pinged." + std::to_string(pid);
    ASSERT_TRUE(waitUntil([&] { return exists(pinged); }, std::chrono::seconds(60)))
        << brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog");
    EXPECT_TRUE(exists(su.tc.dir() + "/sendjob." + std::to_string(pid)));
    ASSERT_TRUE(waitUntil([&] { return su.schedd.codes().size() > before; }, std::chrono::seconds(30)));

    std::ofstream(su.tc.dir() + "/finish");
    ASSERT_TRUE(waitUntil([&] {
        auto c = su.schedd.codes();
        return !c.empty() && c.back() == Status::STATE_COMPLETED;
    }));
    ASSERT_TRUE(waitUntil([&] { return exists(su.exec + "/terminated/job_status." + id); }));
    auto codes = su.schedd.codes();
    EXPECT_EQ(std::vector<int>(codes.begin() + before, codes.end()),
              (std::vector<int>{Status::STATE_RUNNING, Status::STATE_COMPLETED}));
    EXPECT_EQ(brevtest::TestCluster::readFile(pinged), "ping\n");
    EXPECT_EQ(su.allArgv().size(), 1u) << "a recovery starter was started";
    int status = startd2.stop(SIGTERM, 30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The step's starter ended while the daemon was down: the restarted daemon reports the step
// back to idle with the reason, once, and its files go once the scheduler daemon has the
// report, so that no later start of the daemon reports it again.
TEST(StartdSteps, AStepWhoseStarterIsGoneAfterARestartIsReportedOnceAsNotTakenBack) {
    StepCluster su;
    const std::string id = "schedd1.1.0";
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000000), 1);
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    const int pid = starterPidOf(su);
    ASSERT_GT(pid, 0);
    const size_t before = su.schedd.codes().size();

    ASSERT_EQ(startd.stop(SIGQUIT, 20) >> 8, 1);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return processGone(pid); }));
    brevtest::Daemon startd2;
    ASSERT_TRUE(startd2.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out2"));
    ASSERT_TRUE(waitUntil([&] { return su.schedd.codes().size() > before; }))
        << brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog");
    ASSERT_TRUE(waitUntil([&] {
        return !exists(su.exec + "/job_status." + id) && !exists(su.exec + "/terminated/job_status." + id);
    })) << brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog");
    {
        std::lock_guard<std::mutex> g(su.schedd.mu);
        ASSERT_EQ(su.schedd.statuses.size(), before + 1);
        EXPECT_EQ(su.schedd.statuses.back(), Status::STATE_BACK_TO_IDLE);
        ASSERT_EQ(su.schedd.texts.size(), su.schedd.statuses.size());
        EXPECT_NE(su.schedd.texts.back().find("Startd could not read Job Status File or reach the Starter."),
                  std::string::npos)
            << su.schedd.texts.back();
    }
    EXPECT_EQ(su.allArgv().size(), 1u) << "a recovery starter was started";

    startd2.stop(SIGTERM, 30);
}

// A daemon that ended between making a step's status file and recording the start in it
// (its master died at that moment) leaves a file with no dispatch time: the next daemon
// reports nothing for it, removes it, and takes the step's next start order.
TEST(StartdSteps, AStartCutShortBeforeItWasRecordedDoesNotHoldTheStep) {
    struct Row {
        const char* what;
        bool withScheddHost;
    };
    for (const Row& row : {Row{"an empty file", false}, Row{"the scheduler daemon's host only", true}}) {
        SCOPED_TRACE(row.what);
        StepCluster su;
        const std::string id = "schedd1.1.0";
        const std::string file = su.exec + "/job_status." + id;
        {
            StatusFile f(su.exec.c_str(), string(id.c_str()));
            ASSERT_EQ(f.create(), StatusFile::OK);
            string host("schedd1");
            if (row.withScheddHost) {
                ASSERT_EQ(f.save(StatusFile::SCHEDD_HOST, &host), 0);
            }
        }
        brevtest::Daemon startd;
        ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
        ASSERT_TRUE(su.cm.waitFor(20));
        EXPECT_EQ(sendJobStart(su.port, 1700000000), 1);
        ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
        // The first report is the new start's, not a rejection of the cut-short one.
        EXPECT_EQ(su.schedd.codes()[0], Status::STATE_RUNNING);
        std::ofstream(su.tc.dir() + "/finish");
        ASSERT_TRUE(waitUntil([&] {
            auto c = su.schedd.codes();
            return !c.empty() && c.back() == Status::STATE_COMPLETED;
        }));
        EXPECT_FALSE(exists(file));
        startd.stop(SIGTERM, 30);
    }
}

TEST(StartdSteps, CheckpointableStepIsRefusedWithoutTheProduct) {
    StepCluster su;
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000100, 0), 1);  // the answer comes before the decision
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    EXPECT_EQ(su.schedd.codes().back(), Status::STATE_REJECTED);
    EXPECT_TRUE(su.firstArgvFile().empty());  // no starter was started
    EXPECT_TRUE(waitUntil([&] { return exists(su.exec + "/terminated/job_status.schedd1.1.0"); }));
}

// A starter program that cannot be executed: the step is refused with the reason in the log,
// and the daemon goes on taking orders.
TEST(StartdSteps, StarterThatCannotBeExecutedRefusesTheStep) {
    StepCluster su(0, {{"STARTER", "/nonexistent/Brev_starter"}});
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000150), 1);
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    EXPECT_EQ(su.schedd.codes().back(), Status::STATE_REJECTED);
    std::string log = brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog");
    EXPECT_NE(log.find("Can't spawn new Starter Process, Step schedd1.1.0 errno 2."), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return exists(su.exec + "/terminated/job_status.schedd1.1.0"); }));
    EXPECT_EQ(sendJobStart(su.port, 1700000150), 2);  // already ended here: ignored
}

TEST(StartdSteps, HierarchicalStartOrder) {
    StepCluster su;
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    // The scheduler daemon's start order as one hierarchical message (103) for this machine.
    Job* job = makeJob(1700000200, StepVars::CKPT_NOT_CHECKPOINTABLE, true);
    int port = su.port;
    HierarchicalCommunique::portOf = [port](const string&, int) { return port; };
    auto* hc = new HierarchicalCommunique(BV_SCHEDD, BV_STARTD, 0);
    hc->destination(string("node1"));
    hc->originator(string("schedd1"));
    JobStartOrder* order = JobStartOrder::createNew(1);
    order->setJob(job);
    order->stepId = job->firstStep()->id();
    hc->data(order);
    job->rel_ref("test");
    HierarchicalCommunique::rootSend(hc);
    EXPECT_EQ(su.starterArgv(), "-p 204 -s schedd1.1.0 -c " + su.comm + "\n");
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    // The order named two machines; this machine's starter got this machine's part only.
    EXPECT_TRUE(exists(su.tc.dir() + "/machines.1"));
    EXPECT_EQ(su.schedd.codes()[0], Status::STATE_RUNNING);
    std::ofstream(su.tc.dir() + "/finish");
    ASSERT_TRUE(waitUntil([&] {
        auto c = su.schedd.codes();
        return c.back() == Status::STATE_COMPLETED;
    }));
}

TEST(StartdSteps, PrestartedStarterGetsTheStep) {
    StepCluster su(1);
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    // The idle starter is started without a step and announces itself.
    EXPECT_EQ(su.starterArgv(), "-p 204 -c " + su.comm + "\n");
    ASSERT_TRUE(waitUntil([&] {
        return brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog").find("@@@ AvailableStarterCmd") !=
               std::string::npos;
    }));
    EXPECT_EQ(sendJobStart(su.port, 1700000300), 1);
    // It is handed the step (128) and runs it; a new idle starter replaces it.
    ASSERT_TRUE(waitUntil([&] { return exists(su.tc.dir() + "/prestarted.got.schedd1.1.0"); }));
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    EXPECT_EQ(su.schedd.codes()[0], Status::STATE_RUNNING);
    std::ofstream(su.tc.dir() + "/finish");
    ASSERT_TRUE(waitUntil([&] { return su.schedd.codes().back() == Status::STATE_COMPLETED; }));
}

TEST(StartdSteps, OrderFromAnotherMachineIsRefused) {
    StepCluster su;
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000400, StepVars::CKPT_NOT_CHECKPOINTABLE, "127.0.0.2"), 0);
    EXPECT_FALSE(exists(su.exec + "/job_status.schedd1.1.0"));
    EXPECT_TRUE(su.firstArgvFile().empty());
}

TEST(StartdSteps, StarterEndingWithoutFinalStatusGetsARecoveryStarter) {
    StepCluster su;
    su.env["STARTD_FAKE_DIE"] = "1";
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000500), 1);
    // The recovery starter ends too: the running step is given back (vacated) with a message.
    ASSERT_TRUE(waitUntil([&] {
        auto c = su.schedd.codes();
        return !c.empty() && c.back() == Status::STATE_BACK_TO_IDLE;
    }));
    bool recovery = false;
    for (const auto& a : su.allArgv())
        if (a == "-r -p 204 -s schedd1.1.0 -c " + su.comm + "\n") recovery = true;
    EXPECT_TRUE(recovery);
    EXPECT_TRUE(waitUntil([&] { return exists(su.exec + "/terminated/job_status.schedd1.1.0"); }));
    // Both starters' own logs were merged into the starter log.
    EXPECT_TRUE(waitUntil([&] {
        std::string log = brevtest::TestCluster::readFile(su.tc.dir() + "/log/StarterLog");
        size_t first = log.find("was here");
        return first != std::string::npos && log.find("was here", first + 1) != std::string::npos;
    }));
}

TEST(StartdSteps, AccountingReportsWhileTheStepRuns) {
    StepCluster su(0, {{"ACCT", "true"}, {"JOB_ACCT_Q_POLICY", "1"}});
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000600), 1);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(su.schedd.mu);
        return std::find(su.schedd.acct.begin(), su.schedd.acct.end(), (int)Status::STATE_RUNNING) !=
               su.schedd.acct.end();
    }));
    std::ofstream(su.tc.dir() + "/finish");
    ASSERT_TRUE(waitUntil([&] {
        auto c = su.schedd.codes();
        return !c.empty() && c.back() == Status::STATE_COMPLETED;
    }));
}

TEST(StartdSteps, ShutdownEndsStartersAndKeepsTheStepForTheNextStart) {
    StepCluster su;
    su.env["STARTD_FAKE_TERM_EXITS"] = "1";
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000700), 1);
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    // SIGTERM: the starter is told to end, the daemon waits for it and exits 0; the step's
    // status file stays for the daemon's next start, and no final status was made up.
    int status = startd.stop(SIGTERM, 30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(exists(su.exec + "/job_status.schedd1.1.0"));
    EXPECT_EQ(su.schedd.codes().back(), Status::STATE_RUNNING);
    EXPECT_NE(brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog").find("Queued work completed."),
              std::string::npos);
}

TEST(StartdSteps, ShutdownEndsWhenTheResourceManagerCannotBeReached) {
    // The resource manager is configured on a machine where nothing listens.
    StepCluster su(0, {{"RESOURCE_MGR_LIST", "other"}, {"RESOURCE_MGR_STREAM_PORT", std::to_string(brevtest::freePort())}});
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    int status = startd.stop(SIGTERM, 90);
    ASSERT_NE(status, -1) << "Brev_startd did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(brevtest::TestCluster::readFile(su.tc.dir() + "/log/StartLog").find("Shutdown notice to the resource manager not sent"),
              std::string::npos);
}

// With AFFINITY set the step's starter runs on one CPU of its own, and a daemon restarted after
// kill -9 finds the CPU of the starter that survived.
TEST(StartdSteps, StarterIsBoundToACpuOfItsOwnAndARestartedDaemonFindsIt) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2) BREV_SKIP_UNLESS_CI("this test's cpuset has one CPU");
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    StepCluster su(0, {{"AFFINITY", "LOGICAL"}});
    const std::string log = su.tc.dir() + "/log/StartLog";
    brevtest::Daemon startd;
    ASSERT_TRUE(startd.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out"));
    ASSERT_TRUE(su.cm.waitFor(20));
    EXPECT_EQ(sendJobStart(su.port, 1700000000), 1);
    const std::string started = "Starting. Starter process id = ";
    ASSERT_TRUE(brevtest::TestCluster::waitForText(log, started));
    std::string text = brevtest::TestCluster::readFile(log);
    int pid = std::atoi(text.c_str() + text.find(started) + started.size());
    ASSERT_GT(pid, 0);
    std::string allowed;
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line.substr(line.find(':') + 1);
        allowed.erase(0, allowed.find_first_not_of(" \t"));
        return allowed == std::to_string(first);
    })) << allowed;

    // Once the starter runs the step, the daemon alone is killed: its starter lives on.
    ASSERT_TRUE(waitUntil([&] { return !su.schedd.codes().empty(); }));
    kill(startd.pid(), SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(startd.waitExit(20)));
    brevtest::Daemon startd2;
    ASSERT_TRUE(startd2.start("Brev_startd", {"-f", "-c", su.comm}, su.env, su.tc.dir() + "/log/out2"));
    // The table the new daemon builds shows the surviving starter in its CPU's row.
    char row[64];
    std::snprintf(row, sizeof row, "%6d    ", pid);
    const std::string recovered = "recoverCpu(const char*, pid_t): Current Linux Cpu Affinity Table";
    ASSERT_TRUE(waitUntil([&] {
        std::string t = brevtest::TestCluster::readFile(log);
        size_t at = t.find(recovered);
        return at != std::string::npos && t.find(row, at) != std::string::npos;
    }));
    std::ofstream(su.tc.dir() + "/finish");
    startd2.stop(SIGTERM, 30);
}
