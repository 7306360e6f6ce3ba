// The checkpoint/restart product in the starter: the binding of the product's library and its
// errors, the product's checkpoint program of a parallel step (kind 11) with the end it
// reports, its abort, and the halt of the step's master task through the library, also when
// the halt waits for a running checkpoint. The job manager runs in this process against the
// platform stand-ins laid out under a product root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "model/Node.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "starter/SerialMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterSwcr.h"
#include "starter/StatusMgr.h"
#include "tests/support/ProductRoot.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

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

// The product's checkpoints go into a directory of their own, which the setup of the step's
// first run makes as the owner; a restarted step uses the one it has.
TEST(SwcrCheckpoint, TheSetupOfAFirstRunMakesTheCheckpointDirectoryAsTheOwner) {
    for (bool restart : {false, true}) {
        ProductStep s;
        if (!s.usable) BREV_SKIP_UNLESS_CI("needs root and a test user");
        SCOPED_TRACE(restart ? "restart" : "first run");
        const std::string sub = s.ckpt + "/job";
        ASSERT_EQ(::rmdir(sub.c_str()), 0);
        StepVars* sv = s.job->firstStep()->stepVars();
        sv->checkpoint = 1;
        sv->execStaging = 0;  // nothing staged: the setup ends after the directory
        if (restart) sv->flags |= StepVars::SV_RESTART;
        fflush(nullptr);
        // The setup takes the owner's identity: it runs in a child of its own.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(s.mgr->masterSetup(nullptr));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << s.run.logText();
        struct stat st;
        if (restart) {
            EXPECT_NE(::lstat(sub.c_str(), &st), 0);
            continue;
        }
        ASSERT_EQ(::lstat(sub.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, s.uid);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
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

namespace {

// A parallel product step in the real Brev_starter, its master task on this machine: the
// product's launcher stand-in runs the task, which lists its pid as the product job's
// (swcr_halt and the program's "-k" end it through that list).
class ParallelProductStep : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testUser(kUser, uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
        ::setenv("BREV_PRODUCT_ROOT", product.path().c_str(), 1);
        ::chmod(run.dir.c_str(), 0755);
        for (const std::string& d : {iwd, run.dir + "/ckpt", ckpt}) {
            std::filesystem::create_directories(d);
            ::chown(d.c_str(), uid, gid);
        }
        run.owner = kUser;
        StarterRun::writeFile(iwd + "/task", "#!/bin/sh\necho $$ > " + product.path() + "/var/swcr/swjob.7.pids\nexec sleep 60\n",
                              0755);
    }
    void TearDown() override { ::unsetenv("BREV_PRODUCT_ROOT"); }
    // Starts the step (a restart of its checkpoint when `restart`): READY, then the
    // execution daemon's order starts the launcher (or its restart program).
    void start(bool restart = false, std::function<void(Step*)> edit = nullptr) {
        std::string task = iwd + "/task";
        run.jobFactory = [this, task, restart, edit] {
            Job* j = run.makeJob(iwd, "prog", "");
            Step* step = j->firstStep();
            step->stepType = Step::STEP_PARALLEL;
            step->snapwellJobId = "swjob.7";
            TaskVars* tv = step->masterTask()->taskVars();
            tv->executable(string("/usr/bin/pexa"));
            tv->execArgs = string(task.c_str());
            StepVars* sv = step->stepVars();
            sv->flags |= StepVars::SV_SNAPWELL;
            sv->checkpoint = 1;
            sv->ckptDir = string((run.dir + "/ckpt").c_str());
            sv->ckptFile = "job";
            if (restart) {
                sv->flags |= StepVars::SV_RESTART;
                TaskInstance* ti = step->masterTask()->firstInstance();
                ti->taskId = 0;
                ti->cpus = {0, 5};
            }
            if (edit) edit(step);
            return j;
        };
        run.prepare();
        run.launch(run.stepArgs());
        if (expectRejected) return;
        ASSERT_TRUE(run.waitForState(Status::STATE_READY)) << run.logText();
        ASSERT_EQ(run.sendToStarter(64, nullptr, nullptr), 1);
        if (restart) return;
        // A step with tasks beside the master task runs while they are not started.
        if (!edit) {
            ASSERT_TRUE(run.waitForState(Status::STATE_RUNNING)) << run.logText();
        }
        ASSERT_TRUE(brevtest::waitUntil([&] { return !StarterRun::readFile(pids()).empty(); })) << run.logText();
    }
    std::string pids() const { return product.path() + "/var/swcr/swjob.7.pids"; }
    int order(int type) { return run.sendCkptOrder(type); }
    // The ends reported so far.
    std::vector<CkptReport> ends() {
        std::vector<CkptReport> out;
        for (auto& c : run.ckptUpdates())
            if (c.event == CkptUpdateData::EVENT_COMPLETED) out.push_back(c);
        return out;
    }
    bool waitForEnds(size_t n) {
        return brevtest::waitUntil([&] { return ends().size() >= n; });
    }
    std::string call(const std::string& args) const { return "bv_swcr-checkpoint uid=" + std::to_string(uid) + " swjob.7 " + args; }

    StarterRun run;
    brevtest::ProductRoot product{run.dir};
    uid_t uid = 0;
    gid_t gid = 0;
    std::string iwd = run.dir + "/iwd", ckpt = run.dir + "/ckpt/job";
    bool expectRejected = false;
};

}  // namespace

// Orders to a running parallel product step run the product's program with the job id and the
// checkpoint file; its exit code and output are the end's; an abort interrupts it; a
// terminating type adds "-k", whose halt ends the step: the starter waits for the program
// rather than ending the tasks itself, and then reports the step's end.
TEST_F(ParallelProductStep, OrdersRunTheProductsProgramAndATerminatingOneEndsTheStep) {
    start();
    std::string file = ckpt + "/ckpt_1";
    StarterRun::writeFile(ckpt + "/swcr.ctl", "exit 5 the product is busy\n");
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(waitForEnds(1)) << run.logText();
    EXPECT_EQ(ends()[0].returnCode, 5);
    EXPECT_EQ(ends()[0].message, "the product is busy\n");
    EXPECT_TRUE(product.waitForCall(call(file))) << run.logText();

    StarterRun::writeFile(ckpt + "/swcr.ctl", "hang\n");
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return !StarterRun::readFile(ckpt + "/swcr.pid").empty(); }))
        << run.logText();
    ASSERT_EQ(order(CkptParms::CKPT_ABORT), 1);
    ASSERT_TRUE(waitForEnds(2)) << run.logText();
    EXPECT_EQ(ends()[1].returnCode, 1);
    EXPECT_TRUE(has(run.logText(), "Sending SIGINT to bv_swcr-checkpoint")) << run.logText();

    std::filesystem::remove(ckpt + "/swcr.ctl");
    ASSERT_EQ(order(CkptParms::CKPT_AND_TERMINATE), 1);
    EXPECT_EQ(run.wait(), 0) << run.logText();
    EXPECT_TRUE(product.waitForCall(call(file + " -k"))) << run.logText();
    ASSERT_EQ(ends().size(), 3u);
    EXPECT_EQ(ends()[2].returnCode, 0);
    // The tasks were the program's to end: the starter never signalled them.
    EXPECT_FALSE(has(run.logText(), "Sending signal 15 to the master task")) << run.logText();
}

// The end of the step halts its master task through the product library's swcr_halt.
TEST_F(ParallelProductStep, CompletionHaltsTheMasterTaskThroughTheLibrary) {
    start();
    ASSERT_EQ(run.sendToStarter(89, nullptr, nullptr), 1);
    EXPECT_EQ(run.wait(), 0) << run.logText();
    EXPECT_TRUE(product.waitForCall("swcr_halt uid=0 swjob.7")) << run.logText();
    EXPECT_FALSE(has(run.logText(), "Sending signal 15 to the master task")) << run.logText();
}

// A restart runs the launcher's restart program on the checkpoint, without the privilege check,
// and the master task's child rewrites the checkpoint's CPU data for this machine's processors.
TEST_F(ParallelProductStep, ARestartRunsTheLaunchersRestartAndRewritesItsCpus) {
    std::filesystem::create_directories(ckpt + "/ckpt_current/3");
    StarterRun::writeFile(ckpt + "/.task_map.0", "3\n0\n40\n");
    StarterRun::writeFile(ckpt + "/ckpt_current/3/cpu_data", "40 2 ffffffffffffffff ffffffffffffffff\n");
    for (const std::string& d : {ckpt + "/ckpt_current", ckpt + "/ckpt_current/3"}) ::chown(d.c_str(), uid, gid);
    start(true);
    EXPECT_EQ(run.wait(), 0) << run.logText();
    EXPECT_TRUE(product.waitForCall("pexarestart uid=" + std::to_string(uid) + " " + ckpt)) << run.logText();
    EXPECT_EQ(StarterRun::readFile(ckpt + "/.3/cpu_data"), "40 2 84" + std::string(14, '0') + " " + std::string(16, '0') + "\n");
    EXPECT_FALSE(has(run.logText(), "bvcheckpriv")) << run.logText();
}

namespace {
struct CntlCase {
    const char* name;
    int blocking;
    bool restart;
    const char* ckptFile;  // the step's checkpoint file
    const char* want;      // the control file's text; null: none; "rejected": the step is
    bool pipe = false;     // the control file is a pipe that nobody reads
    // The reason a rejected step is given.
    const char* why = "cannot open checkpoint control file";
};
void PrintTo(const CntlCase& c, std::ostream* os) { *os << c.name; }

class CkptControlFile : public ParallelProductStep, public ::testing::WithParamInterface<CntlCase> {};
}  // namespace

// A checkpointable step whose tasks are blocked gets the control file with its task geometry
// before it first runs, made by its owner; an unblocked step or a restart gets none; a control
// file, or a checkpoint directory, that cannot be made rejects the step with the reason.
TEST_P(CkptControlFile, BlockedStepsGetTheirTaskGeometryBeforeTheyRun) {
    const CntlCase& c = GetParam();
    expectRejected = std::string(c.want ? c.want : "") == "rejected";
    std::string file = ckpt + "/ckpt_cntl";
    if (c.pipe) {
        std::filesystem::create_directories(ckpt);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
    }
    start(c.restart, [&](Step* step) {
        step->stepVars()->blocking = c.blocking;
        step->stepVars()->ckptFile = c.ckptFile;
        Node* node = nullptr;
        UiLink<Node>* nc = nullptr;
        node = step->nodes().next(nc);
        Task* t = new Task();
        TaskVars* tv = new TaskVars();
        tv->executable(string("/bin/true"));
        t->taskVars(tv);
        for (auto [id, host] : {std::pair{0, "node1"}, {1, "node2"}, {2, "node1"}}) {
            auto* ti = new TaskInstance();
            ti->taskId = id;
            ti->machineName = host;
            t->addInstance(ti);
        }
        t->instanceCount = 3;
        node->addTask(t);
    });
    if (expectRejected) {
        ASSERT_TRUE(run.waitForState(Status::STATE_REJECTED)) << run.logText();
        bool named = false;
        for (auto& r : run.reports())
            for (auto& m : r.messages) named = named || has(m, c.why);
        EXPECT_TRUE(named) << run.logText();
        EXPECT_EQ(run.wait(), 0);
        return;
    }
    if (!c.restart) {
        ASSERT_EQ(run.sendToStarter(89, nullptr, nullptr), 1);
    }
    EXPECT_EQ(run.wait(), 0) << run.logText();
    if (!c.want) {
        EXPECT_FALSE(std::filesystem::exists(file));
        return;
    }
    EXPECT_EQ(StarterRun::readFile(file), c.want);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CkptControlFile,
    ::testing::Values(CntlCase{"blocked", 2, false, "job", "{(0,2) (1)}\n"},
                      CntlCase{"unlimited", 1, false, "job", "{(0,2) (1)}\n"},
                      CntlCase{"unspecified", 0, false, "job", nullptr},
                      CntlCase{"restart", 2, true, "job", nullptr},
                      CntlCase{"unwritable", 2, false, "/proc/brev/none", "rejected", false,
                               "Cannot create the ckpt_subdir directory, /proc/brev/none"},
                      CntlCase{"pipe", 2, false, "job", "rejected", true}),
    [](const auto& i) { return std::string(i.param.name); });
