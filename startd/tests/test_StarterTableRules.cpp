// Rules of the starter table that need no starter: the pool of prestarted starters kept within
// the free starter slots, and the refusal of new steps by the machine's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <csignal>
#include <dirent.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "config/BvConfig.h"
#include "daemon/LogControlCommands.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "startd/Startd.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

// The table's pool with stand-ins that record what would be started and signalled.
struct Pool {
    Startd d{1};
    std::vector<std::pair<int, int>> signals;  // (pid, signal) in order
    int nextPid = 1000;
    bool spawnFails = false;
    Pool() {
        d.table.prestarterOps.spawn = [this] { return spawnFails ? -1 : ++nextPid; };
        d.table.prestarterOps.signal = [this](int pid, int sig) { signals.emplace_back(pid, sig); };
    }
    void policy(int maxStarters, int dstgMax, int inUse, int configured) {
        d.machine.runpolicy().max_starters = maxStarters;
        d.machine.runpolicy().dstg_max_starters = dstgMax;
        d.machine.runpolicy().startersInUse = inUse;
        d.params.prestartedStarters = configured;
    }
};

}  // namespace

TEST(Prestarters, PoolIsKeptWithinTheFreeSlotsNewestUnannouncedFirst) {
    struct Case {
        const char* what;
        int maxStarters, dstgMax, inUse, configured;
        std::vector<int> spawned, available;  // before
        std::vector<std::pair<int, int>> signals;
        std::vector<int> spawnedAfter, availableAfter;
    } cases[] = {
        {"4 slots, 3 in use, 2 wanted: the later announced one goes", 4, 0, 3, 2, {}, {1, 2}, {{2, SIGTERM}}, {}, {1}},
        {"an unannounced one goes before an announced one", 4, 0, 3, 2, {7}, {1}, {{7, SIGTERM}}, {}, {1}},
        {"more in use than slots: every one goes", 2, 0, 3, 2, {7}, {1}, {{7, SIGTERM}, {1, SIGTERM}}, {}, {}},
        {"none configured keeps none", 4, 0, 0, 0, {}, {1}, {{1, SIGTERM}}, {}, {}},
        {"the data-staging slots count", 1, 2, 1, 3, {}, {}, {}, {1001, 1002}, {}},
        {"a short pool is filled", 4, 0, 1, 2, {}, {1}, {}, {1001}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pool p;
        p.policy(c.maxStarters, c.dstgMax, c.inUse, 100);
        // The pool as it was: spawned, then some announced.
        std::vector<int> order = c.available;
        order.insert(order.end(), c.spawned.begin(), c.spawned.end());
        size_t next = 0;
        p.d.table.prestarterOps.spawn = [&] { return next < order.size() ? order[next++] : -1; };
        p.d.params.prestartedStarters = (int)order.size();
        p.d.machine.runpolicy().startersInUse = 0;
        p.d.machine.runpolicy().max_starters = 100;
        p.d.table.updatePrestarters(StarterTable::POST_UPDATE);
        for (int pid : c.available) ASSERT_TRUE(p.d.table.makeAvailable(pid));
        ASSERT_EQ(p.d.table.spawnedPrestarters(), c.spawned);

        p.d.table.prestarterOps.spawn = [&p] { return ++p.nextPid; };
        p.policy(c.maxStarters, c.dstgMax, c.inUse, c.configured);
        p.d.table.updatePrestarters(StarterTable::POST_UPDATE);
        EXPECT_EQ(p.signals, c.signals);
        EXPECT_EQ(p.d.table.spawnedPrestarters(), c.spawnedAfter);
        EXPECT_EQ(p.d.table.availablePrestarters(), c.availableAfter);
    }
}

TEST(Prestarters, ReconfigurationDrainKillAndFailedSpawn) {
    Pool p;
    p.policy(4, 0, 0, 2);
    p.d.table.updatePrestarters(StarterTable::POST_UPDATE);
    ASSERT_EQ(p.d.table.spawnedPrestarters(), (std::vector<int>{1001, 1002}));
    ASSERT_TRUE(p.d.table.makeAvailable(1002));
    // An announcement of a pid that is available already, or unknown, changes nothing.
    {
        brevtest::LogCapture log(D_ALWAYS | D_JOB);
        EXPECT_FALSE(p.d.table.makeAvailable(1002));
        EXPECT_FALSE(p.d.table.makeAvailable(5));
        EXPECT_EQ(log.count("is not found in spawned_prestarters list."), 2);
    }
    // A pool at its size: the waiting starters read the configuration again, idle ones first;
    // none is started.
    p.d.table.updatePrestarters(StarterTable::POST_RECONFIG);
    EXPECT_EQ(p.signals, (std::vector<std::pair<int, int>>{{1002, SIGHUP}, {1001, SIGHUP}}));
    p.signals.clear();

    // The drain ends every waiting starter, announced ones first; drained, an update neither
    // kills nor starts.
    p.d.drain(0);
    EXPECT_EQ(p.signals, (std::vector<std::pair<int, int>>{{1002, SIGTERM}, {1001, SIGTERM}}));
    p.signals.clear();
    {
        brevtest::LogCapture log(D_ALWAYS | D_JOB);
        p.d.table.updatePrestarters(StarterTable::POST_UPDATE);
        EXPECT_TRUE(log.has("The Startd is Drain  or Flush state. No Prestarted Starters started.")) << log.text();
    }
    EXPECT_TRUE(p.signals.empty());
    EXPECT_TRUE(p.d.table.spawnedPrestarters().empty());
    p.d.resume();
    p.d.table.updatePrestarters(StarterTable::POST_UPDATE);
    EXPECT_EQ(p.d.table.spawnedPrestarters().size(), 2u);

    // A spawn that fails stops the fill until the next event.
    Pool f;
    f.policy(4, 0, 0, 3);
    f.spawnFails = true;
    {
        brevtest::LogCapture log(D_ALWAYS | D_JOB);
        f.d.table.updatePrestarters(StarterTable::POST_UPDATE);
        EXPECT_EQ(log.count("Starter process could not be started."), 1);
    }
    EXPECT_TRUE(f.d.table.spawnedPrestarters().empty());
}

TEST(StarterTable, StartsAreRefusedBySuspendThenFlushThenDrain) {
    Startd d(1);
    d.table.prestarterOps.signal = [](int, int) {};
    EXPECT_EQ(d.table.startdStateOk(), 1);
    struct Case {
        void (Startd::*order)();
        const char* text;
    } cases[] = {
        {&Startd::drainStartd, "JOB_START: Machine is Drained. Job refused.\n"},
        {&Startd::flush, "JOB_START: Machine is Flushed. Job refused.\n"},
        {&Startd::suspend, "JOB_START: Machine is Suspended. Job refused.\n"},
    };
    // Each order adds its bit to those before: the message names the one tested first.
    for (const Case& c : cases) {
        (d.*c.order)();
        brevtest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(d.table.startdStateOk(), 0) << c.text;
        EXPECT_TRUE(log.has(c.text)) << log.text();
        EXPECT_EQ(log.count("JOB_START: Machine is"), 1) << log.text();
    }
    d.resume();
    EXPECT_EQ(d.table.startdStateOk(), 1);
}

namespace {

// A step of its own job, running (or preempted) on this machine.
StartdStep* heldStep(Startd& d, const char* id, int number, int jobKey, Status::state_code code) {
    Job* job = Job::createNew();
    job->get_ref("test");
    auto* s = new StartdStep(&d.services);
    job->addStep(s);
    s->number(number);
    s->id(string(id));
    s->jobKey = jobKey;
    s->stepVars(new StepVars());
    s->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName())), new Status(code));
    return s;
}

}  // namespace

// START is evaluated with the step's values as well as the machine's: an expression about the
// step lets one step start and refuses another.
TEST(StartdMachine, StartExpressionIsEvaluatedForEachStep) {
    Startd d(1);
    StartdStep* first = heldStep(d, "node1.1.0", 0, 1, Status::STATE_PENDING);
    StartdStep* second = heldStep(d, "node1.1.1", 1, 2, Status::STATE_PENDING);
    d.params.startExpr = "StepNumber < 1";
    brevtest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(d.jobMatch(first), 1) << log.text();
    EXPECT_EQ(d.jobMatch(second), 0);
    EXPECT_TRUE(log.has("JOB_START: Step node1.1.1 \"START\" expression returns FALSE.\n")) << log.text();
    d.params.startExpr = "NoSuchValue < 1";
    EXPECT_EQ(d.jobMatch(first), 0);
    EXPECT_TRUE(log.has("JOB_START: Step node1.1.0 Can't evaluate \"START\" expression.\n")) << log.text();
    first->job()->rel_ref("test");
    second->job()->rel_ref("test");
}

// The machine evaluation lists the table and counts the steps that hold the machine, leaving
// preempted ones out; a machine without an InfiniBand adapter has no RDMA resource to report.
TEST(StartdMachine, EvaluationCountsTheHeldStepsAndNoAdapterReportsNoRdma) {
    Startd d(1);
    d.table.prestarterOps.signal = [](int, int) {};
    StartdStep* running = heldStep(d, "node1.1.0", 0, 11, Status::STATE_RUNNING);
    StartdStep* preempted = heldStep(d, "node1.2.0", 0, 12, Status::STATE_PREEMPTED);
    ASSERT_EQ(d.table.addEntry(running), 1);
    ASSERT_EQ(d.table.addEntry(preempted), 1);
    d.machine.set_rdma(3);
    brevtest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    d.evaluateConfig();
    EXPECT_TRUE(log.has("Starter Table: \n")) << log.text();
    EXPECT_EQ(log.count("StarterPid = 0, ClientMachine = None"), 2) << log.text();
    EXPECT_TRUE(log.has("void StartdMachine::evaluateConfig(): Checking for RDMA resource. 1 known jobs\n"))
        << log.text();
    EXPECT_EQ(d.machine.rdma, 0);
    EXPECT_EQ(startd::StartdMachine::getRDMA({11, 12, 11}, {}), 0);
    running->job()->rel_ref("test");
    preempted->job()->rel_ref("test");
}

// The steps a step preempts give up their switch tables: each listed one is named in the log,
// an unknown one is passed over.
TEST(StarterTable, PreemptedStepsOfAStepAreLookedUpInTheTable) {
    Startd d(1);
    d.table.prestarterOps.signal = [](int, int) {};
    StartdStep* held = heldStep(d, "node1.1.0", 0, 11, Status::STATE_RUNNING);
    ASSERT_EQ(d.table.addEntry(held), 1);
    brevtest::LogCapture log(D_ALWAYS | D_JOB);
    d.table.generatePreemptedResources({"node9.9.0", "node1.1.0"});
    EXPECT_EQ(log.count("Switch tables are preempted."), 1) << log.text();
    EXPECT_TRUE(log.has(": The Step node1.1.0 Switch tables are preempted.\n")) << log.text();
    held->job()->rel_ref("test");
}

// A process of this machine leads to its step: the starter itself, or a process below the
// starter at the process table's last walk; any other process to none.
TEST(StarterTable, StepIsFoundByTheProcessIdOfItsStarterOrItsTasks) {
    Startd d(1);
    d.table.prestarterOps.signal = [](int, int) {};
    StartdStep* held = heldStep(d, "node1.1.0", 0, 11, Status::STATE_RUNNING);
    held->starterPid = getpid();
    ASSERT_EQ(d.table.addEntry(held), 1);
    int task = fork();
    ASSERT_GE(task, 0);
    if (task == 0) {
        pause();
        _exit(0);
    }
    {
        std::lock_guard<std::mutex> g(d.table.processTable.lock);
        d.table.processTable.walk_tree();
    }
    for (int pid : {getpid(), task}) {
        StartdStep* s = d.getStepFromPID(pid);
        EXPECT_EQ(s, held) << pid;
        if (s) StarterTable::release(s, "test");
    }
    EXPECT_EQ(d.getStepFromPID(1), nullptr);
    EXPECT_EQ(d.getStepFromPID(0), nullptr);
    kill(task, SIGKILL);
    waitpid(task, nullptr, 0);
    held->job()->rel_ref("test");
}

// A step that neither its file nor its starter gave back after a restart is listed, counted
// for the shutdown wait and reported as a failed recovery: a step that had run goes back to
// idle, one that never ran is rejected, a final status already in its file stays; one with a
// duplicate job key is refused (its refusal reports it) and neither listed nor counted.
TEST(StarterTable, StepNotTakenBackIsListedAndReportedAsAFailedRecovery) {
    struct Row {
        const char* id;
        Status::state_code before, reported;
        bool withText;
    };
    const Row rows[] = {{"node1.1.0", Status::STATE_RUNNING, Status::STATE_BACK_TO_IDLE, true},
                        {"node1.2.0", Status::STATE_SUSPENDED, Status::STATE_BACK_TO_IDLE, true},
                        {"node1.3.0", Status::STATE_PENDING, Status::STATE_REJECTED, true},
                        {"node1.4.0", Status::STATE_COMPLETED, Status::STATE_COMPLETED, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        Startd d(1);
        d.table.prestarterOps.signal = [](int, int) {};
        StartdStep* rebuilt = heldStep(d, row.id, 0, 11, row.before);
        StartdStep* twin = heldStep(d, "node1.9.0", 0, 11, Status::STATE_RUNNING);
        brevtest::LogCapture log(D_ALWAYS);
        d.table.insertReconStep(rebuilt);
        d.table.insertReconStep(twin);
        EXPECT_EQ(d.table.count(), 1);
        StartdStep* listed = d.table.getEntry(row.id);
        EXPECT_EQ(listed, rebuilt);
        if (listed) StarterTable::release(listed, "test");
        EXPECT_EQ(log.count(std::string("JOB_STATUS: Job ") + row.id + " Status = " +
                            Status::stateName(row.reported)),
                  1)
            << log.text();
        Status* st = rebuilt->machineStatus();
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->state(), row.reported);
        EXPECT_EQ(std::string(st->messageText().c_str()) == "Startd could not read Job Status File or reach the Starter.",
                  row.withText)
            << st->messageText().c_str();
        EXPECT_EQ(d.table.active_starters_wait(0), 1);
        rebuilt->job()->rel_ref("test");
        twin->job()->rel_ref("test");
    }
}

// Posts made while the prestarters thread is busy come to one wake-up; a reconfiguration
// posted behind a pending resize still has the waiting starters read the configuration.
TEST(Prestarters, ReconfigurationPostedBehindAResizeIsNotLost) {
    Startd d(1);
    std::mutex mu;
    std::vector<std::pair<int, int>> signals;
    d.table.prestarterOps.signal = [&](int pid, int sig) {
        std::lock_guard<std::mutex> g(mu);
        signals.emplace_back(pid, sig);
    };
    d.table.prestarterOps.spawn = [] { return 1001; };
    d.machine.runpolicy().max_starters = 4;
    d.params.prestartedStarters = 1;
    d.table.updatePrestarters(StarterTable::POST_UPDATE);
    ASSERT_TRUE(d.table.makeAvailable(1001));
    d.table.postPrestarters(StarterTable::POST_UPDATE);
    d.table.postPrestarters(StarterTable::POST_RECONFIG);
    d.table.startPrestartersThread();
    bool told = brevtest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> g(mu);
            return std::find(signals.begin(), signals.end(), std::make_pair(1001, SIGHUP)) != signals.end();
        },
        std::chrono::seconds(10));
    d.table.stopPrestarters();
    EXPECT_TRUE(told);
}

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// A daemon whose starter log is in a directory of the test's, and a starter's end: its own log
// (and, with `old`, its older one) written, then merged.
class StarterLog : public ::testing::Test {
protected:
    brevtest::TempDir dir{"starterlog"};
    Startd d{1};
    const std::string log = dir.file("StarterLog");
    void SetUp() override {
        ASSERT_TRUE(dir.made());
        d.params.starterLogFile = log;
    }
    void starterEnds(int pid, const std::string& text, bool old = false) {
        if (old) std::ofstream(log + "." + std::to_string(pid) + ".old") << "old " << text;
        std::ofstream(log + "." + std::to_string(pid)) << text;
        d.clean_starter_log(pid);
    }
};

// The starter log stays open between the merges of ending starters; a log moved aside, removed
// or replaced meanwhile is not written through: the next merge goes to the configured name.
TEST_F(StarterLog, MergesFollowTheConfiguredNameAcrossMovesRemovalsAndLinks) {
    struct stat st;

    starterEnds(101, "first\n", true);
    starterEnds(102, "second\n");
    EXPECT_EQ(fileText(log), "old first\nfirst\nsecond\n");  // the older file of a starter first
    EXPECT_NE(lstat((log + ".101").c_str(), &st), 0);
    EXPECT_NE(lstat((log + ".101.old").c_str(), &st), 0);

    // Moved aside (a rotation): the moved file keeps what it had, the name gets a new file.
    ASSERT_EQ(rename(log.c_str(), (log + ".saved").c_str()), 0);
    starterEnds(103, "third\n");
    EXPECT_EQ(fileText(log + ".saved"), "old first\nfirst\nsecond\n");
    EXPECT_EQ(fileText(log), "third\n");

    // Removed: made again.
    ASSERT_EQ(unlink(log.c_str()), 0);
    starterEnds(104, "fourth\n");
    EXPECT_EQ(fileText(log), "fourth\n");

    // Replaced by a link: nothing is written through it, and the starter's file stays.
    const std::string elsewhere = dir.file("elsewhere");
    std::ofstream(elsewhere) << "";
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), log.c_str()), 0);
    starterEnds(105, "fifth\n");
    EXPECT_EQ(fileText(elsewhere), "");
    EXPECT_EQ(lstat((log + ".105").c_str(), &st), 0);

    // Another configured name (a reconfiguration): the merges go there.
    d.params.starterLogFile = dir.file("NewStarterLog");
    std::ofstream(dir.file("NewStarterLog.106")) << "sixth\n";
    d.clean_starter_log(106);
    EXPECT_EQ(fileText(dir.file("NewStarterLog")), "sixth\n");
}

// MAX_STARTER_LOG holds for the starter log too: once a merge brings it to the limit it
// becomes "<log>.old" (an older one replaced), and the next merge starts a fresh log.
TEST_F(StarterLog, AMergeThatReachesTheLimitMovesTheLogToOld) {
    d.params.starterLogMax = 20;
    starterEnds(201, "one\n");
    starterEnds(202, "two\n");
    EXPECT_EQ(fileText(log), "one\ntwo\n");
    starterEnds(203, "three is long\n");  // 22 bytes: at the limit
    EXPECT_EQ(fileText(log), "");
    EXPECT_EQ(fileText(log + ".old"), "one\ntwo\nthree is long\n");
    starterEnds(204, "four\n");
    EXPECT_EQ(fileText(log), "four\n");
    starterEnds(205, std::string(30, 'x') + "\n");  // one starter's log above the limit: kept whole
    EXPECT_EQ(fileText(log + ".old"), "four\n" + std::string(30, 'x') + "\n");
    EXPECT_EQ(fileText(log), "");
    d.params.starterLogMax = 0;  // no limit
    for (int pid = 206; pid < 210; pid++) starterEnds(pid, std::string(10, 'y') + "\n");
    EXPECT_EQ(fileText(log).size(), 44u);
}

// With SAVELOGS a full starter log is moved into that directory, as the daemons' logs are,
// unless saving has been switched off.
TEST_F(StarterLog, AFullLogIsSavedWhileSavingIsOn) {
    const std::string saved = dir.file("saved");
    ASSERT_EQ(mkdir(saved.c_str(), 0755), 0);
    d.params.starterLogMax = 10;
    d.params.saveLogsDir = saved;
    auto savedFiles = [&] {
        std::vector<std::string> names;
        if (DIR* dp = opendir(saved.c_str())) {
            while (dirent* e = readdir(dp))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(dp);
        }
        return names;
    };
    starterEnds(301, "first full\n");
    std::vector<std::string> names = savedFiles();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("StarterLog.", 0), 0u) << names[0];
    EXPECT_EQ(fileText(saved + "/" + names[0]), "first full\n");
    struct stat st;
    EXPECT_NE(lstat((log + ".old").c_str(), &st), 0);

    brev::setSavingLogs(false);
    starterEnds(302, "second full\n");
    brev::setSavingLogs(true);
    EXPECT_EQ(savedFiles().size(), 1u);
    EXPECT_EQ(fileText(log + ".old"), "second full\n");
}
