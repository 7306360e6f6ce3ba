// Termination in two passes: the order's signal, then, when the exit timer runs out, the
// SIGKILL pass. Runs the job manager in this process against a real child that ignores the
// order's signal; the exit timer is shortened for the test.
#include <memory>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/Skip.h"
#include "StarterHarness.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "daemon/SingleThread.h"
#include "starter/SerialMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "starter/StepAccess.h"
#include "tests/support/Wait.h"

using namespace starter_test;

namespace {

// The serial manager with the test's program started directly and the clean-up recorded.
class TestMgr : public SerialMgr {
public:
    using SerialMgr::SerialMgr;
    void initMasterTask(StarterProcess*) override {}
    void cleanupJob() override {
        cleaned = true;
        SingleThread::stopDispatcher(0);
    }
    bool cleaned = false;
};

bool ignores(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

struct Case {
    const char* order;
    const char* trap;
    int firstSignal;
    int state;
};

TEST(StarterTermination, SurvivorOfTheOrdersSignalIsKilledWhenTheTimerRunsOut) {
    const Case cases[] = {
        {"vacate", "trap '' TERM; exec sleep 30", SIGTERM, 15},
        {"kill", "trap '' QUIT; exec sleep 30", SIGQUIT, 13},
        {"remove", "trap '' TERM; exec sleep 30", SIGTERM, 13},
    };
    for (const Case& c : cases) {
        StarterRun run;
        run.jobFactory = [&run] { return run.makeJob(run.dir, "prog", ""); };
        run.prepare();
        Starter starter;
        Job* job = run.makeJob(run.dir, "prog", "");
        std::unique_ptr<Job> ownJob(job);  // the starter does not own its job here
        starter.job = job;
        TestMgr* mgr = new TestMgr(job);
        starter.jobMgr = mgr;
        mgr->exitTimerMs = 300;
        mgr->statusMgr->stepInitialization();
        mgr->statusMgr->statusRec()->state(Status::STATE_RUNNING);

        TaskInstance* ti = job->firstStep()->masterTask()->firstInstance();
        TaskProcess* p = new TaskProcess(mgr, StarterProcess::MASTER_TASK, ti);
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(c.trap), nullptr};
        char* env[] = {nullptr};
        ASSERT_EQ(p->spawnDirect("/bin/sh", argv, env, nullptr), 0);
        mgr->processes.push_back(p);
        pid_t pid = p->pid();
        ASSERT_TRUE(brevtest::waitUntil([&] { return ignores(pid, c.firstSignal); })) << c.order;

        if (std::string(c.order) == "vacate") mgr->vacateOrder();
        if (std::string(c.order) == "kill") mgr->killOrder();
        if (std::string(c.order) == "remove") mgr->removeOrder();
        // First pass: the program is still there, the step already has its final state.
        EXPECT_EQ(::kill(pid, 0), 0) << c.order;
        EXPECT_EQ(mgr->statusMgr->statusRec()->state(), c.state) << c.order;
        EXPECT_GE(mgr->exitTimer, 0) << c.order;

        int guard = SingleThread::setTimer(20000, [] { SingleThread::stopDispatcher(1); });
        int rc = SingleThread::dispatcher();
        SingleThread::cancelTimer(guard);
        EXPECT_EQ(rc, 0) << c.order << ": the step did not end";
        EXPECT_TRUE(mgr->cleaned) << c.order;
        // The second pass ended it with SIGKILL: its wait status is the signal's number.
        ASSERT_FALSE(mgr->environment.epilogEnv().empty()) << c.order;
        EXPECT_EQ(mgr->environment.epilogEnv().back(), "BREV_JOB_STEP_EXIT_CODE=9") << c.order;
        EXPECT_EQ(mgr->processCount(), 0);
        EXPECT_LT(mgr->exitTimer, 0) << "the timer is cancelled once no process is left";
        starter.jobMgr = nullptr;
        delete mgr;
    }
}

// The step's umask text: a letter in its column sets that permission bit of the umask.
TEST(StarterTermination, UmaskFromTheStepsText) {
    StarterRun run;
    run.prepare();
    Starter starter;
    Job* job = run.makeJob(run.dir, "prog", "");
    std::unique_ptr<Job> ownJob(job);  // the starter does not own its job here
    TestMgr mgr(job);
    struct Case {
        const char* text;
        mode_t mask;
    } cases[] = {{"----W-RWX", 027}, {"---------", 0}, {"RWXRWXRWX", 0777}, {"RW", 0600}, {"rwxrwxrwx", 0}, {"", 022},
                 {"X--------", 0}};
    mode_t old = ::umask(0);
    for (auto& c : cases) {
        job->firstStep()->stepVars()->umask = c.text;
        mgr.setUmask();
        mode_t now = ::umask(0);
        EXPECT_EQ(now, c.mask) << c.text;
    }
    ::umask(old);
}

// An order for a step that has already ended changes nothing.
TEST(StarterTermination, OrdersForAnEndedStepAreIgnored) {
    StarterRun run;
    run.prepare();
    Starter starter;
    Job* job = run.makeJob(run.dir, "prog", "");
    std::unique_ptr<Job> ownJob(job);  // the starter does not own its job here
    starter.job = job;
    TestMgr* mgr = new TestMgr(job);
    starter.jobMgr = mgr;
    mgr->statusMgr->stepInitialization();
    mgr->statusMgr->statusRec()->state(Status::STATE_REMOVED);
    mgr->vacateOrder();
    mgr->killOrder();
    string reason = "x";
    mgr->rejectOrder(reason);
    EXPECT_EQ(mgr->statusMgr->statusRec()->state(), Status::STATE_REMOVED);
    EXPECT_FALSE(mgr->cleaned);
    EXPECT_LT(mgr->exitTimer, 0);
    starter.jobMgr = nullptr;
    delete mgr;
}

// The master task's instance holds its process from the start until the process has ended,
// and keeps the process id recorded for it (at the start, or by a pid update).
TEST(StarterTermination, MasterTaskInstanceHoldsItsProcessWhileItRuns) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!testUser("bvstarter_t1", uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
    StarterRun run;
    run.owner = "bvstarter_t1";
    run.prepare();
    Starter starter;
    Job* job = run.makeJob(run.dir, "prog", "");
    std::unique_ptr<Job> ownJob(job);  // the starter does not own its job here
    starter.job = job;
    TestMgr* mgr = new TestMgr(job);
    starter.jobMgr = mgr;
    mgr->executablePath = "/bin/true";
    mgr->statusMgr->stepInitialization();
    TaskInstance* ti = job->firstStep()->masterTask()->firstInstance();
    EXPECT_EQ(stepaccess::taskProcess(ti), nullptr);
    EXPECT_EQ(stepaccess::taskPid(ti), -1);

    ASSERT_EQ(mgr->runMaster(), 0);
    ASSERT_EQ(mgr->processCount(), 1);
    StarterProcess* p = mgr->processes.front();
    int pid = (int)p->pid();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(stepaccess::taskProcess(ti), p);
    EXPECT_EQ(stepaccess::taskPid(ti), pid);
    int reported = pid + 1;
    mgr->updateTaskPids(&reported, 1);
    EXPECT_EQ(stepaccess::taskPid(ti), reported) << "a pid update is recorded in the instance";
    EXPECT_EQ(stepaccess::taskProcess(ti), p);

    int guard = SingleThread::setTimer(20000, [] { SingleThread::stopDispatcher(1); });
    int rc = SingleThread::dispatcher();
    SingleThread::cancelTimer(guard);
    ASSERT_EQ(rc, 0) << "the master task did not end";
    EXPECT_EQ(mgr->processCount(), 0);
    EXPECT_EQ(stepaccess::taskProcess(ti), nullptr) << "an ended process is taken off its instance";
    EXPECT_EQ(stepaccess::taskPid(ti), reported);
    starter.jobMgr = nullptr;
    delete mgr;
}

}  // namespace
