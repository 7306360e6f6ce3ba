// Brev_kbdd as a program, in a namespace of the test's own where display ":0" is private:
// without an X server, and with a server that lacks the screen-saver extension.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/DisplayNamespace.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

namespace {

// One daemon run with its own configuration and log directory. The constructor only writes the
// configuration; start comes separately, so a test can first put an X server into the namespace.
// As kbdd is declared after tc, it is destroyed before it.
struct KbddRun {
    brevtest::TestCluster tc;
    brevtest::Daemon kbdd;
    std::string log() const { return tc.dir() + "/log/KbddLog"; }
    std::string out() const { return tc.dir() + "/kbdd.out"; }
    explicit KbddRun(const std::string& pollsPerUpdate) {
        const std::string d = tc.dir();
        for (const char* sub : {"/comm", "/log"}) mkdir((d + sub).c_str(), 0755);
        tc.set("COMM", d + "/comm");
        tc.set("KBDD_LOG", log());
        tc.set("KBDD_DEBUG", "D_ALWAYS D_FULLDEBUG");
        // A tick each second keeps the waits for several ticks short.
        tc.set("POLLING_FREQUENCY", "1");
        tc.set("POLLS_PER_UPDATE", pollsPerUpdate);
        tc.machine("node1", "127.0.0.1");
        tc.write();
    }
    bool start(brevtest::DisplayNamespace& ns) {
        // nsenter is the program started, and it runs Brev_kbdd inside the namespace, so ":0"
        // there is the test's private display and not one of the host.
        return kbdd.start("/usr/bin/nsenter",
                          ns.inside({std::string(BREV_BIN_DIR) + "/Brev_kbdd", "-f", "-c", tc.dir() + "/comm"}),
                          tc.env("node1"), out());
    }
};

// Counts the open sockets of a process from the links in /proc/<pid>/fd, which read
// "socket:[inode]" for a socket. Sockets of any use are counted, so only the difference between
// two counts tells about X connections. A directory that can't be opened gives 0.
int socketsOf(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char buf[128];
            // readlink writes no terminating zero, so the text is cut by len below. For "." and
            // ".." it fails with -1 and they are passed over.
            ssize_t len = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
            if (len > 0 && std::string(buf, (size_t)len).rfind("socket:", 0) == 0) n++;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

// The signal is sent only after two failed attempts, which shows that the daemon goes on ticking
// without a display. The three cases share one namespace, but each has its own configuration, log
// and process.
TEST(KbddDaemon, WithoutAnXServerItLogsAndEachTerminatingSignalEndsItWithZero) {
    struct Case {
        int sig;
        const char* line;
    } cases[] = {{SIGTERM, "Received SIGTERM. Exiting Keybdd.\n"},
                 {SIGQUIT, "Received SIGQUIT. Exiting Keybdd.\n"},
                 {SIGINT, "Received SIGINT. Exiting Keybdd.\n"}};
    brevtest::DisplayNamespace ns;
    if (!ns.unavailable().empty()) BREV_SKIP_UNLESS_CI(ns.unavailable());
    for (const Case& c : cases) {
        KbddRun r("2");
        ASSERT_TRUE(r.start(ns));
        ASSERT_TRUE(brevtest::waitForText(r.log(), "***          BREV_KBDD STARTING UP          ***"))
            << brevtest::readFile(r.out());
        // Ticks 0 and 2 try the display; tick 1 does not.
        ASSERT_TRUE(brevtest::waitForCount(r.log(), "Could not open display\n", 2)) << brevtest::readFile(r.log());
        std::string log = brevtest::readFile(r.log());
        EXPECT_NE(log.find("Connection failed on ':0'"), std::string::npos);
        EXPECT_EQ(log.find("Not idle"), std::string::npos);
        kill(r.kbdd.pid(), c.sig);
        int st = r.kbdd.waitExit(20);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_NE(brevtest::readFile(r.log()).find(c.line), std::string::npos) << brevtest::readFile(r.log());
    }
}

// The server accepts connections but has its screen-saver extension switched off, so the probe
// never becomes usable and connects anew on each tick.
TEST(KbddDaemon, AServerWithoutTheScreenSaverExtensionIsReportedAndReconnectsKeepOneConnection) {
    brevtest::DisplayNamespace ns;
    if (!ns.unavailable().empty()) BREV_SKIP_UNLESS_CI(ns.unavailable());
    KbddRun r("1");
    ASSERT_TRUE(ns.startX({"-extension", "MIT-SCREEN-SAVER"}, r.tc.dir() + "/xvfb.out"))
        << brevtest::readFile(r.tc.dir() + "/xvfb.out");
    ASSERT_TRUE(r.start(ns));
    const std::string line = "Display DOES NOT supports ScreenSaverExtension\n";
    ASSERT_TRUE(brevtest::waitForCount(r.out(), line, 2)) << brevtest::readFile(r.log());
    // Taken after two reports, when at least one reconnection has taken place. Waiting for six
    // then covers four more; if each left its socket open, the count would rise by about four.
    int before = socketsOf(r.kbdd.pid());
    // Every tick connects again (POLLS_PER_UPDATE 1): the earlier connection is closed first.
    ASSERT_TRUE(brevtest::waitForCount(r.out(), line, 6)) << brevtest::readFile(r.log());
    EXPECT_EQ(socketsOf(r.kbdd.pid()), before);
    std::string log = brevtest::readFile(r.log());
    EXPECT_NE(log.find("Connection completed on ':0'"), std::string::npos) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;  // the extension query at connection
    EXPECT_EQ(log.find("Not idle"), std::string::npos) << log;
    kill(r.kbdd.pid(), SIGTERM);
    int st = r.kbdd.waitExit(20);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A server that takes the connection and then never answers (stopped here) holds the tick
// inside the X library for good: a terminating signal still ends the daemon with status 0.
TEST(KbddDaemon, ATerminatingSignalEndsItWhileAServerThatNeverAnswersHoldsTheTick) {
    brevtest::DisplayNamespace ns;
    if (!ns.unavailable().empty()) BREV_SKIP_UNLESS_CI(ns.unavailable());
    KbddRun r("1");
    ASSERT_TRUE(ns.startX({}, r.tc.dir() + "/xvfb.out")) << brevtest::readFile(r.tc.dir() + "/xvfb.out");
    // kill with 0 or a negative number addresses a whole group of processes, so the pid is checked
    // before it is used.
    ASSERT_GT(ns.xPid(), 1);
    ASSERT_EQ(kill(ns.xPid(), SIGSTOP), 0);
    // Continues the server on every way out of the test, a failed ASSERT included. Being declared
    // after ns, it is destroyed first, so the server is running again when the namespace is torn
    // down.
    struct Resume {
        pid_t x;
        ~Resume() {
            if (x > 1) kill(x, SIGCONT);
        }
    } resume{ns.xPid()};
    ASSERT_TRUE(r.start(ns));
    // The signal must arrive once the connection attempt has begun; sent earlier, it would only
    // test an idle daemon.
    ASSERT_TRUE(brevtest::waitForText(r.log(), "Attempting to connect to X server on ':0'")) << brevtest::readFile(r.log());
    kill(r.kbdd.pid(), SIGTERM);
    int st = r.kbdd.waitExit(20);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(brevtest::readFile(r.log()).find("Received SIGTERM. Exiting Keybdd.\n"), std::string::npos)
        << brevtest::readFile(r.log());
    // Without this line in the log, the daemon ended while still connecting and not after an
    // answer from the server.
    EXPECT_EQ(brevtest::readFile(r.log()).find("Connection completed"), std::string::npos);
}
