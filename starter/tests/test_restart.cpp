// Restarted steps (the restart flag of the start): a serial one through the real Brev_starter
// runs without the privilege check, keeps the standard files it inherited and its task sees
// CHECKPOINT=yes; a parallel product step's master task runs the launcher's restart program
// with the checkpoint path, and its task child rewrites the CPU data file for this machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "StarterHarness.h"
#include "daemon/SingleThread.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "starter/SerialMgr.h"
#include "starter/Starter.h"
#include "starter/StatusMgr.h"
#include "tests/support/ProductRoot.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace starter_test;

namespace {
const char* kUser = "bvstarter_t1";

class TestMgr : public SerialMgr {
public:
    using SerialMgr::SerialMgr;
    // The manager's cleanup marks the end of the step in the test that runs it in this process: it
    // makes the dispatcher return 0 there, where the guard timer makes it return 1.
    void cleanupJob() override { SingleThread::stopDispatcher(0); }
};
}  // namespace

TEST(StarterRestart, RestartedStepKeepsItsFilesAndSkipsThePrivilegeCheck) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!testUser(kUser, uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
    StarterRun run;
    run.owner = kUser;
    std::string iwd = run.dir + "/iwd";
    std::filesystem::create_directories(iwd);
    ::chown(iwd.c_str(), uid, gid);
    ::chmod(run.dir.c_str(), 0755);
    std::string body = "#!/bin/sh\nenv > " + iwd + "/task.env\nexit 0\n";
    run.executable = body;
    StarterRun::writeFile(iwd + "/prog", body, 0755);
    ::chown((iwd + "/prog").c_str(), uid, gid);
    // The flag SV_RESTART makes this start a restart; the checkpoint fields go with it. They are
    // set on the job before the harness hands it to the starter.
    run.jobFactory = [&] {
        Job* j = run.makeJob(iwd, "prog", "");
        StepVars* sv = j->firstStep()->stepVars();
        sv->checkpoint = 1;
        sv->ckptDir = run.dir;
        sv->ckptFile = "job";
        sv->flags |= StepVars::SV_RESTART;
        return j;
    };
    run.prepare();
    run.launch(run.stepArgs());
    EXPECT_EQ(run.wait(), 0) << run.logText();
    std::string env = StarterRun::readFile(iwd + "/task.env");
    // The newlines on both sides make this a match of a whole line, so a longer name that ends in
    // CHECKPOINT does not count.
    EXPECT_NE(env.find("\nCHECKPOINT=yes\n"), std::string::npos) << env;
    EXPECT_EQ(run.logText().find("bvcheckpriv"), std::string::npos) << run.logText();
    // The step's output and error files were not opened: the restart keeps what it inherited.
    EXPECT_FALSE(std::filesystem::exists(iwd + "/out"));
    EXPECT_FALSE(std::filesystem::exists(iwd + "/err"));
}

TEST(StarterRestart, RestartedProductStepRunsTheLaunchersRestartAndRewritesItsCpus) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!testUser(kUser, uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
    StarterRun run;
    brevtest::ProductRoot product(run.dir);
    ::setenv("BREV_PRODUCT_ROOT", product.path().c_str(), 1);
    run.owner = kUser;
    ::chmod(run.dir.c_str(), 0755);
    // This is the path the step yields further down: ckptDir (run.dir/ckpt) joined with ckptFile
    // (a). The two must stay in agreement.
    std::string ckpt = run.dir + "/ckpt/a";
    std::filesystem::create_directories(ckpt + "/ckpt_current/3");
    // The first line of the map, 3, matches the directory ckpt_current/3 that holds the old CPU
    // data; the rewritten file is then looked for under .3.
    StarterRun::writeFile(ckpt + "/.task_map.0", "3\n0\n40\n");
    StarterRun::writeFile(ckpt + "/ckpt_current/3/cpu_data", "40 2 ffffffffffffffff ffffffffffffffff\n");
    // The restart runs with the owner's uid, so the owner needs these directories to be able to
    // write in them.
    for (const std::string& d : {run.dir + "/ckpt", ckpt, ckpt + "/ckpt_current", ckpt + "/ckpt_current/3"})
        ::chown(d.c_str(), uid, gid);
    run.prepare();
    // The starter and its manager run inside the test process here, not as a launched program, so
    // the test itself has to turn the dispatcher that notices the task's end.
    Starter starter;
    std::string iwd = run.dir + "/iwd";
    std::filesystem::create_directories(iwd);
    ::chown(iwd.c_str(), uid, gid);
    std::unique_ptr<Job> job(run.makeJob(iwd, "prog", ""));
    Step* step = job->firstStep();
    step->stepType = Step::STEP_PARALLEL;
    StepVars* sv = step->stepVars();
    sv->flags |= StepVars::SV_SNAPWELL | StepVars::SV_RESTART;
    sv->checkpoint = 1;
    sv->ckptDir = run.dir + "/ckpt";
    sv->ckptFile = "a";
    TaskInstance* ti = step->masterTask()->firstInstance();
    ti->taskId = 0;
    ti->machineName = "node1";
    ti->cpus = {0, 5};
    starter.job = job.get();
    auto* mgr = new TestMgr(job.get(), starter.link());
    starter.jobMgr = mgr;
    mgr->statusMgr->stepInitialization();
    mgr->executablePath = "/bin/true";
    // A return of 0 says that the master task was started; its end arrives later through the
    // dispatcher.
    ASSERT_EQ(mgr->runMaster(), 0);
    // After 20 seconds the guard stops the dispatcher with 1, so a restart program that hangs
    // fails the check below instead of blocking the run.
    int guard = SingleThread::setTimer(20000, [] { SingleThread::stopDispatcher(1); });
    EXPECT_EQ(SingleThread::dispatcher(), 0) << "the restart program did not end";
    // Left armed, the timer could stop a dispatcher that a later test runs in this process.
    SingleThread::cancelTimer(guard);
    EXPECT_TRUE(product.waitForCall("pexarestart uid=" + std::to_string(uid) + " " + ckpt))
        << StarterRun::readFile(product.path() + "/var/swcr/calls");
    // The first two fields stay as they were and the masks are replaced by those of CPUs 0 and 5.
    // CPU 0 is the highest bit of the first 64-bit word: 0x80 for CPU 0 plus 0x04 for CPU 5 gives
    // 84, then 14 zeros fill the 16 digits. The second word has no CPU and is all zeros.
    EXPECT_EQ(StarterRun::readFile(ckpt + "/.3/cpu_data"),
              "40 2 84" + std::string(14, '0') + " " + std::string(16, '0') + "\n");
    // The manager is deleted by the test, so the starter must let go of it first and not be left
    // with a pointer to freed memory.
    starter.jobMgr = nullptr;
    delete mgr;
    ::unsetenv("BREV_PRODUCT_ROOT");
}
