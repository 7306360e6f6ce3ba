// Keyboard input on display ":0" reaching the execution daemon: the one-machine cluster started
// through Brev_master with the keyboard idle daemon, under Xvfb in a network and mount
// namespace of the test's own, keys typed with xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DisplayNamespace.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

const std::string kPoll = "screen saver idle time = ";

// For each poll the daemon logged, in order: the idle seconds, and whether it sent a notice.
struct Poll {
    int idle;
    bool sent;
};
std::vector<Poll> polls(const std::string& log) {
    std::vector<Poll> out;
    std::istringstream in(log);
    std::string l;
    while (std::getline(in, l)) {
        size_t at = l.find(kPoll);
        if (at != std::string::npos)
            out.push_back({atoi(l.c_str() + at + kPoll.size()), false});
        else if (l.find("Not idle") != std::string::npos && !out.empty())
            out.back().sent = true;
    }
    return out;
}

int longestRunOfInput(const std::vector<Poll>& p, size_t from) {
    int best = 0, run = 0;
    for (size_t i = from; i < p.size(); i++) {
        run = p[i].sent ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The idle time the execution daemon computed first after the input notice numbered n.
// Seconds of the day of the log line that holds position `at` ("MM/DD HH:MM:SS ...").
int secondsOfLine(const std::string& log, size_t at) {
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    int h = 0, m = 0, sec = 0;
    if (sscanf(log.c_str() + start + 6, "%d:%d:%d", &h, &m, &sec) != 3) return -1;
    return h * 3600 + m * 60 + sec;
}

// The idle time the execution daemon computed second after its n-th input notice, and how many
// whole seconds passed between that notice and that computation (by the log's time stamps):
// the notice resets the idle time, so the first is at most the second. -1 when not there yet.
int idleAfterNotice(const std::string& log, int n, int* elapsed = nullptr) {
    size_t at = 0, notice = 0;
    for (int i = 0; i < n; i++) {
        at = log.find("X_EVENT_NOTIFICATION: Completed.", at);
        if (at == std::string::npos) return -1;
        notice = at;
        at++;
    }
    // A poll already under way when the notice came may still log the idle time it computed
    // before: the second computation after the notice is the first one sure to follow it.
    size_t idle = log.find("User Idle Time is ", at);
    if (idle == std::string::npos) return -1;
    idle = log.find("User Idle Time is ", idle + 1);
    if (idle == std::string::npos) return -1;
    if (elapsed) *elapsed = (secondsOfLine(log, idle) - secondsOfLine(log, notice) + 86400) % 86400;
    return atoi(log.c_str() + idle + 18);
}

}  // namespace

TEST(Keyboard, InputOnTheDisplayReachesTheExecutionDaemonOncePerInterval) {
    DisplayNamespace ns;
    if (!ns.unavailable().empty()) BREV_SKIP_UNLESS_CI(ns.unavailable());
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    TestCluster c;
    const std::string d = c.dir(), bin = BREV_BIN_DIR;
    for (const char* sub : {"/log", "/spool", "/execute", "/comm", "/root", "/root/var", "/root/var/run"})
        mkdir((d + sub).c_str(), 0755);
    chmod((d + "/comm").c_str(), 0777);
    // The kernel's files as they are, and an empty login record: the idle time follows the
    // input notices alone.
    for (const char* k : {"proc", "sys", "dev"}) symlink((std::string("/") + k).c_str(), (d + "/root/" + k).c_str());
    std::ofstream(d + "/root/var/run/utmp").close();

    ASSERT_TRUE(ns.startX({}, d + "/xvfb.out")) << readFile(d + "/xvfb.out");

    c.set("CENTRAL_MANAGER_LIST", "node1");
    c.set("RESOURCE_MGR_LIST", "node1");
    c.set("BREV_ADMIN", "root");
    c.set("RELEASEDIR", bin + "/..");
    c.set("BIN", bin);
    c.set("MASTER", bin + "/Brev_master");
    for (auto [kw, prog] : std::vector<std::pair<std::string, std::string>>{
             {"NEGOTIATOR", "Brev_negotiator"}, {"SCHEDD", "Brev_schedd"}, {"STARTD", "Brev_startd"},
             {"STARTER", "Brev_starter"}, {"RESOURCE_MGR", "Brev_resource_mgr"}, {"KBDD", "Brev_kbdd"}}) {
        c.set(kw, bin + "/" + prog);
        c.set(kw + "_LOG", d + "/log/" + kw + "_Log");
    }
    c.set("MASTER_LOG", d + "/log/MASTER_Log");
    c.set("LOG", d + "/log");
    c.set("SPOOL", d + "/spool");
    c.set("EXECUTE", d + "/execute");
    c.set("COMM", d + "/comm");
    c.set("MAIL", "/bin/true");
    c.set("KBDD_RUNS_HERE", "true");
    c.set("KBDD_DEBUG", "D_ALWAYS D_FULLDEBUG");
    c.set("STARTD_DEBUG", "D_ALWAYS D_FULLDEBUG D_JOB");
    c.set("POLLING_FREQUENCY", "1");
    c.set("POLLS_PER_UPDATE", "1");
    c.set("NEGOTIATOR_INTERVAL", "1");
    for (const char* kw : {"NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT",
                           "STARTD_DGRAM_PORT", "MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "MASTER_CONFIG_PORT",
                           "RESOURCE_MGR_STREAM_PORT"})
        c.set(kw, std::to_string(freePort()));
    c.machine("node1", "127.0.0.1");
    c.write();
    std::ofstream(c.masterFile(), std::ios::app) << "BrevUserid = root\n";

    std::map<std::string, std::string> env = c.env("node1");
    env["BREV_ROOT_PREFIX"] = d + "/root";
    Daemon master;
    ASSERT_TRUE(master.start("/usr/bin/nsenter", ns.inside({bin + "/Brev_master"}), env, d + "/master.out"));
    int st = master.waitExit(60);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << readFile(d + "/master.out");

    const std::string kbddLog = d + "/log/KBDD_Log", startLog = d + "/log/STARTD_Log";
    ASSERT_TRUE(waitForText(kbddLog, "***          BREV_KBDD STARTING UP          ***", 60s))
        << readFile(d + "/log/MASTER_Log");
    ASSERT_TRUE(waitForText(kbddLog, "Display supports ScreenSaverExtension")) << readFile(kbddLog);
    ASSERT_TRUE(waitForText(startLog, "User Idle Time is", 60s)) << readFile(startLog);
    // Settled: a poll found the display idle for a second or more, so no notice is on its way.
    ASSERT_TRUE(waitUntil([&] {
        std::vector<Poll> p = polls(readFile(kbddLog));
        return !p.empty() && p.back().idle >= 1;
    })) << readFile(kbddLog);
    int sent = countOf(readFile(kbddLog), "Not idle");
    int got = countOf(readFile(startLog), "X_EVENT_NOTIFICATION: Starting.");

    // One keystroke: one notice, taken by the execution daemon, whose idle time drops to 0.
    ASSERT_TRUE(ns.type({"a"}));
    ASSERT_TRUE(waitForCount(kbddLog, "Not idle", sent + 1, 20s)) << readFile(kbddLog);
    ASSERT_TRUE(waitForCount(startLog, "X_EVENT_NOTIFICATION: Starting.", got + 1, 20s)) << readFile(startLog);
    ASSERT_TRUE(waitForCount(startLog, "X_EVENT_NOTIFICATION: Completed.", got + 1, 20s));
    ASSERT_TRUE(waitUntil([&] { return idleAfterNotice(readFile(startLog), got + 1) >= 0; }));
    int elapsed = -1;
    int idle = idleAfterNotice(readFile(startLog), got + 1, &elapsed);
    EXPECT_GE(idle, 0);
    EXPECT_LE(idle, elapsed) << readFile(startLog);

    // Idle intervals send nothing.
    size_t seen = polls(readFile(kbddLog)).size();
    ASSERT_TRUE(waitUntil([&] { return polls(readFile(kbddLog)).size() >= seen + 2; }));
    EXPECT_EQ(countOf(readFile(kbddLog), "Not idle"), sent + 1);

    // Typing through several intervals: one notice per interval, each taken.
    seen = polls(readFile(kbddLog)).size();
    std::vector<std::string> keys(16, "a");
    keys.insert(keys.begin(), {"--delay", "250"});
    ASSERT_TRUE(ns.type(keys));
    ASSERT_TRUE(waitUntil([&] { return polls(readFile(kbddLog)).size() >= seen + 6; }, 30s));
    std::vector<Poll> p = polls(readFile(kbddLog));
    EXPECT_GE(longestRunOfInput(p, seen), 3) << readFile(kbddLog);
    int total = countOf(readFile(kbddLog), "Not idle");
    int inputPolls = 0;
    for (const Poll& x : p) inputPolls += x.sent;
    EXPECT_EQ(total, inputPolls);
    EXPECT_TRUE(waitUntil([&] { return countOf(readFile(startLog), "X_EVENT_NOTIFICATION: Starting.") == got + (total - sent); }))
        << readFile(startLog);
    EXPECT_GE(total - sent, 4);

    ns.killAll(SIGKILL);
    waitUntil([&] { return ns.processes().empty(); });
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}
