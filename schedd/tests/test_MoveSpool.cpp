// Taking over a lost scheduler daemon's spool: bvrmovespool hands the jobs of daemon a1's spool
// (a1 stopped) to the real Brev_schedd of this test, whose central manager, resource manager
// and execution daemons are fakes that answer 156 as each case needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/JobQueue.h"
#include "daemon/TransAction.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/OneMachine.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TestUsers.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "wire/ApiJobMessages.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/ResMgrMessages.h"

using namespace sqtest;
namespace bw = brev::wire;

namespace {

constexpr const char* kLost = "a1";              // the lost daemon's machine
constexpr const char* kLostAddress = "127.0.0.10";
constexpr const char* kExec3 = "127.0.0.6";     // a third execution machine
constexpr const char* kPexa = "127.0.0.9";      // the submitting machine of an interactive job

Layout layout() {
    Layout l;
    l.others.push_back({kLost, kLostAddress});
    l.others.push_back({kExec3, kExec3});
    return l;
}

// One job of the lost spool: a batch job (its executable and job command file in the spool),
// an interactive one, or a batch job whose one step runs on `machines` since `dispatch`.
struct SpoolJob {
    SpoolJob(int n, int k = Job::JOB_BATCH, std::vector<std::string> ms = {}, int d = 0)
        : number(n), kind(k), machines(std::move(ms)), dispatch(d) {}
    int number;
    int kind;
    std::vector<std::string> machines;
    int dispatch;
    std::string submitHost = kLost;
    std::string scheddHost = kLost;  // the lost daemon's machine
    int pexaPort = 0;
    bool running = false;  // Running also without machines
    std::function<void(Job*)> shape;  // changes the job before it is stored
};

void writeSpool(const std::string& dir, const std::vector<SpoolJob>& jobs) {
    mkdir(dir.c_str(), 0700);
    JobQueue q((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    for (const SpoolJob& sj : jobs) {
        Job* job = makeJob(sj.number);
        job->submitHost = string(sj.submitHost.c_str());
        job->scheddHost = string(sj.scheddHost.c_str());
        job->kind = sj.kind;
        job->apiPort = sj.pexaPort;
        job->executableCount = sj.kind == Job::JOB_API ? 0 : 1;
        Step* st = job->firstStep();
        st->createId();  // named after its job's submitting host
        if (!sj.machines.empty() || sj.running) {
            st->state(Step::RUNNING);
            st->dispatchTime = sj.dispatch;
            for (const std::string& m : sj.machines)
                st->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(m.c_str())),
                               new Status(Status::STATE_RUNNING));
        }
        if (sj.shape) sj.shape(job);
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
        if (sj.kind == Job::JOB_API) continue;
        char name[64];
        snprintf(name, sizeof name, "/job%06d.ickpt.0", sj.number);
        std::ofstream(dir + name) << "#!/bin/sh\necho " << sj.number << "\n";
        snprintf(name, sizeof name, "/job%06d.jcf", sj.number);
        std::ofstream(dir + name) << "# @ queue " << sj.number << "\n";
    }
}

// The spool files of a daemon's spool directory, by name.
std::set<std::string> spoolFiles(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("job0", 0) == 0) names.insert(e->d_name);
    closedir(d);
    return names;
}

// The target daemon with fakes: the central manager answers each job's 156 from `cmAnswers`
// (1 when not named), each execution daemon from its own table (1 when not named; an
// execution daemon told to wait answers only once released).
struct MoveSetup {
    std::unique_ptr<ScheddSetup> own;
    ScheddSetup& t;
    std::string host = kOwn;  // the target daemon's machine
    std::unique_ptr<brevtest::FakePeer> exec3;
    std::string lostSpool = t.cluster.dir() + "/a1spool";
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> cmAnswers;
    std::vector<std::string> cmSeen;                 // "<job> <original> <target>"
    std::map<std::string, int> execAnswer;           // by machine address
    std::vector<std::string> execSeen;               // "<machine> <step> <host> <dispatch>"
    std::set<std::string> held;                      // machines that wait before they answer

    MoveSetup()
        : own(std::make_unique<ScheddSetup>(layout(), std::vector<std::pair<std::string, std::string>>{{"BREV_ADMIN", "root"}})),
          t(*own) {
        exec3 = std::make_unique<brevtest::FakePeer>(kExec3, t.exec1->port());
        exec3->on(transNumber(Trans::MoveSpoolJobsCmd), execAnswers(kExec3));
        answer();
    }
    // The fakes of another test's daemon `other`, on machine `name`, answer as here.
    MoveSetup(ScheddSetup& other, const std::string& name) : t(other), host(name) { answer(); }
    void answer() {
        t.cm->on(transNumber(Trans::MoveSpoolJobsCmd), [this](int, BvStream& s) {
            bw::MoveSpoolCheck c;
            if (!c.decode(s)) return;
            int a = 1;
            {
                std::lock_guard<std::mutex> g(mu);
                cmSeen.push_back(c.jobId.str() + " " + c.previousHost.str() + " " + c.targetHost.str());
                if (cmAnswers.count(c.jobId.str())) a = cmAnswers[c.jobId.str()];
            }
            s.encode();
            bw::MoveSpoolAnswer{a}.encode(s);
            s.endofrecord(TRUE);
        });
        t.exec1->on(transNumber(Trans::MoveSpoolJobsCmd), execAnswers(kExec1));
        t.exec2->on(transNumber(Trans::MoveSpoolJobsCmd), execAnswers(kExec2));
    }
    brevtest::FakePeer::Handler execAnswers(const std::string& name) {
        return [this, name](int, BvStream& s) {
            string step, host;
            int dispatch = -1;
            if (!s.route(step) || !s.route(host) || !s.route(dispatch)) return;
            int a = 1;
            {
                std::unique_lock<std::mutex> g(mu);
                execSeen.push_back(name + " " + step.str() + " " + host.str() + " " + std::to_string(dispatch));
                cv.notify_all();
                cv.wait(g, [&] { return !held.count(name); });
                if (execAnswer.count(name)) a = execAnswer[name];
            }
            s.encode();
            s.route(a);
            s.endofrecord(TRUE);
        };
    }
    ~MoveSetup() { release(); }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        held.clear();
        cv.notify_all();
    }
    bool start() { return t.start() && t.started(); }
    // bvrmovespool -h <host> -d <a1's spool>: its exit status; its output in `out`.
    int move(std::string& out) {
        std::string file = t.cluster.dir() + "/movespool.out." + std::to_string(++runs);
        int rc = brevtest::runProgram({std::string(BREV_BIN_DIR) + "/bvrmovespool", "-h", host, "-d", lostSpool},
                                      file, t.cluster.env(host));
        out = brevtest::TestCluster::readFile(file);
        return rc;
    }
    std::vector<std::string> cm() {
        std::lock_guard<std::mutex> g(mu);
        return cmSeen;
    }
    std::vector<std::string> execs() {
        std::lock_guard<std::mutex> g(mu);
        return execSeen;
    }
    int runs = 0;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(MoveSpool, ABatchAnInteractiveAndARunningJobAreAdoptedUnderTheirIdsAndReported) {
    MoveSetup m;
    ASSERT_TRUE(m.start()) << m.t.logText();
    writeSpool(m.lostSpool, {{101}, {102, Job::JOB_API}, {103, Job::JOB_BATCH, {kExec1, kExec2}, 1700005000}});
    std::string out;
    int rc = m.move(out);
    EXPECT_TRUE(brevtest::ranOk(rc)) << out << m.t.logText();
    for (const char* id : {"a1.101", "a1.102", "a1.103"})
        EXPECT_TRUE(has(out, std::string("The records for job ") + id + "@localhost were successfully transferred."))
            << out;
    EXPECT_TRUE(has(out, "The transfer is complete.")) << out;
    // The central manager is asked once per job; the running step's daemons get its dispatch time.
    EXPECT_EQ(m.cm(), (std::vector<std::string>{"a1.101 a1 localhost", "a1.102 a1 localhost",
                                                "a1.103 a1 localhost"}));
    std::vector<std::string> execs = m.execs();
    std::sort(execs.begin(), execs.end());
    EXPECT_EQ(execs, (std::vector<std::string>{"127.0.0.4 a1.103.0 localhost 1700005000",
                                               "127.0.0.5 a1.103.0 localhost 1700005000"}));
    // The batch jobs' files are in this daemon's spool under its own cluster numbers, none under
    // the lost daemon's; the interactive job has none.
    std::set<std::string> files = spoolFiles(m.t.spool);
    EXPECT_EQ(files.size(), 4u) << testing::PrintToString(files);
    for (const std::string& f : files) EXPECT_EQ(f.find("job00010"), std::string::npos) << f;
    // A job offered again is one this daemon manages already: answer 3, 2512-731 with flag 1.
    writeSpool(m.lostSpool + "2", {{101}});
    m.lostSpool += "2";
    // Its final flag 1: the command does not count it as a job that failed to move.
    EXPECT_TRUE(brevtest::ranOk(m.move(out))) << out;
    EXPECT_FALSE(has(out, "The records for job a1.101 were not transferred.")) << out;
    EXPECT_TRUE(has(out, "2512-731 The Brev_schedd on host localhost is already managing a job that has the same job "
                         "identifier as job a1.101."))
        << out;
    EXPECT_EQ(spoolFiles(m.t.spool).size(), 4u);
}

// The central manager's answers and the daemon's state: what the command prints, whether the job
// stays, and whether the managers are reset after the last job.
TEST(MoveSpool, TheManagersAnswersAndADrainingDaemonDecideWhatStays) {
    struct Case {
        const char* name;
        int cmAnswer;      // for the first of two jobs
        bool draining;
        const char* text;  // printed for the first job
        bool kept;         // the first job stays
        bool resets;       // ResetCM 22 to the central manager and to the resource manager
    };
    const Case cases[] = {
        {"found", 1, false, "The records for job a1.201@localhost were successfully transferred.", true, false},
        {"unknown to the manager", 2, false, "The records for job a1.201@localhost were successfully transferred.",
         true, true},
        {"lost daemon not fenced", 4, false, "2512-730 The Brev_schedd on host a1 is not fenced.", false, false},
        {"target fenced", 5, false, "2512-732 The Brev_schedd on host localhost is fenced.", false, false},
        {"other answer", 9, false, "2512-200 Errors encountered, processing halted.", false, false},
        {"draining", 1, true, "2512-726 The Brev_schedd on host localhost is in the drained state.", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoveSetup m;
        m.cmAnswers["a1.201"] = c.cmAnswer;
        ASSERT_TRUE(m.start()) << m.t.logText();
        if (c.draining) {
            ASSERT_TRUE(sendFrom("127.0.0.1", m.t.port, BV_MASTER, transNumber(Trans::DrainSchedd), nullptr));
            ASSERT_TRUE(m.t.logHas("DRAIN_COMMAND: Schedd is draining.")) << m.t.logText();
        }
        writeSpool(m.lostSpool, {{201}, {202}});
        int cmResets = m.t.cm->count(transNumber(Trans::ResetCM));
        int rmResets = m.t.rm->count(transNumber(Trans::ResetCM));
        std::size_t before = spoolFiles(m.t.spool).size();
        std::string out;
        int rc = m.move(out);
        EXPECT_TRUE(has(out, c.text)) << out;
        EXPECT_EQ(has(out, "The records for job a1.201 were not transferred."), !c.kept) << out;
        EXPECT_EQ(brevtest::ranOk(rc), c.kept && !c.draining) << out;
        // The second job, not refused by the manager, is moved unless the daemon drains.
        EXPECT_EQ(has(out, "The records for job a1.202@localhost were successfully transferred."), !c.draining) << out;
        std::size_t expected = before + (c.kept ? 2 : 0) + (c.draining ? 0 : 2);
        EXPECT_EQ(spoolFiles(m.t.spool).size(), expected) << testing::PrintToString(spoolFiles(m.t.spool));
        if (c.resets) {
            EXPECT_TRUE(m.t.cm->waitFor(transNumber(Trans::ResetCM), cmResets + 1));
            EXPECT_TRUE(m.t.rm->waitFor(transNumber(Trans::ResetCM), rmResets + 1));
        }
        // Nothing more than the one reset of each (the daemon's own timers send none meanwhile).
        EXPECT_EQ(m.t.cm->count(transNumber(Trans::ResetCM)), cmResets + (c.resets ? 1 : 0));
        EXPECT_EQ(m.t.rm->count(transNumber(Trans::ResetCM)), rmResets + (c.resets ? 1 : 0));
        // A move undone here tells the resource manager nothing: the job it knows is still the
        // lost daemon's.
        if (!c.kept && !c.draining) {
            EXPECT_TRUE(m.t.logHas("Job a1.201 was not taken in; the resource manager is not told of its end."))
                << m.t.logText();
        }
    }
}

// A job that cannot be given a number of this daemon's (its job queue cannot be written) is
// refused, and the files and record of this daemon's own job of the number the lost daemon gave
// it stay.
TEST(MoveSpool, AJobThatGetsNoNumberHereLeavesTheSameNumberedJobOfThisDaemonAlone) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root");
    if (!brevtest::ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    MoveSetup m;
    std::string small = m.t.cluster.dir() + "/small";
    brevtest::SmallFileSystem fs(small, "size=4m,mode=0755");
    ASSERT_EQ(fs.error(), 0) << strerror(fs.error());
    std::string spool = small + "/spool";
    mkdir(spool.c_str(), 0755);
    m.t.cluster.set("SPOOL", spool);
    ASSERT_TRUE(m.start()) << m.t.logText();
    int own = submitJob(m.t);
    ASSERT_GT(own, 0) << m.t.logText();
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.0", own);
    const std::string ownExecutable = spool + name;
    ASSERT_EQ(access(ownExecutable.c_str(), F_OK), 0);
    // Every block taken, and the numbers taken ahead used up: no number can be given.
    {
        int fd = open((small + "/ballast").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::string block(65536, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, "x", 1) > 0) {
        }
        close(fd);
    }
    std::string host;
    int n = 1;
    ASSERT_TRUE(getJobid(m.t.port, host, n));
    ASSERT_GT(n, 0);
    {
        // A job too large for what is left takes the rest of the queue's room with it.
        Job* big = makeJob(n, "nobody", 400);
        int a1 = 0, a2 = 0;
        ASSERT_TRUE(submit(m.t.port, big, "#!/bin/sh\n", a1, a2));
        big->rel_ref("test");
    }
    for (int i = 0; i < 100 && n > 0; i++) ASSERT_TRUE(getJobid(m.t.port, host, n));
    ASSERT_LT(n, 0);

    writeSpool(m.lostSpool, {{own}});
    std::string out;
    m.move(out);
    EXPECT_TRUE(has(out, "2512-373 Failure storing job a1." + std::to_string(own) + " in JobQueue.")) << out;
    EXPECT_TRUE(has(out, "The records for job a1." + std::to_string(own) + " were not transferred.")) << out;
    EXPECT_EQ(access(ownExecutable.c_str(), F_OK), 0) << "this daemon's own job lost its executable";
    // The lost daemon keeps its job.
    EXPECT_EQ(access((m.lostSpool + name).c_str(), F_OK), 0);
    // With room again, a restart brings this daemon's job back.
    ASSERT_EQ(unlink((small + "/ballast").c_str()), 0);
    ASSERT_EQ(m.t.schedd().stop(SIGTERM, 30), 0);
    ASSERT_TRUE(m.start()) << m.t.logText();
    EXPECT_TRUE(m.t.logHas("1 jobs recovered from the job queue.")) << m.t.logText();
}

TEST(MoveSpool, OneMachineThatLacksTheStepSendsItBackToIdleAndSuccessWaitsForTheOthers) {
    MoveSetup m;
    ASSERT_TRUE(m.start()) << m.t.logText();
    m.execAnswer[kExec3] = 2;
    m.held.insert(kExec1);
    writeSpool(m.lostSpool, {{301, Job::JOB_BATCH, {kExec1, kExec2, kExec3}, 1700006000}});
    std::string out;
    int rc = -1;
    std::thread run([&] { rc = m.move(out); });
    // Two machines answered, one waits: the one that lacks the step reports it idle there (the
    // step is vacated on its other machines on its way back to Idle), and no success is
    // reported yet.
    ASSERT_TRUE(brevtest::waitUntil([&] { return m.execs().size() == 3; })) << m.t.logText();
    EXPECT_TRUE(m.t.logHas("The Startd on host 127.0.0.6 did not find the step a1.301.0")) << m.t.logText();
    EXPECT_TRUE(m.t.logHas("Server (127.0.0.6) is being updated to new state (BACK_TO_IDLE)")) << m.t.logText();
    EXPECT_TRUE(m.t.waitStepState("a1.301.0", "->Vacate Pending(new)")) << m.t.logText();
    EXPECT_FALSE(m.t.logHas("The records for job a1.301@localhost were successfully transferred.", 1));
    m.release();
    run.join();
    EXPECT_TRUE(brevtest::ranOk(rc)) << out;
    EXPECT_TRUE(has(out, "The records for job a1.301@localhost were successfully transferred.")) << out;
}

namespace {
// An interactive job's parallel-environment process that takes each connection and closes it
// unanswered.
struct SilentPexa {
    int port = 0;
    int fd = brevtest::listenOn(kPexa, 0, &port);
    std::atomic<int> accepted{0};
    std::thread loop{[this] {
        for (;;) {
            int c = fd >= 0 ? accept(fd, nullptr, nullptr) : -1;
            if (c < 0) return;
            accepted++;
            close(c);
        }
    }};
    ~SilentPexa() {
        shutdown(fd, SHUT_RDWR);
        loop.join();
        close(fd);
    }
};
}  // namespace

TEST(MoveSpool, AnInteractiveJobsProcessThatNeverAnswersIsTriedFourTimesThenTheJobCompletes) {
    SilentPexa pexa;
    ASSERT_GE(pexa.fd, 0);
    MoveSetup m;
    ASSERT_TRUE(m.start()) << m.t.logText();
    SpoolJob j{401, Job::JOB_API};
    j.submitHost = kPexa;
    j.pexaPort = pexa.port;
    writeSpool(m.lostSpool, {j});
    std::string out;
    EXPECT_TRUE(brevtest::ranOk(m.move(out))) << out;
    EXPECT_TRUE(m.t.logHas("Job 127.0.0.9.401 tried to send schedd host update to PEXA process 4 times. Forcing "
                           "interactive job to complete.",
                           60))
        << m.t.logText();
    // Four attempts (a connection that breaks before its request is written may be made again
    // at once by the queue, within one attempt).
    EXPECT_GE(pexa.accepted.load(), 4);
}

// A running job that came from alpha runs in beta, whose daemon b2 is lost: moved to b1, it
// ends there and its outputs go home to alpha (CopyOutputFilesCmd over the clusters' TLS),
// written in alpha as its owner.
TEST(MoveSpool, ARunningJobFromAnotherClusterSendsItsOutputsHomeWhenItEndsAtTheTarget) {
    if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
    const std::string user = brevtest::OneMachine::jobUser();
    if (user.empty()) BREV_SKIP_UNLESS_CI("no job user");
    const struct passwd pw = *getpwnam(user.c_str());
    const std::string execA = "127.0.7.7", execB = "127.0.7.8";  // beta's fake execution daemons
    RemoteClusters c;
    std::unique_ptr<CapturedMail> alphaMail;
    c.configureAlpha = [&](ScheddSetup& a) {
        alphaMail = std::make_unique<CapturedMail>(a.cluster.dir());
        a.cluster.set("MAIL", alphaMail->program);
        a.cluster.set("BIN", BREV_BIN_DIR);
    };
    c.configureBeta = [&](ScheddSetup& b) {
        for (const std::string& e : {execA, execB}) b.cluster.machine(e, e);
        ASSERT_EQ(symlink(BREV_BIN_DIR "/bvuserproxy", (c.bin + "/bvuserproxy").c_str()), 0);
    };
    ASSERT_EQ(c.start("", true), "");
    ScheddSetup& beta = *c.beta;
    // The owner's trees: alpha's, where the output goes, and beta's, where the job wrote it.
    const std::string home = c.alpha->cluster.dir() + "/home", scratch = beta.cluster.dir() + "/scratch";
    for (const std::string& d : {c.alpha->cluster.dir(), beta.cluster.dir()}) chmod(d.c_str(), 0755);
    for (const std::string& d : {home, scratch}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(chown(d.c_str(), pw.pw_uid, pw.pw_gid), 0);
    }
    std::ofstream(scratch + "/out.m") << "written in beta\n";
    ASSERT_EQ(chown((scratch + "/out.m").c_str(), pw.pw_uid, pw.pw_gid), 0);

    MoveSetup m(beta, "b1");
    m.lostSpool = beta.cluster.dir() + "/b2spool";
    const int dt = 1700007000;
    SpoolJob j{701, Job::JOB_BATCH, {execA, execB}, dt};
    j.submitHost = "a1";  // alpha's gateway, where it was submitted
    j.scheddHost = "b2";
    j.shape = [&](Job* job) {
        job->owner = string(user.c_str());
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->schedulingCluster = "beta";
        ci->submittingCluster = "alpha";
        ci->submittingUser = string(user.c_str());
        ci->submittingScheddHost = "a1";
        job->clusterInfo(ci);
        job->clusterOutputFiles = {{string((home + "/out.m").c_str()), string((scratch + "/out.m").c_str())}};
    };
    writeSpool(m.lostSpool, {j});
    std::string out;
    EXPECT_TRUE(brevtest::ranOk(m.move(out))) << out << beta.logText();
    ASSERT_TRUE(has(out, "The records for job a1.701@b1 were successfully transferred.")) << out << beta.logText();
    EXPECT_EQ(m.execs().size(), 2u);
    // The step ends on both machines.
    for (const std::string& e : {execA, execB})
        EXPECT_TRUE(accepted(report(e.c_str(), beta.port, "a1.701.0", dt, Status::STATE_COMPLETED))) << beta.logText();
    EXPECT_TRUE(alphaMail->waitFor("The output files for job a1.701 have been successfully copied from cluster beta to "
                                   "cluster alpha Schedd a1."))
        << alphaMail->text() << beta.logText() << c.alpha->logText();
    EXPECT_EQ(brevtest::TestCluster::readFile(home + "/out.m"), "written in beta\n");
    EXPECT_EQ(brevtest::ownerOf(home + "/out.m"), pw.pw_uid);
    EXPECT_TRUE(c.alpha->logHas("Receiving remote job from")) << c.alpha->logText();
}

// The update of the process holds the job: a job completed and gone meanwhile is not read
// when the update is given up.
TEST(MoveSpool, AnInteractiveJobCompletedWhileItsProcessIsTriedIsNotReadAfterwards) {
    SilentPexa pexa;
    ASSERT_GE(pexa.fd, 0);
    MoveSetup m;
    ASSERT_TRUE(m.start()) << m.t.logText();
    SpoolJob j{402, Job::JOB_API};
    j.submitHost = kPexa;
    j.pexaPort = pexa.port;
    writeSpool(m.lostSpool, {j});
    std::string out;
    EXPECT_TRUE(brevtest::ranOk(m.move(out))) << out;
    // The job's API process completes it (its idle step ends, the job goes).
    int ack = -99;
    bw::JobTimeRequest r{string("127.0.0.9.402"), 0};
    sendFrom(kPexa, m.t.port, BV_API_PROCESS, transNumber(Trans::CompleteJob),
             [&](BvStream& s) { return r.encode(s) != 0; }, [&](BvStream& s) { return s.route(ack) != 0; });
    EXPECT_EQ(ack, 0) << m.t.logText();
    EXPECT_TRUE(m.t.logHas("tried to send schedd host update to PEXA process 4 times", 60)) << m.t.logText();
    EXPECT_TRUE(m.t.logHas("CompleteJobCmd: Cannot find ScheddJob for job 127.0.0.9.402")) << m.t.logText();
    EXPECT_TRUE(m.t.schedd().running());
}

TEST(MoveSpool, ARegisteredSchedulerLearnsTheJobsNewIdentifiers) {
    MoveSetup m;
    brevtest::RegisteredListener listener("127.0.0.1");
    ASSERT_TRUE(m.start()) << m.t.logText();
    bw::SchedulerRegistrationCmd reg;
    reg.list.registrations = {{"ext1", "localhost", listener.port()}};
    reg.action = bw::SchedulerRegistrationCmd::ADD;
    ASSERT_TRUE(brevtest::sendServedFrom(kRm, m.t.port, BV_RESOURCE_MGR, BV_SCHEDD,
                                         transNumber(Trans::SchedulerRegistrationCmd),
                                         [&](BvStream& s) { return reg.encode(s) != 0; }));
    writeSpool(m.lostSpool, {{501}});
    std::string out;
    EXPECT_TRUE(brevtest::ranOk(m.move(out))) << out;
    ASSERT_TRUE(listener.waitFor(bw::RmApiEvent::JOB_ID_CHANGED)) << m.t.logText();
    for (const auto& e : listener.events()) {
        if (e.objectType != bw::RmApiEvent::JOB_ID_CHANGED) continue;
        EXPECT_EQ(e.eventType, 13);
        EXPECT_EQ(e.jobId, "a1.501@a1");
        EXPECT_EQ(e.newJobId, "a1.501@localhost");
        EXPECT_EQ(e.newJobMgr, "localhost");
        EXPECT_EQ(e.oldStepIds, (std::vector<std::string>{"a1.501.0@a1"}));
        EXPECT_EQ(e.newStepIds, (std::vector<std::string>{"a1.501.0@localhost"}));
    }
}

TEST(MoveSpool, ARunningStepNoneOfWhoseMachinesCanBeToldDoesNotHoldTheJobsSuccessBack) {
    MoveSetup m;
    ASSERT_TRUE(m.start()) << m.t.logText();
    SpoolJob j{601};
    j.running = true;  // its machines are not known here
    writeSpool(m.lostSpool, {j});
    std::string out;
    EXPECT_TRUE(brevtest::ranOk(m.move(out))) << out;
    EXPECT_TRUE(has(out, "The records for job a1.601@localhost were successfully transferred.")) << out;
    EXPECT_TRUE(m.t.logHas("No machine of step a1.601.0 can be told")) << m.t.logText();
}

// 156 adopts a job with its owner's credential: only an administrator of the cluster sends it,
// root only when it is one.
TEST(MoveSpool, OnlyAnAdministratorMovesJobsHere) {
    ASSERT_TRUE(brevtest::ensureUser("brevmvusr"));
    struct Case {
        const char* admins;
        const char* user;  // "" root
    };
    for (const Case& c : {Case{"brevmvadm", ""}, Case{"root", "brevmvusr"}}) {
        SCOPED_TRACE(std::string(c.admins) + " / " + c.user);
        ScheddSetup t{layout(), {{"BREV_ADMIN", c.admins}}};
        ASSERT_TRUE(t.start() && t.started()) << t.logText();
        bool answered = true;
        auto send = [&] {
            answered = sendFrom("127.0.0.1", t.port, BV_API_PROCESS, transNumber(Trans::MoveSpoolJobsCmd),
                                [](BvStream& s) { return bw::MoveSpoolHeader{1, 40000, string(kLost)}.encode(s) != 0; },
                                [](BvStream& s) {
                                    bw::MoveSpoolAnswer a;
                                    return a.decode(s) != 0;
                                },
                                5);
        };
        if (*c.user)
            ASSERT_TRUE(brevtest::runAsUser(c.user, send));
        else
            send();
        EXPECT_FALSE(answered);
        EXPECT_TRUE(t.logHas("(MoveSpoolJobsCmd) from localhost refused: only an administrator may send it.")) << t.logText();
    }
}

// An administrator's move that stops halfway, in the job's record or in its executable, holds
// only its own connection: the daemon serves a submission while the halted move is still open.
TEST(MoveSpool, AMoveHaltedHalfwayHoldsNothingButItsConnection) {
    for (bool inExecutable : {false, true}) {
        SCOPED_TRACE(inExecutable ? "halted in the executable" : "halted in the job's record");
        ScheddSetup t{layout(), {{"BREV_ADMIN", "root"}}};
        ASSERT_TRUE(t.start() && t.started()) << t.logText();
        std::promise<int> halted;  // the halted move's descriptor, -1 when it did not get there
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::thread mover([&] {
            bool there = false;
            auto answered = [](BvStream& s) {
                s.decode();
                bw::MoveSpoolAnswer a{-1};
                bool ok = a.decode(s) && a.code == 1;
                s.skiprecord();
                return ok;
            };
            sendFrom(
                "127.0.0.1", t.port, BV_API_PROCESS, transNumber(Trans::MoveSpoolJobsCmd),
                [](BvStream& s) { return bw::MoveSpoolHeader{1, 40000, string(kLost)}.encode(s) != 0; },
                [&](BvStream& s) {
                    if (!answered(s)) return false;
                    if (inExecutable) {
                        Job* job = makeJob(7, "nobody", 1, kLost);
                        job->scheddHost = string(kLost);
                        job->executableCount = 1;
                        job->firstStep()->createId();
                        s.encode();
                        Element* e = job;
                        bool sent = s.route(e) && s.endofrecord(TRUE);
                        job->rel_ref("test");
                        if (!sent || !answered(s)) return false;
                    }
                    // A record that promises 4000 bytes, of which only the start comes: in the
                    // executable, its size (1000 bytes) and 100 bytes of its first block.
                    std::string bytes(12, '\0');
                    auto put = [&](size_t at, uint32_t v) {
                        v = htonl(v);
                        memcpy(&bytes[at], &v, sizeof v);
                    };
                    put(0, 0x80000000u | 4000u);
                    if (inExecutable) {
                        put(8, 1000);  // the low word of the size
                        bytes += std::string(4, '\0') + std::string(100, 'x');
                        put(12, 1000);  // the block's length
                    }
                    int fd = s.fileDesc() ? s.fileDesc()->fd() : -1;
                    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) return false;
                    there = true;
                    halted.set_value(fd);
                    released.wait();
                    return true;
                },
                120);
            if (!there) halted.set_value(-1);
        });
        struct Join {
            std::promise<void>& release;
            std::thread& mover;
            ~Join() {
                release.set_value();
                mover.join();
            }
        } join{release, mover};
        const int fd = halted.get_future().get();
        ASSERT_GE(fd, 0) << t.logText();
        EXPECT_GT(submitJob(t), 0) << t.logText();
        // The halted move is still open: the submission did not wait for its time-out.
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the daemon ended the halted move before the submission was served";
    }
}
