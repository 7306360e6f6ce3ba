// The checkpoint/restart product in the starter: the binding of the product's library and its
// errors, the product's checkpoint program of a parallel step (kind 11) with the end it
// reports, its abort, and the halt of the step's master task through the library, also when
// the halt waits for a running checkpoint. The job manager runs in this process against the
// platform stand-ins laid out under a product root.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "StarterHarness.h"
#include "config/CmdParms.h"
#include "core/BvError.h"
#include "daemon/SingleThread.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "starter/SerialMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterSwcr.h"
#include "starter/StatusMgr.h"
#include "tests/support/ProductRoot.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace starter_test;

namespace {

const char* kUser = "bvstarter_t1";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The serial manager standing in for a parallel one: the clean-up ends the dispatcher.
class TestMgr : public SerialMgr {
public:
    using SerialMgr::SerialMgr;
    void cleanupJob() override { SingleThread::stopDispatcher(0); }
    void terminateTasks(int sig) override { JobMgr::terminateTasks(sig); }
};

// A parallel product step (job id "swjob.7") whose job manager runs here.
struct ProductStep {
    StarterRun run;
    brevtest::ProductRoot product{run.dir};
    Starter starter;
    std::unique_ptr<Job> job;
    TestMgr* mgr = nullptr;
    std::string ckpt = run.dir + "/ckpt";

    uid_t uid = 0;
    gid_t gid = 0;
    bool usable = testUser(kUser, uid, gid);

    ProductStep() {
        ::setenv("BREV_PRODUCT_ROOT", product.path().c_str(), 1);
        std::filesystem::create_directories(ckpt + "/job");
        ::chmod(run.dir.c_str(), 0755);
        for (const std::string& d : {ckpt, ckpt + "/job"}) ::chown(d.c_str(), uid, gid);
        run.owner = kUser;
        run.prepare();
        starter.setLocalStartdPath(string((run.comm + "/startd_sun").c_str()));
        job.reset(run.makeJob(run.dir, "prog", ""));
        Step* step = job->firstStep();
        step->stepType = Step::STEP_PARALLEL;
        step->snapwellJobId = "swjob.7";
        step->stepVars()->flags |= StepVars::SV_SNAPWELL;
        step->stepVars()->ckptDir = ckpt;
        step->stepVars()->ckptFile = "job";
        starter.job = job.get();
        mgr = new TestMgr(job.get(), starter.link());
        starter.jobMgr = mgr;
        mgr->statusMgr->stepInitialization();
        mgr->statusMgr->statusRec()->state(Status::STATE_RUNNING);
    }
    ~ProductStep() {
        starter.jobMgr = nullptr;
        delete mgr;
        ::unsetenv("BREV_PRODUCT_ROOT");
    }
    // A master task that sleeps; the product's halt ends it (its pid is the job's).
    pid_t startMaster() {
        TaskInstance* ti = job->firstStep()->masterTask()->firstInstance();
        auto* p = new TaskProcess(mgr, StarterProcess::MASTER_TASK, ti);
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        char* env[] = {nullptr};
        if (p->spawnDirect("/bin/sleep", argv, env, nullptr) != 0) return -1;
        mgr->processes.push_back(p);
        std::ofstream(product.path() + "/var/swcr/swjob.7.pids") << p->pid() << "\n";
        return p->pid();
    }
    // Runs the dispatcher until the step has no process left; false on the deadline.
    bool runUntilDone(const std::function<void()>& meanwhile = nullptr) {
        int poll = -1;
        std::function<void()> tick;
        if (meanwhile) {
            tick = [&] {
                meanwhile();
                poll = SingleThread::setTimer(50, tick);
            };
            poll = SingleThread::setTimer(50, tick);
        }
        int guard = SingleThread::setTimer(20000, [] { SingleThread::stopDispatcher(1); });
        int rc = SingleThread::dispatcher();
        SingleThread::cancelTimer(guard);
        if (poll >= 0) SingleThread::cancelTimer(poll);
        return rc == 0;
    }
    CkptReport lastEnd() {
        CkptReport r;
        brevtest::waitUntil([&] {
            for (auto& c : run.ckptUpdates())
                if (c.event == CkptUpdateData::EVENT_COMPLETED) r = c;
            return r.event == CkptUpdateData::EVENT_COMPLETED;
        });
        return r;
    }
    pid_t hangingPid() {
        std::ifstream in(ckpt + "/job/swcr.pid");
        pid_t pid = 0;
        return (in >> pid) ? pid : 0;
    }
};

}  // namespace

// The library's errors name what is missing: no library (errno 0 and the loader's text), or one
// without the checkpoint entry point, which stays loaded until it is closed.
TEST(SwcrLibrary, LoadFindsBothEntryPointsOrSaysWhatIsMissing) {
    brevtest::TempDir d;
    brevtest::ProductRoot product(d.path());
    ::setenv("BREV_PRODUCT_ROOT", product.path().c_str(), 1);
    std::string lib = product.path() + "/opt/swcr/lib32/libswcr.so";
    closeSwcrLibrary();  // nothing loaded: nothing happens
    EXPECT_EQ(libswcr_handle, nullptr);

    struct Case {
        std::function<void()> arrange;
        std::string text;
        bool staysLoaded;
    } cases[] = {
        {[&] { product.noLibrary(); },
         "2512-027 Dynamic load of " + lib + " from  failed. errno=0 [" + lib + ": cannot open shared object file", false},
        {[&] { product.libraryWithoutCheckpoint(); },
         "2512-713 Dynamic symbol swcr_checkpoint not found in library " + lib + ". error was \"", true},
    };
    for (const Case& c : cases) {
        c.arrange();
        std::string message;
        try {
            loadSwcrLibrary();
        } catch (BvError* e) {
            message = e->message().str();
            delete e;
        }
        EXPECT_TRUE(has(message, c.text)) << message;
        EXPECT_EQ(libswcr_handle != nullptr, c.staysLoaded);
        closeSwcrLibrary();
    }
    brevtest::ProductRoot good(d.file("good"));
    ::setenv("BREV_PRODUCT_ROOT", good.path().c_str(), 1);
    loadSwcrLibrary();
    EXPECT_NE(swcr_func[0], nullptr);
    EXPECT_NE(swcr_func[1], nullptr);
    closeSwcrLibrary();
    EXPECT_EQ(libswcr_handle, nullptr);
    ::unsetenv("BREV_PRODUCT_ROOT");
}

// The program gets the job id, the checkpoint file and "-k" for a terminating type; its exit
// code and output are the end's return code and message; an abort interrupts it.
TEST(SwcrCheckpoint, ProductProgramReportsItsExitAndOutput) {
    struct Case {
        int type;
        std::string control;
        bool abort;
        int rc;
        std::string message, args;
    } cases[] = {
        {1, "exit 5 the product is busy", false, 5, "the product is busy\n", "swjob.7 FILE\n"},
        {2, "", false, 0, "", "swjob.7 FILE -k\n"},
        {1, "hang", true, 1, "bv_swcr-checkpoint: checkpoint of swjob.7 interrupted\n", ""},
    };
    for (const Case& c : cases) {
        ProductStep s;
        if (!s.usable) BREV_SKIP_UNLESS_CI("needs root and a test user");
        SCOPED_TRACE(c.type);
        if (!c.control.empty()) StarterRun::writeFile(s.ckpt + "/job/swcr.ctl", c.control + "\n");
        std::filesystem::create_directories(s.ckpt + "/job");
        std::string file = s.ckpt + "/job/ckpt_1";
        s.mgr->runSwcrCkptProcess(c.type, string(file.c_str()));
        ASSERT_EQ(s.mgr->processCount(), 1) << s.run.logText();
        EXPECT_EQ(s.mgr->statusMgr->ckptProcessRunning, 1);
        bool aborted = false;
        ASSERT_TRUE(s.runUntilDone([&] {
            if (c.abort && !aborted && s.hangingPid() > 0) {
                s.mgr->abortSwcrCheckpoint();
                aborted = true;
            }
        }));
        CkptReport end = s.lastEnd();
        EXPECT_EQ(end.returnCode, c.rc);
        EXPECT_EQ(end.message, c.message);
        EXPECT_EQ(s.mgr->statusMgr->ckptProcessRunning, 0);
        if (!c.args.empty()) {
            std::string want = c.args;
            want.replace(want.find("FILE"), 4, file);
            want.pop_back();
            EXPECT_TRUE(s.product.waitForCall("bv_swcr-checkpoint uid=" + std::to_string(s.uid) + " " + want))
                << s.run.logText();
        }
    }
}

// Termination halts the master task through the library's swcr_halt; without a usable library
// the master task is signalled instead, and the step ends either way. A termination while the
// checkpoint program runs waits for it and halts the task once it has ended.
TEST(SwcrHalt, TerminationHaltsTheMasterTaskThroughTheLibrary) {
    for (const char* library : {"good", "none", "no checkpoint entry"}) {
        SCOPED_TRACE(library);
        ProductStep s;
        if (!s.usable) BREV_SKIP_UNLESS_CI("needs root and a test user");
        if (std::string(library) == "none") s.product.noLibrary();
        if (std::string(library) == "no checkpoint entry") s.product.libraryWithoutCheckpoint();
        ASSERT_GT(s.startMaster(), 0);
        s.mgr->terminateTasks(SIGTERM);
        ASSERT_TRUE(s.runUntilDone()) << "the master task did not end";
        EXPECT_EQ(s.mgr->processCount(), 0);
        bool halted = false;
        for (const std::string& l : s.product.calls()) halted = halted || has(l, "swcr_halt uid=0 swjob.7");
        EXPECT_EQ(halted, std::string(library) == "good");
    }

    ProductStep s;
    if (!s.usable) BREV_SKIP_UNLESS_CI("needs root and a test user");
    ASSERT_GT(s.startMaster(), 0);
    StarterRun::writeFile(s.ckpt + "/job/swcr.ctl", "hang\n");
    s.mgr->runSwcrCkptProcess(1, string((s.ckpt + "/job/ckpt_1").c_str()));
    s.mgr->terminateTasks(SIGTERM);
    auto halts = [&] {
        int n = 0;
        for (const std::string& l : s.product.calls()) n += has(l, "swcr_halt");
        return n;
    };
    bool aborted = false;
    ASSERT_TRUE(s.runUntilDone([&] {
        if (!aborted && s.hangingPid() > 0) {
            EXPECT_EQ(halts(), 0) << "halted while the checkpoint ran";
            EXPECT_EQ(s.mgr->pendingTermination, SIGTERM);
            s.mgr->abortSwcrCheckpoint();
            aborted = true;
        }
    })) << "the delayed termination never ran";
    EXPECT_TRUE(s.product.waitForCall("swcr_halt uid=0 swjob.7"));
}
