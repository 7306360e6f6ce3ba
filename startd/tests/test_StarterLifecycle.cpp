// The starters of a one-machine cluster with the real daemons: what ended starters leave in
// the COMM directory, the sockets an earlier run left there, and the prestarted starters
// across a reconfiguration.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Skip.h"
#include "tests/support/OneMachine.h"

using namespace brevtest;

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
}

bool alive(int pid) {
    std::string stat = TestCluster::readFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// A socket file at `path`, as a listener that has gone leaves it.
bool makeSocketFile(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A process id that no process has: a child that has ended and been reaped.
int endedPid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

// Starter sockets in the COMM directory whose process is gone, and every child socket.
std::vector<std::string> leftovers(const std::string& comm) {
    std::vector<std::string> out;
    for (const std::string& e : entries(comm)) {
        if (e.size() < 2 || e[0] != '.') continue;
        if (e.find("_child_sun") != std::string::npos) {
            out.push_back(e);
        } else if (e.find("_startd_sun") != std::string::npos || e.find("_pos_sun") != std::string::npos) {
            if (!alive(std::atoi(e.c_str() + 1))) out.push_back(e);
        }
    }
    return out;
}

// The execution daemon this test started (a child of this process).
int startdPid() {
    for (const std::string& e : entries("/proc")) {
        if (e.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = TestCluster::readFile("/proc/" + e + "/stat");
        size_t close = stat.rfind(')');
        if (stat.find("(Brev_startd)") == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == getpid()) return std::atoi(e.c_str());
    }
    return -1;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& e : v) s += e + " ";
    return s;
}

}  // namespace

// Steps run to their end, then the idle prestarted starter is killed outright: neither the
// starters that ended on their own nor the killed one leave a socket behind.
TEST(StarterLifecycle, EndedStartersLeaveNoSocketsInTheCommDirectory) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const std::string comm = m.dir() + "/comm";
    for (int i = 1; i <= 3; ++i) {
        std::string out;
        ASSERT_FALSE(m.submit("echo done\n", out).empty()) << out;
        ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", i, 60)) << TestCluster::readFile(m.log("StartLog"));
    }
    // Every step's starter has ended by now or ends soon: its sockets go with it.
    auto settled = [&] {
        for (int i = 0; i < 600; ++i) {
            if (leftovers(comm).empty()) return true;
            usleep(50000);
        }
        return false;
    };
    EXPECT_TRUE(settled()) << joined(leftovers(comm));
    int idle = -1;
    for (int i = 0; i < 400 && idle < 0; ++i) {
        for (const std::string& e : entries(comm))
            if (e[0] == '.' && e.find("_startd_sun") != std::string::npos && alive(std::atoi(e.c_str() + 1)))
                idle = std::atoi(e.c_str() + 1);
        if (idle < 0) usleep(50000);
    }
    ASSERT_GT(idle, 0) << joined(entries(comm));
    ASSERT_EQ(kill(idle, SIGKILL), 0);
    const std::string killed = comm + "/." + std::to_string(idle) + "_startd_sun";
    struct stat st;
    for (int i = 0; i < 600 && lstat(killed.c_str(), &st) == 0; ++i) usleep(50000);
    EXPECT_NE(lstat(killed.c_str(), &st), 0) << "the killed starter's socket is removed by the daemon";
    EXPECT_TRUE(settled()) << joined(leftovers(comm));
}

// Sockets that starters of an earlier run left are removed when the execution daemon starts;
// a socket whose process still lives, and files that are not sockets, are kept.
TEST(StarterLifecycle, StaleStarterSocketsAreRemovedAtStartUp) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    const std::string comm = m.dir() + "/comm";
    const std::string d1 = std::to_string(endedPid()), d2 = std::to_string(endedPid()), d3 = std::to_string(endedPid());
    const std::string live = std::to_string(getpid());
    struct Case {
        std::string name;
        std::string kind;  // "socket", "file", "link"
        bool kept;
    };
    const std::vector<Case> cases = {
        {"." + d1 + "_startd_sun", "socket", false},
        {"." + d1 + "_pos_sun", "socket", false},
        {".node1.42.0_child_sun", "socket", false},
        {"." + live + "_startd_sun", "socket", true},
        {"." + d2 + "_startd_sun", "file", true},
        {"." + d3 + "_startd_sun", "link", true},
    };
    const std::string target = m.dir() + "/target_sun";
    ASSERT_TRUE(makeSocketFile(target));
    for (const Case& c : cases) {
        std::string path = comm + "/" + c.name;
        if (c.kind == "socket") {
            ASSERT_TRUE(makeSocketFile(path)) << path;
        } else if (c.kind == "file") {
            std::ofstream(path) << "not a socket\n";
        } else {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
    }
    ASSERT_TRUE(m.start());
    for (const Case& c : cases) {
        struct stat st;
        EXPECT_EQ(lstat((comm + "/" + c.name).c_str(), &st) == 0, c.kept) << c.name;
    }
    struct stat st;
    EXPECT_EQ(lstat(target.c_str(), &st), 0) << "a link's target is never touched";
}

// A prestarted starter that waits while the configuration changes does not run the next step
// with what it read before: the step gets the prolog the reconfiguration set.
TEST(StarterLifecycle, StepAfterAReconfigurationRunsTheNewProlog) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    // An idle prestarted starter has read the configuration without a prolog.
    ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "@@@ AvailableStarterCmd pid", 60));
    // The prolog runs as the administrator, who may be another user than root.
    const std::string marks = m.dir() + "/marks";
    mkdir(marks.c_str(), 0777);
    chmod(marks.c_str(), 0777);
    const std::string mark = marks + "/prolog.ran";
    const std::string prolog = m.dir() + "/prolog.sh";
    std::ofstream(prolog) << "#!/bin/sh\necho \"$BREV_STEP_ID\" > " << mark << "\n";
    chmod(prolog.c_str(), 0755);
    m.cluster().set("JOB_PROLOG", prolog);
    m.cluster().write();
    int startd = startdPid();
    ASSERT_GT(startd, 0);
    ASSERT_EQ(kill(startd, SIGHUP), 0);
    ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "Rereading configuration files.", 30));
    std::string out;
    ASSERT_FALSE(m.submit("echo done\n", out).empty()) << out;
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", 1, 60))
        << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_EQ(TestCluster::readFile(mark), "node1.1.0\n") << TestCluster::readFile(m.log("StarterLog"));
}
