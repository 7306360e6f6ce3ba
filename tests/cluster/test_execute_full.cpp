// An execution machine whose execute directory is on a full file system, with the real daemons:
// a step that cannot have its status file written is given back with the reason and the real
// error number, the machine drains until an administrator resumes it, and a recovery starter
// whose process id cannot be recorded is not left running while its step is given back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "daemon/TransAction.h"
#include "wire/BvStream.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// A one-machine cluster whose execute directory is a small file system of the test's own.
struct FullExecute {
    OneMachine m;
    std::unique_ptr<SmallFileSystem> fs;
    std::string execute;

    bool start() {
        m.afterWrite = [this] {
            execute = m.dir() + "/execute";
            fs = std::make_unique<SmallFileSystem>(execute, "size=1m,mode=1777");
        };
        return m.start() && fs && fs->error() == 0;
    }
    // Takes every block that is left; false when the file system still takes a byte.
    bool fill() { return fillFileSystem(execute + "/ballast"); }
    void makeRoom() { unlink((execute + "/ballast").c_str()); }
    // The order an administrator's resume brings to the execution daemon.
    bool resume() {
        return sendTransactionFrom("127.0.0.1", m.port("STARTD_STREAM_PORT"), BV_MASTER, BV_STARTD, 46,
                                   [](BvStream&) { return true; });
    }
    std::string startLog() const { return readFile(m.log("StartLog")); }
    std::string schedLog() const { return readFile(m.log("SchedLog")); }
    // How often `step` completed.
    int completions(const std::string& step) const {
        auto done = OneMachine::completions(schedLog());
        auto it = done.find(step);
        return it == done.end() ? 0 : it->second;
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The process id logged after `text` in `log`, 0 when the text is not there.
pid_t pidAfter(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    return at == std::string::npos ? 0 : (pid_t)atoi(log.c_str() + at + text.size());
}

}  // namespace

TEST(ExecuteFull, AStepThatCannotStartSaysWhyDrainsTheMachineAndRunsOnceTheMachineIsResumed) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    if (!ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    FullExecute f;
    ASSERT_TRUE(f.start());
    ASSERT_TRUE(f.fill());
    std::string out, result = f.m.jobDir() + "/result";
    std::string id = f.m.submit("echo ran > " + result + "\n", out);
    ASSERT_EQ(id, "node1.1") << out;

    // The error is the write's (no space left), not that of the clean-up after it.
    EXPECT_TRUE(waitUntil([&] { return has(f.startLog(), "JOB_START: node1.1.0 can't to write status file, errno = 28\n"); }))
        << f.startLog();
    EXPECT_TRUE(waitUntil([&] { return has(f.startLog(), "Reporting file I/O error to administrators.\n"); }));
    EXPECT_TRUE(waitUntil([&] { return has(f.startLog(), "set state to Drain"); }));
    EXPECT_TRUE(waitUntil([&] { return has(f.schedLog(), "its status file could not be written"); })) << f.schedLog();
    EXPECT_TRUE(waitUntil([&] { return has(f.schedLog(), "Reject Pending(cur)->Idle(new)"); }));
    // Drained, the machine takes nothing more, room or not, until it is resumed.
    f.makeRoom();
    sleep(2);
    EXPECT_EQ(f.completions("node1.1.0"), 0);
    EXPECT_EQ(countOf(f.schedLog(), "JOB_START: Step node1.1.0 was dispatched"), 1);

    ASSERT_TRUE(f.resume());
    EXPECT_TRUE(waitUntil([&] { return f.completions("node1.1.0") == 1; }, std::chrono::seconds(90))) << f.schedLog();
    EXPECT_EQ(readFile(result), "ran\n");
}

TEST(ExecuteFull, ARecoveryStarterWhoseProcessIdCannotBeRecordedIsEndedAndTheMachineDrains) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    if (!ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    FullExecute f;
    ASSERT_TRUE(f.start());
    std::string out, go = f.m.jobDir() + "/go";
    std::string id = f.m.submit("while [ ! -e " + go + " ]; do sleep 0.1; done\n", out);
    ASSERT_EQ(id, "node1.1") << out;
    const std::string started = "JOB_START: Step node1.1.0: Starting. Starter process id = ";
    ASSERT_TRUE(waitUntil([&] { return has(f.schedLog(), "node1.1.0: state change") && has(f.schedLog(), "->Running(new)"); },
                          std::chrono::seconds(60)))
        << f.schedLog();
    pid_t first = pidAfter(f.startLog(), started);
    ASSERT_GT(first, 0) << f.startLog();

    // The step's starter dies once its status file can no longer be written: a link, which
    // the daemon never follows, stands in its place.
    std::string status = f.execute + "/job_status.node1.1.0";
    ASSERT_EQ(unlink(status.c_str()), 0);
    ASSERT_EQ(symlink((f.execute + "/elsewhere").c_str(), status.c_str()), 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const std::string recovering = "JOB_RECOVERY: Step node1.1.0: Starting in recover mode. Starter process id = ";
    ASSERT_TRUE(waitUntil([&] { return has(f.startLog(), recovering); })) << f.startLog();
    pid_t recovery = pidAfter(f.startLog(), recovering);
    ASSERT_GT(recovery, 0);
    EXPECT_TRUE(waitUntil([&] { return has(f.startLog(), "JOB_RECOVERY: node1.1.0 can't to write status file, errno = 40\n"); }))
        << f.startLog();
    EXPECT_TRUE(waitUntil(
        [&] { return has(f.startLog(), "kill_starter: Sending signal 9 to starter " + std::to_string(recovery) + ".\n"); }));
    EXPECT_TRUE(waitUntil([&] { return has(f.startLog(), "Reporting file I/O error to administrators.\n"); }));
    EXPECT_TRUE(waitUntil([&] { return has(f.startLog(), "set state to Drain"); }));
    EXPECT_TRUE(waitUntil([&] { return kill(recovery, 0) != 0; }));
    // The step is given back, not lost: the drain runs beside the daemon's other work, so the
    // step may start here again before it takes hold, or wait for the resume.
    std::ofstream(go) << "";
    ASSERT_TRUE(f.resume());
    EXPECT_TRUE(waitUntil([&] { return f.completions("node1.1.0") == 1; }, std::chrono::seconds(90))) << f.schedLog();
}
