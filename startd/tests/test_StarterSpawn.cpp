// How the execution daemon starts a starter: the command line and environment it is given,
// the signal state and identity it starts with whatever the starting thread holds, the wait
// status handed to the reaper, and a program that cannot be executed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "startd/steps/StarterProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRole.h"
#include "tests/support/Wait.h"

namespace {

std::string statusLine(const std::string& status, const char* key) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
    return "";
}

std::string trim(std::string s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(s.begin());
    return s;
}

}  // namespace

// The started program: writes what it got into the file STARTER_PROBE_OUT and exits 7.
BREV_TEST_ROLE_MAIN(spawn_probe) {
    std::ifstream st("/proc/self/status");
    std::stringstream all;
    all << st.rdbuf();
    std::string status = all.str();
    std::ofstream out(std::string(getenv("STARTER_PROBE_OUT")) + ".tmp");
    out << "argv";
    for (int i = 0; i < argc; ++i) out << " " << argv[i];
    out << "\n";
    const char* ck = getenv("MP_CHECKPOINT");
    out << "ckpt " << (ck ? ck : "-") << "\n";
    out << "blocked " << trim(statusLine(status, "SigBlk:")) << "\n";
    // The C library's own signals (32 and 33) are left out: posix_spawn ignores them until
    // the exec, and the library installs its handlers for them when it first needs them.
    unsigned long long ignored = std::strtoull(trim(statusLine(status, "SigIgn:")).c_str(), nullptr, 16);
    out << "ignored " << std::hex << (ignored & ~(3ULL << 31)) << std::dec << "\n";
    out << "euid " << geteuid() << "\n";
    out << "pgid " << getpgrp() << " sid " << getsid(0) << "\n";
    // The starting thread held the first descriptor without close-on-exec, the second with it.
    int kept = -1, closed = -1;
    std::istringstream(getenv("STARTER_PROBE_FDS")) >> kept >> closed;
    out << "open " << (fcntl(kept, F_GETFD) >= 0) << " cloexec " << (fcntl(closed, F_GETFD) >= 0) << "\n";
    out.close();
    rename((std::string(getenv("STARTER_PROBE_OUT")) + ".tmp").c_str(), getenv("STARTER_PROBE_OUT"));
    return 7;
}

TEST(StarterSpawn, StarterGetsItsArgumentsAndAFreshSignalStateAndTheReaperItsEnd) {
    brevtest::TempDir dir;
    std::string outFile = dir.path() + "/probe";
    setenv("BREV_TEST_ROLE", "spawn_probe", 1);
    setenv("STARTER_PROBE_OUT", outFile.c_str(), 1);
    setenv("MP_CHECKPOINT", "no", 1);

    std::mutex mu;
    std::condition_variable cv;
    int reapedPid = 0, reapedStatus = -1;
    startd::StarterProcess sp(brevtest::selfExe(), "/comm/dir", "cstr", [&](int pid, int status) {
        std::lock_guard<std::mutex> g(mu);
        reapedPid = pid;
        reapedStatus = status;
        cv.notify_all();
    });

    // The starting thread blocks a signal, ignores another, holds a descriptor without
    // close-on-exec and one with it, and (as root) another user's effective identity: the
    // starter is given none of that but the open descriptor, as a forked one was not.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    struct sigaction ign {}, oldHup {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ign, &oldHup);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int kept = fcntl(null, F_DUPFD, 200), closed = fcntl(null, F_DUPFD_CLOEXEC, 200);
    close(null);
    setenv("STARTER_PROBE_FDS", (std::to_string(kept) + " " + std::to_string(closed)).c_str(), 1);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    int pid = sp.spawn(startd::StarterForm::Step, "m1.4.0", true);
    int spawnErr = errno;
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    close(kept);
    close(closed);
    sigaction(SIGHUP, &oldHup, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    unsetenv("BREV_TEST_ROLE");
    ASSERT_GT(pid, 0) << "errno " << spawnErr;
    EXPECT_EQ(sp.pid(), pid);

    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return reapedPid != 0; }));
    }
    EXPECT_EQ(reapedPid, pid);
    ASSERT_TRUE(WIFEXITED(reapedStatus));
    EXPECT_EQ(WEXITSTATUS(reapedStatus), 7);

    std::ifstream in(outFile);
    std::stringstream got;
    got << in.rdbuf();
    std::ostringstream want;
    want << "argv Brev_starter -p 204 -s m1.4.0 -c /comm/dir -C cstr\n"
         << "ckpt yes\n"
         << "blocked 0000000000000000\n"
         << "ignored 0\n"
         << "euid " << (root ? 0 : geteuid()) << "\n"
         << "pgid " << getpgrp() << " sid " << getsid(0) << "\n"
         << "open 1 cloexec 0\n";
    EXPECT_EQ(got.str(), want.str());
}

// Ends on the signal STARTER_PROBE_SIGNAL names, or with exit code 3 when it names none.
BREV_TEST_ROLE_MAIN(spawn_signalled) {
    (void)argc;
    (void)argv;
    if (int sig = std::atoi(getenv("STARTER_PROBE_SIGNAL"))) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return 3;
}

// While the reaper runs, the ended starter is still a zombie: its pid cannot have been given
// to another process that a late signal of the daemon would reach. The reaper gets the wait
// status of an exit and of a signal.
TEST(StarterSpawn, TheEndedStarterKeepsItsPidUntilTheReaperIsDone) {
    struct Case {
        const char* role;
        int signal;
    } cases[] = {{"spawn_signalled", 0}, {"spawn_signalled", SIGTERM}, {"spawn_signalled", SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        setenv("BREV_TEST_ROLE", c.role, 1);
        setenv("STARTER_PROBE_SIGNAL", std::to_string(c.signal).c_str(), 1);
        std::mutex mu;
        std::condition_variable cv;
        int reapedPid = 0, reapedStatus = -1;
        char stateSeen = '?';
        startd::StarterProcess sp(brevtest::selfExe(), "/comm/dir", "cstr", [&](int pid, int status) {
            std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
            std::string all;
            std::getline(st, all);
            size_t close = all.rfind(')');
            char state = close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '-';
            std::lock_guard<std::mutex> g(mu);
            stateSeen = state;
            reapedPid = pid;
            reapedStatus = status;
            cv.notify_all();
        });
        int pid = sp.spawn(startd::StarterForm::Step, "m1.5.0", false);
        unsetenv("BREV_TEST_ROLE");
        ASSERT_GT(pid, 0);
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return reapedPid != 0; }));
        EXPECT_EQ(stateSeen, 'Z');
        if (c.signal == 0) {
            ASSERT_TRUE(WIFEXITED(reapedStatus)) << reapedStatus;
            EXPECT_EQ(WEXITSTATUS(reapedStatus), 3);
        } else {
            ASSERT_TRUE(WIFSIGNALED(reapedStatus)) << reapedStatus;
            EXPECT_EQ(WTERMSIG(reapedStatus), c.signal);
        }
        g.unlock();
        // Reaped once the reaper is done.
        EXPECT_TRUE(brevtest::waitUntil([&] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }));
    }
}

TEST(StarterSpawn, ProgramThatCannotBeExecutedIsAFailedStartWithoutAnEnd) {
    brevtest::TempDir dir;
    std::string plain = dir.path() + "/not-a-program";
    std::ofstream(plain) << "text\n";
    chmod(plain.c_str(), 0644);
    std::atomic<int> reaped{0};
    struct Case {
        std::string program;
        int err;
    } cases[] = {{dir.path() + "/missing", ENOENT}, {plain, EACCES}};
    for (const Case& c : cases) {
        startd::StarterProcess sp(c.program, "/comm", "", [&](int, int) { ++reaped; });
        errno = 0;
        EXPECT_EQ(sp.spawn(startd::StarterForm::Prestarted, "", false), -1) << c.program;
        EXPECT_EQ(errno, c.err) << c.program;
    }
    EXPECT_EQ(reaped.load(), 0);
}
