#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "thread/Event.h"
#include "thread/Process.h"
#include "tests/support/Wait.h"

namespace {

struct Child : Process {
    std::atomic<int> terminatedCalls{0};
    void terminated() override { ++terminatedCalls; }
};

int waitExit(Event& e) {
    int code = -1000;
    EXPECT_EQ(e.wait_for(20000, code), 1) << "no exit event";
    return code;
}

TEST(Process, ExitEventCarriesTheWaitStatus) {
    struct Case {
        const char* script;
        bool exited;
        int value;
    };
    const Case cases[] = {{"exit 0", true, 0}, {"exit 3", true, 3}, {"kill -TERM $$", false, SIGTERM}};
    for (const Case& c : cases) {
        Child p;
        Event ended;
        char* argv[] = {(char*)"sh", (char*)"-c", (char*)c.script, nullptr};
        ASSERT_EQ(p.spawnv(&ended, 0, nullptr, "/bin/sh", argv), 0) << c.script;
        EXPECT_GT(p.pid(), 0);
        int st = waitExit(ended);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(st)) << c.script;
            EXPECT_EQ(WEXITSTATUS(st), c.value) << c.script;
        } else {
            ASSERT_TRUE(WIFSIGNALED(st)) << c.script;
            EXPECT_EQ(WTERMSIG(st), c.value) << c.script;
        }
        EXPECT_EQ(p.exitStatus(), st);
        EXPECT_TRUE(p.ended());
        EXPECT_EQ(p.terminatedCalls.load(), 1);
        EXPECT_EQ(p.kill(SIGTERM), -1) << "an ended child is not signalled";
    }
}

TEST(Process, RespawnReportsOnlyTheNewChild) {
    Child p;
    Event first, second;
    ASSERT_EQ(p.spawnl(&first, 0, nullptr, "/bin/sleep", "sleep", "30", (char*)nullptr), 0);
    pid_t old = p.pid();
    ASSERT_EQ(p.spawnl(&second, 0, nullptr, "/bin/sh", "sh", "-c", "exit 5", (char*)nullptr), 0);
    int st = waitExit(second);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5);
    ::kill(old, SIGKILL);
    ASSERT_TRUE(brevtest::waitUntil([&] { return ::kill(old, 0) != 0 && errno == ESRCH; }))
        << "the earlier child is reaped";
    EXPECT_EQ(first.posted(), 0) << "the earlier child is reaped without a report";
    EXPECT_EQ(p.exitStatus(), st);
}

TEST(Process, KillAndSpawnlAndEnvironment) {
    Child p;
    Event ended;
    ASSERT_EQ(p.spawnl(&ended, 0, nullptr, "/bin/sleep", "sleep", "30", (char*)nullptr), 0);
    EXPECT_EQ(p.kill(SIGKILL), 0);
    int st = waitExit(ended);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);

    Child q;
    Event qEnded;
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)"test \"$BREV_X\" = yes", nullptr};
    char* envp[] = {(char*)"BREV_X=yes", nullptr};
    ASSERT_EQ(q.spawnve(&qEnded, 0, nullptr, "/bin/sh", argv, envp), 0);
    st = waitExit(qEnded);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Process, FailedExecIsReportedAndPostsNothing) {
    Child p;
    Event ended;
    char* argv[] = {(char*)"none", nullptr};
    int rc = p.spawnv(&ended, 0, nullptr, "/nonexistent/program", argv);
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(errno, ENOENT);
    usleep(300000);  // longer than the reaper's look-around
    EXPECT_EQ(ended.posted(), 0);
    EXPECT_EQ(p.terminatedCalls.load(), 0);
}

TEST(Process, StandardOutputGoesToTheGivenDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child p;
    Event ended;
    int io[3] = {-1, fds[1], -1};
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)"echo hello", nullptr};
    ASSERT_EQ(p.spawnfd(&ended, io, "/bin/sh", argv), 0);
    close(fds[1]);
    char buf[32] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello\n");
    waitExit(ended);
}

TEST(Process, OpenGivesThePipeEnds) {
    Child p;
    Event ended;
    int fds[3];
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)"read x; echo \"got $x\"; echo oops >&2", nullptr};
    ASSERT_EQ(p.openfd(&ended, fds, "/bin/sh", argv), 0);
    ASSERT_EQ(write(fds[0], "line\n", 5), 5);
    close(fds[0]);
    auto readAll = [](int fd) {
        std::string s;
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
        close(fd);
        return s;
    };
    EXPECT_EQ(readAll(fds[1]), "got line\n");
    EXPECT_EQ(readAll(fds[2]), "oops\n");
    int st = waitExit(ended);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    Child q;
    int none[3] = {-7, -7, -7};
    char* bad[] = {(char*)"x", nullptr};
    EXPECT_EQ(q.openfd(nullptr, none, "/nonexistent/x", bad), -ENOENT);
    EXPECT_EQ(none[0], -7) << "nothing handed back on failure";
}

TEST(Process, SigchldHandlerIsInstalledOnce) {
    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    ASSERT_NE(m, nullptr);
    m->init();
    struct sigaction first;
    sigaction(SIGCHLD, nullptr, &first);
    ASSERT_NE(first.sa_handler, SIG_DFL);
    // Someone else's handler put in meanwhile stays: init and lock do not install again.
    struct sigaction other = {};
    other.sa_handler = SIG_DFL;
    struct sigaction saved;
    sigaction(SIGCHLD, &other, &saved);
    m->init();
    m->lock();
    Child p;  // constructing a process takes the manager's lock too
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(m->initialized(), 1);
}

}  // namespace
