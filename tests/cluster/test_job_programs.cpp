// The owner's programs around a step on a one-machine cluster, when the step is ended after they
// have left processes behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// The process group and the state letter of a live process, from /proc; false when it is gone.
bool processState(pid_t pid, long& pgrp, char& state) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    long ppid = 0;
    std::istringstream rest(text.substr(close + 1));
    return static_cast<bool>(rest >> state >> ppid >> pgrp);
}

bool gone(pid_t pid) {
    long pgrp = 0;
    char state = 0;
    return !processState(pid, pgrp, state) || state == 'Z';
}

// Ends the starters of the cluster in `dir` that are still there (their logs name them) and the
// process `left`: what a failed run leaves.
void endLeftovers(const std::string& dir, pid_t left) {
    if (left > 1 && !gone(left)) ::kill(left, SIGKILL);
    if (DIR* d = ::opendir((dir + "/log").c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("StarterLog.", 0) != 0) continue;
            pid_t p = (pid_t)std::atol(name.c_str() + 11);
            std::string cmd = readFile("/proc/" + std::to_string(p) + "/cmdline");
            if (p > 1 && cmd.find(dir) != std::string::npos) ::kill(p, SIGKILL);
        }
        ::closedir(d);
    }
}

}  // namespace

// A user-environment prolog that started a process in the background and ended: the process
// holds the prolog's output open. When the step is vacated (here by the execution daemon's
// shutdown), the starter signals what the prolog left in its process group and no longer waits
// for its output, so the step ends and the execution daemon does not wait out its shutdown time.
TEST(JobPrograms, AVacatedStepDoesNotWaitForWhatItsUserEnvironmentPrologLeftRunning) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    std::string marks = m.dir() + "/marks";
    mkdir(marks.c_str(), 0777);
    chmod(marks.c_str(), 0777);
    std::string prolog = m.dir() + "/uprolog.sh";
    {
        std::ofstream p(prolog);
        p << "#!/bin/sh\nsleep 1000 &\necho $! > " << marks << "/left.tmp\nmv " << marks << "/left.tmp " << marks
          << "/left.pid\nexit 0\n";
    }
    chmod(prolog.c_str(), 0755);
    m.cluster().set("JOB_USER_PROLOG", prolog);
    ASSERT_TRUE(m.start());
    std::string out;
    std::string id = m.submit("echo ran\n", out);
    ASSERT_FALSE(id.empty()) << out;
    pid_t left = 0;
    struct Leftovers {
        const std::string& dir;
        const pid_t& left;
        ~Leftovers() { endLeftovers(dir, left); }
    } leftovers{m.dir(), left};
    ASSERT_TRUE(waitUntil([&] { return (left = (pid_t)std::atol(readFile(marks + "/left.pid").c_str())) > 1; }, 60s));
    // The prolog itself (the leader of the background process's group) has ended.
    long group = 0;
    char state = 0;
    ASSERT_TRUE(processState(left, group, state));
    EXPECT_TRUE(waitUntil([&] { return gone((pid_t)group); }, 30s));

    ASSERT_GT(m.pid("Brev_startd"), 1);
    ::kill(m.pid("Brev_startd"), SIGTERM);
    std::string startLog = m.log("StartLog");
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string t = readFile(startLog);
            return t.find("Queued work completed. Exiting now.") != std::string::npos ||
                   t.find("active starters\n", t.find("Will wait up to")) != std::string::npos;
        },
        90s));
    std::string t = readFile(startLog);
    EXPECT_NE(t.find("Queued work completed. Exiting now."), std::string::npos) << t.substr(t.size() > 2000 ? t.size() - 2000 : 0);
    EXPECT_TRUE(waitUntil([&] { return gone(left); }, 20s)) << "the prolog's background process is still there";
}
