/*
 * Starts real child processes through Process and checks what the parent learns of them: the
 * result of the start, the wait status carried by the exit event, and the output read from pipes.
 * A test gives the start an Event, waits on it through waitExit() and takes the status apart with
 * the WIFEXITED family of macros. runPlanned() does the same for starts described by a ChildPlan
 * and collects the output too. Signal dispositions belong to the whole process, so tests that
 * change them put the old ones back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "thread/Event.h"
#include "thread/Process.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"

namespace {

struct Child : Process {
    std::atomic<int> terminatedCalls{0};
    void terminated() override { ++terminatedCalls; }
};

// Waits at most 20 s. EXPECT is used because a function that returns a value cannot use ASSERT;
// -1000 is a start value that no wait status of the children here equals.
int waitExit(Event& e) {
    int code = -1000;
    EXPECT_EQ(e.wait_for(20000, code), 1) << "no exit event";
    return code;
}

// The event carries the raw wait status, not the exit code: on Linux exit 3 arrives as 3 * 256 =
// 768, while the script that sends itself SIGTERM arrives as 15. The macros tell the two apart.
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
        // These are read straight after the event, so the status, the ended mark and the
        // terminated() call must be in place before the post.
        EXPECT_EQ(p.exitStatus(), st);
        EXPECT_TRUE(p.ended());
        EXPECT_EQ(p.terminatedCalls.load(), 1);
        EXPECT_EQ(p.kill(SIGTERM), -1) << "an ended child is not signalled";
    }
}

// The second start reuses an object whose first child still sleeps. From then on the object stands
// for the new child, and the old one may neither post its event nor overwrite the status.
TEST(Process, RespawnReportsOnlyTheNewChild) {
    Child p;
    Event first, second;
    ASSERT_EQ(p.spawnl(&first, 0, nullptr, "/bin/sleep", "sleep", "30", (char*)nullptr), 0);
    pid_t old = p.pid();
    ASSERT_EQ(p.spawnl(&second, 0, nullptr, "/bin/sh", "sh", "-c", "exit 5", (char*)nullptr), 0);
    int st = waitExit(second);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5);
    ::kill(old, SIGKILL);
    // A killed child that nobody has waited for still answers signal 0, so ESRCH means it has
    // really been reaped.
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
    // The shell's exit code is that of its last command, so 0 shows that BREV_X reached the child
    // through envp.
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
    // The parent's copy of the write end must go, or a child that prints nothing would leave the
    // read below waiting for ever.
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
    // Reads to end of file, which comes once every copy of the write end is closed. Emptying one
    // pipe before the other works because the script writes only a few bytes to each.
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
    // -7 is no descriptor, so an array written to in spite of the failure would show.
    int none[3] = {-7, -7, -7};
    char* bad[] = {(char*)"x", nullptr};
    EXPECT_EQ(q.openfd(nullptr, none, "/nonexistent/x", bad), -ENOENT);
    EXPECT_EQ(none[0], -7) << "nothing handed back on failure";
}

// Runs `script` through a planned start with its standard output on a pipe; the output and the
// wait status (-1: the start failed, `rc` holds its result).
struct PlannedRun {
    int rc = 0;
    int status = -1;
    std::string out;
};

// The plan is taken by value, so the pipe end put into it does not reach the caller's copy. Output
// is read to its end before the exit is awaited: a child with more to print than the pipe holds
// would otherwise block and never exit.
PlannedRun runPlanned(ChildPlan plan, const std::string& script, const char* path = "/bin/sh") {
    PlannedRun r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    plan.fds[1] = fds[1];
    Child p;
    Event ended;
    char* argv[] = {(char*)"sh", (char*)"-c", (char*)script.c_str(), nullptr};
    char* envp[] = {(char*)"PATH=/bin:/usr/bin", nullptr};
    r.rc = p.spawnPlanned(&ended, plan, path, argv, envp);
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
    close(fds[0]);
    if (r.rc == 0) r.status = waitExit(ended);
    else EXPECT_EQ(ended.posted(), 0) << "a start that failed posts no exit";
    return r;
}

void onUsr2(int) {}

// The hooks note the effective user id they run under; the second then fails the start.
struct HookNotes {
    // -1 is what stays when a hook did not run, since neither expected user id equals it.
    long before = -1, after = -1;
    int afterResult = 0;
};
__attribute__((no_sanitize("address", "undefined", "thread"))) int noteBefore(void* d) {
    static_cast<HookNotes*>(d)->before = syscall(SYS_geteuid);
    return 0;
}
// A result other than 0 fails the start and comes back negated: EACCES gives -EACCES.
__attribute__((no_sanitize("address", "undefined", "thread"))) int noteAfter(void* d) {
    HookNotes* n = static_cast<HookNotes*>(d);
    n->after = syscall(SYS_geteuid);
    return n->afterResult;
}

TEST(Process, APlannedStartSetsUpTheChildAsAForkedOneWould) {
    // The starting thread blocks a signal, ignores two and handles one: the child gets none
    // blocked, the ignored one ignored (the other put back to its default by the plan), the
    // handled one at its default; only its descriptors 0 to 2 are open.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign = {}, usr2 = {}, savedUsr1, savedHup, savedUsr2;
    ign.sa_handler = SIG_IGN;
    usr2.sa_handler = onUsr2;
    sigaction(SIGUSR1, &ign, &savedUsr1);
    sigaction(SIGHUP, &ign, &savedHup);
    sigaction(SIGUSR2, &usr2, &savedUsr2);
    int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ChildPlan plan;
    plan.defaultSignals = {SIGHUP};
    PlannedRun r = runPlanned(plan,
                              "grep -E '^Sig(Blk|Ign):' /proc/self/status | tr -d '\t'; "
                              "ls /proc/self/fd | wc -l");
    // Undone before the first ASSERT, which on failure would leave the test with the signals still
    // changed.
    sigaction(SIGUSR1, &savedUsr1, nullptr);
    sigaction(SIGHUP, &savedHup, nullptr);
    sigaction(SIGUSR2, &savedUsr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(stray);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    std::istringstream in(r.out);
    std::string blk, ign2, fdCount;
    std::getline(in, blk);
    std::getline(in, ign2);
    std::getline(in, fdCount);
    EXPECT_EQ(blk, "SigBlk:0000000000000000");
    // The kernel prints the mask in hexadecimal with signal n at bit n - 1: SIGHUP, number 1, is
    // 0x1, and where SIGUSR1 is 10 it is 0x200.
    unsigned long long ignored = std::stoull(ign2.substr(ign2.find(':') + 1), nullptr, 16);
    EXPECT_TRUE(ignored & (1ULL << (SIGUSR1 - 1))) << ign2;
    EXPECT_FALSE(ignored & (1ULL << (SIGHUP - 1))) << ign2;
    EXPECT_FALSE(ignored & (1ULL << (SIGUSR2 - 1))) << ign2;
    // 0 to 2, and the directory ls reads.
    EXPECT_EQ(std::stoi(fdCount), 4) << r.out;

    // A program that cannot be run: the start fails with its errno, or, where the plan names
    // an exit code for it, the child ends with that code.
    ChildPlan none;
    r = runPlanned(none, "exit 0", "/nonexistent/program");
    EXPECT_EQ(r.rc, -ENOENT);
    none.execFailureExit = 4;
    r = runPlanned(none, "exit 0", "/nonexistent/program");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 4);
}

TEST(Process, APlannedStartTakesTheIdentityOrEndsTheChild) {
    if (::geteuid() != 0 || !brevtest::ensureUser("brevplan", "/tmp", "/bin/sh", {"brevplang"}))
        BREV_SKIP_UNLESS_CI("needs root and a test user");
    struct passwd* pw = ::getpwnam("brevplan");
    ASSERT_NE(pw, nullptr);
    // n goes in as the room in the array and comes back as the number of groups found, here the
    // user's own group and brevplang.
    int n = 32;
    std::vector<gid_t> groups(n);
    ASSERT_GE(::getgrouplist("brevplan", pw->pw_gid, groups.data(), &n), 0);
    groups.resize(n);
    ASSERT_EQ(groups.size(), 2u);

    ChildPlan plan;
    plan.setIdentity = true;
    plan.uid = pw->pw_uid;
    plan.gid = pw->pw_gid;
    plan.groups = groups;
    plan.umask = 027;
    PlannedRun r = runPlanned(plan, "id -u; id -g; id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' '; echo; umask");
    ASSERT_EQ(r.rc, 0);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    std::vector<gid_t> sorted = groups;
    std::sort(sorted.begin(), sorted.end());
    std::string want = std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n";
    // The script turns each newline of the sorted list into a space, so the last group is followed
    // by one too: groups 1001 and 1002 give "1001 1002 " and then the newline of echo.
    for (gid_t g : sorted) want += std::to_string(g) + " ";
    want += "\n0027\n";
    EXPECT_EQ(r.out, want);
    // A umask can be read with this call only by setting it: the old value comes back, and setting
    // 022 changes nothing when the check holds.
    EXPECT_EQ(::umask(022), 022) << "the parent's umask is untouched";
    EXPECT_EQ(::geteuid(), 0u) << "and so is its identity";

    // The hooks run on either side of the identity; one that fails fails the start, and the
    // child is taken back without a report.
    HookNotes notes;
    notes.afterResult = EACCES;
    plan.beforeIdentity = noteBefore;
    plan.afterIdentity = noteAfter;
    plan.hookData = &notes;
    r = runPlanned(plan, "echo ran");
    EXPECT_EQ(r.rc, -EACCES);
    EXPECT_EQ(notes.before, 0);
    EXPECT_EQ(notes.after, (long)pw->pw_uid);
    EXPECT_EQ(r.out, "");
    // Left in place, noteAfter() could still fail a start with EACCES and blur the next case.
    plan.beforeIdentity = plan.afterIdentity = nullptr;

    // Groups the system refuses (more than it allows): the child ends with the plan's code and
    // runs nothing.
    plan.groups.assign(70000, pw->pw_gid);
    // Linux allows a process 65536 supplementary groups, so 70000 cannot be set. With an exit code
    // named for this, the start itself returns 0 and the failure shows only as exit status 9.
    plan.identityFailureExit = 9;
    r = runPlanned(plan, "echo ran");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 9);
    EXPECT_EQ(r.out, "");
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
    // SIG_DFL plays the foreign handler: the check above showed that the manager's own is
    // something else, so a second installation would be seen.
    other.sa_handler = SIG_DFL;
    struct sigaction saved;
    sigaction(SIGCHLD, &other, &saved);
    m->init();
    m->lock();
    Child p;  // constructing a process takes the manager's lock too
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    // The manager's handler goes back in for whatever this process runs next.
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(m->initialized(), 1);
}

}  // namespace
