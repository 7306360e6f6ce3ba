// The process-tracking module through its stand-ins (the command file served by
// brev_pt_module, the loader brev_insmod): the commands of the start sequence, of each step's
// starter and of stop and resume, retries, the module list, the job list, and the real
// Brev_startd's start with the loader, the refusal of a module file root should not load, and
// the mail about a module of another version.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/BvConfig.h"
#include "core/Printer.h"
#include "model/Machine.h"
#include "startd/machine/ProcessTracking.h"
#include "startd/Startd.h"
#include "startd/StartdSpecific.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepRules.h"
#include "tests/support/Skip.h"
#include "tests/support/FakePeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using brevtest::TestCluster;
using startd::ProcessTracking;

namespace {

const std::string kBin = BREV_BIN_DIR;

std::string slurp(const std::string& p) { return TestCluster::readFile(p); }

// The module stand-in serving <root>/proc/processtracking/pt_cmd into a record file.
struct Module {
    std::string record;
    pid_t pid = -1;
    Module(const std::string& root, const std::string& rec, int version = 1000) : record(rec) {
        pid = fork();
        if (pid == 0) {
            execl((kBin + "/brev_pt_module").c_str(), "brev_pt_module", root.c_str(), rec.c_str(),
                  std::to_string(version).c_str(), (char*)nullptr);
            _exit(127);
        }
        struct stat st;
        brevtest::waitUntil([&] { return stat(rec.c_str(), &st) == 0; });
    }
    ~Module() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    bool waitLine(const std::string& line) { return TestCluster::waitForText(record, line + "\n"); }
};

struct Root {
    brevtest::TempDir tmp{"startd-pt"};
    std::string dir = tmp.path();
    std::string root = dir + "/root";
    Root() {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/proc").c_str(), 0755);
        mkdir((root + "/proc/processtracking").c_str(), 0755);
        setenv("BREV_ROOT_PREFIX", root.c_str(), 1);
    }
    ~Root() { unsetenv("BREV_ROOT_PREFIX"); }
};


int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ProcessTracking, OffTouchesNothing) {
    Root r;
    ProcessTracking t;
    startd::StartdSpecific::current().cfgErrno(5);
    EXPECT_EQ(t.process_tracking_start(), 0);
    EXPECT_EQ(t.process_tracking_register_job(10), 0);
    EXPECT_EQ(t.process_tracking_suspend_job(10, 0), 0);
    EXPECT_EQ(t.process_tracking_set_state(10, 0x200), 0);
    EXPECT_EQ(t.process_tracking_query_load(), 0);
    EXPECT_EQ(startd::StartdSpecific::current().cfgErrno(), 0);
    int calls = 0;
    EXPECT_EQ(t.process_tracking_get_starter_list([&](int, bool) { return ++calls, true; }), 0);
    EXPECT_EQ(calls, 0);
    struct stat st;
    EXPECT_NE(stat(ProcessTracking::commandFile().c_str(), &st), 0);
}

TEST(ProcessTracking, CommandsOfStepsAndOfStopAndResumeReachTheModule) {
    Root r;
    Module m(r.root, r.dir + "/record");
    Startd d(1);
    d.tracking.settings.on = true;
    StartdStep step(&d.services);
    step.stepVars(new StepVars());  // not checkpointable: its starter is registered
    step.bindStarter(4242);
    ASSERT_TRUE(m.waitLine("2,4242"));
    step.starterPid = 4242;
    step.localState = startd::LS_RUNNING;
    step.addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName())),
                    new Status(Status::STATE_RUNNING));
    EXPECT_EQ(step.stop(), StartdStep::RC_OK);
    EXPECT_EQ(step.stopped, 1);
    EXPECT_EQ(step.resume(), StartdStep::RC_OK);
    ASSERT_TRUE(m.waitLine("5,4242,0"));
    EXPECT_EQ(slurp(m.record), "2,4242\n6,4242,512\n4,4242,0\n6,4242,256\n5,4242,0\n");
}

TEST(ProcessTracking, RefusedCommandsAreRetriedOnceLoggedAndCarryTheirErrno) {
    Root r;
    // A command file that takes every open and refuses every write.
    ASSERT_EQ(symlink("/dev/full", ProcessTracking::commandFile().c_str()), 0);
    brevtest::LogCapture log(D_ALWAYS | D_JOB);
    ProcessTracking t;
    t.settings.on = true;
    EXPECT_EQ(t.process_tracking_suspend_job(100, 0), -1);
    EXPECT_EQ(startd::StartdSpecific::current().cfgErrno(), ENOSPC);
    EXPECT_EQ(t.process_tracking_set_state(100, 0x200), -1);
    std::string text = log.text();
    EXPECT_EQ(count(text, "Process tracking command \"4,100,0\" failed"), 1);
    EXPECT_EQ(count(text, "Failed to suspend job with starter pid 100 ignore_state 0."), 1);
    EXPECT_NE(text.find("Failed to change state to 00000200 for job with starter pid 100."), std::string::npos);
    // Without a command file: the open fails.
    unlink(ProcessTracking::commandFile().c_str());
    EXPECT_EQ(t.send_process_tracking_cmd("3,1000", 0), -1);
    EXPECT_EQ(startd::StartdSpecific::current().cfgErrno(), ENOENT);
}

TEST(ProcessTracking, ModuleListAndJobList) {
    Root r;
    ProcessTracking t;
    t.settings.on = true;
    EXPECT_EQ(t.process_tracking_query_load(), -1);  // no module list at all
    struct Case {
        const char* modules;
        char loaded;
    } cases[] = {{"ext4 1 0 - Live 0x0\nvorsk_extra 2 0 - Live 0x0\n", 1}, {"ext4 1 0 - Live 0x0\n", 0}};
    for (const Case& c : cases) {
        std::ofstream(r.root + "/proc/modules") << c.modules;
        EXPECT_EQ(t.process_tracking_query_load(), 0);
        EXPECT_EQ(t.moduleLoaded, c.loaded) << c.modules;
    }
    std::ofstream(ProcessTracking::jobListFile()) << "2\n100 512\n200 0\n";
    std::vector<std::pair<int, bool>> seen;
    t.process_tracking_get_starter_list([&](int pid, bool stopped) {
        seen.push_back({pid, stopped});
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{100, true}, {200, false}}));
    std::ofstream(ProcessTracking::jobListFile(), std::ios::trunc);
    seen.clear();
    brevtest::LogCapture log(D_ALWAYS | D_JOB);
    t.process_tracking_get_starter_list([&](int pid, bool stopped) {
        seen.push_back({pid, stopped});
        return true;
    });
    EXPECT_TRUE(seen.empty());
    EXPECT_NE(log.text().find("Failed to read starter count from"), std::string::npos);
}

namespace {

// A configuration for the real daemon with process tracking on.
struct TrackedStartd {
    TestCluster tc;
    std::string root = tc.dir() + "/root";
    std::string ext = tc.dir() + "/ext";
    std::string log = tc.dir() + "/log/StartLog";
    std::string mail = tc.dir() + "/mail";
    std::map<std::string, std::string> env;
    TrackedStartd() {
        for (const char* d : {"/exec", "/comm", "/log", "/ext", "/root", "/root/proc", "/root/var", "/root/var/run"})
            mkdir((tc.dir() + d).c_str(), 0755);
        std::ofstream(root + "/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
        std::ofstream(root + "/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
        std::ofstream(root + "/var/run/utmp");
        std::ofstream(root + "/proc/modules") << "ext4 1 0 - Live 0x0\n";
        std::ofstream(ext + "/vorsk.ko") << "version 1000\n";
        chmod((ext + "/vorsk.ko").c_str(), 0644);
        std::string mailer = tc.dir() + "/mailer";
        std::ofstream(mailer) << "#!/bin/sh\ncat >> " << mail << "\n";
        chmod(mailer.c_str(), 0755);
        tc.set("RELEASEDIR", tc.dir());
        tc.set("EXECUTE", tc.dir() + "/exec");
        tc.set("COMM", tc.dir() + "/comm");
        tc.set("STARTD_LOG", log);
        tc.set("STARTD_DEBUG", "D_ALL");
        tc.set("STARTER", "/bin/true");
        tc.set("BREV_ADMIN", "root");
        tc.set("MAIL", mailer);
        tc.set("PROCESS_TRACKING", "true");
        tc.set("PROCESS_TRACKING_EXTENSION", ext);
        tc.set("PROCESS_TRACKING_LOADER", kBin + "/brev_insmod");
        tc.machine("node1", "127.0.0.1");
    }
    void start(brevtest::Daemon& d) {
        tc.write();
        env = tc.env("node1");
        env["BREV_ROOT_PREFIX"] = root;
        env["BREV_PT_LOADER_LOG"] = tc.dir() + "/loader";
        ASSERT_TRUE(d.start("Brev_startd", {"-f", "-c", tc.dir() + "/comm"}, env, tc.dir() + "/log/out"));
    }
};

}  // namespace

TEST(ProcessTrackingProgram, StartLoadsTheModuleChecksItsVersionAndRegisters) {
    if (getuid() != 0) BREV_SKIP_UNLESS_CI("root loads the module");
    TrackedStartd s;
    Module m(s.root, s.tc.dir() + "/record");
    brevtest::Daemon d;
    s.start(d);
    ASSERT_TRUE(m.waitLine("0," + std::to_string(d.pid())));
    EXPECT_EQ(slurp(m.record), "3,1000\n0," + std::to_string(d.pid()) + "\n");
    EXPECT_EQ(slurp(s.tc.dir() + "/loader"), kBin + "/brev_insmod " + s.ext + "/vorsk.ko\n");
    EXPECT_TRUE(TestCluster::waitForText(s.log, "Successfully loaded process tracking kernel module"));
    d.stop();
}

TEST(ProcessTrackingProgram, ModuleOfAnotherVersionMailsTheAdministratorsAndEndsTheDaemon) {
    TrackedStartd s;
    std::ofstream(s.root + "/proc/modules", std::ios::app) << "vorsk 16384 0 - Live 0x0\n";
    Module m(s.root, s.tc.dir() + "/record", 999);
    brevtest::Daemon d;
    s.start(d);
    int status = d.waitExit(30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string mail = slurp(s.mail);
    EXPECT_NE(mail.find("Subject: Brevane KE Problem"), std::string::npos) << mail;
    EXPECT_NE(mail.find("A different version of the Kernel Extension was detected.  You will need to reboot the node,"
                        "\"node1\""),
              std::string::npos)
        << mail;
    EXPECT_NE(slurp(s.log).find("Process tracking version check failed"), std::string::npos);
    // The module was found loaded: the loader never ran.
    EXPECT_EQ(slurp(s.tc.dir() + "/loader"), "");
}

TEST(ProcessTrackingProgram, RootLoadsOnlyAModuleFileOfItsOwnAndAFailingLoaderEndsTheDaemon) {
    if (getuid() != 0) BREV_SKIP_UNLESS_CI("root loads the module");
    struct Case {
        const char* name;
        std::function<void(TrackedStartd&)> spoil;
        const char* logged;
    } cases[] = {
        {"group-writable", [](TrackedStartd& s) { chmod((s.ext + "/vorsk.ko").c_str(), 0664); },
         "Unable to access process tracking kernel module"},
        {"link",
         [](TrackedStartd& s) {
             rename((s.ext + "/vorsk.ko").c_str(), (s.ext + "/real.ko").c_str());
             symlink("real.ko", (s.ext + "/vorsk.ko").c_str());
         },
         "Unable to access process tracking kernel module"},
        {"not root's", [](TrackedStartd& s) { chown((s.ext + "/vorsk.ko").c_str(), 65534, 65534); },
         "Unable to access process tracking kernel module"},
        {"loader fails", [](TrackedStartd& s) { s.tc.set("PROCESS_TRACKING_LOADER", "/bin/false"); },
         "Failed to load process tracking kernel module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackedStartd s;
        c.spoil(s);
        brevtest::Daemon d;
        s.start(d);
        int status = d.waitExit(30);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(slurp(s.log).find(c.logged), std::string::npos);
    }
}
