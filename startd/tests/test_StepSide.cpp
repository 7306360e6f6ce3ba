// The step side's rules and its starter children: refusal texts, local states, retry of status
// reports, step identifiers that may name files, the starter's command line as the child sees
// it, and the kill of a finished starter's leftovers only while their pids are not reused.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "startd/steps/ExecuteDir.h"
#include "startd/machine/ProcessTable.h"
#include "startd/steps/StarterProcess.h"
#include "startd/steps/StepRules.h"
#include "tests/support/TempDir.h"

using namespace startd;

TEST(StepRules, RefusalTextsAndStates) {
    // Codes 2 and 16 give fixed texts. Code 30 puts the step id into the sentence, code 28 appends
    // the third argument, and an unknown code such as 99 gives an empty text.
    EXPECT_EQ(rejectReasonText(2, "h.1.0", ""), "Startd machine suspended, drained or flushed.");
    EXPECT_EQ(rejectReasonText(16, "h.1.0", ""),
              "The job step is a PVM job. Version 4.1.0.7 of Brevane does not support PVM.");
    EXPECT_EQ(rejectReasonText(30, "h.1.0", ""),
              "The job step h.1.0 will be rejected because the fileset swr.rte must be installed in "
              "order to run a checkpointable job step.");
    EXPECT_EQ(rejectReasonText(28, "h.1.0", "nodeB"), "Startd could not send Network Table to the host:nodeB");
    EXPECT_EQ(rejectReasonText(99, "h.1.0", ""), "");

    // The current state matters for codes that cause no change: 2 leaves LS_STARTING and 18 leaves
    // LS_RUNNING as they were.
    struct {
        int code, current, want;
    } states[] = {{3, LS_STARTING, LS_RUNNING}, {4, LS_STARTING, LS_RUNNING}, {11, LS_RUNNING, LS_COMPLETED},
                  {12, LS_RUNNING, LS_TERMINATING}, {13, LS_RUNNING, LS_TERMINATING},
                  {15, LS_RUNNING, LS_VACATING}, {2, LS_STARTING, LS_STARTING}, {18, LS_RUNNING, LS_RUNNING}};
    for (const auto& s : states) EXPECT_EQ(localStateFor(s.code, s.current), s.want) << s.code;

    // Several codes fold into one: 1 and 2 become 12, while 3, 4 and 18 become 15. Codes 11 and 13
    // stay themselves.
    struct {
        int code, want;
    } ends[] = {{1, 12}, {2, 12}, {3, 15}, {4, 15}, {18, 15}, {11, 11}, {13, 13}};
    for (const auto& e : ends) EXPECT_EQ(abnormalEndCode(e.code), e.want) << e.code;
}

TEST(StepRules, StatusReportRetry) {
    // shutting down, in table, status file (execute or terminated directory), terminal
    EXPECT_FALSE(retryStatusReport(true, true, true, true));
    // Being in the table is enough for a retry, with no file and no final state, as long as the
    // daemon is not shutting down.
    EXPECT_TRUE(retryStatusReport(false, true, false, false));
    // A final report of a step that has left the table and whose files moved to the
    // terminated directory is still retried.
    EXPECT_TRUE(retryStatusReport(false, false, true, true));
    // Once the step has left the table, a file without a final state is not enough, nor is a final
    // state without a file.
    EXPECT_FALSE(retryStatusReport(false, false, true, false));
    EXPECT_FALSE(retryStatusReport(false, false, false, true));
}

TEST(StepRules, StepIdentifiersThatMayNameFiles) {
    for (const char* ok : {"node1.example.com.12.0", "h-1.3.0", "a_b.1.2"}) EXPECT_TRUE(validStepId(ok)) << ok;
    // These cover the empty name, the directory names, a slash, a double dot inside a name, a
    // space and a trailing newline.
    for (const char* bad : {"", ".", "..", "../etc.1.0", "a/b.1.0", "h..1.0", "h 1.0", "h.1.0\n"})
        EXPECT_FALSE(validStepId(bad)) << bad;
    // 256 characters is one more than the usual Linux limit of 255 bytes for a file name.
    EXPECT_FALSE(validStepId(std::string(256, 'a')));
}

TEST(StarterProcess, CommandLines) {
    using V = std::vector<std::string>;
    // An empty last argument leaves out -C. The prestarted form has no -s because it has no step
    // yet, and "x y" stays one argument; recovery puts -r in front.
    EXPECT_EQ(starterArguments(StarterForm::Step, "h.1.0", "/comm", ""), (V{"-p", "204", "-s", "h.1.0", "-c", "/comm"}));
    EXPECT_EQ(starterArguments(StarterForm::Prestarted, "", "/comm", "x y"), (V{"-p", "204", "-c", "/comm", "-C", "x y"}));
    EXPECT_EQ(starterArguments(StarterForm::Recovery, "h.1.0", "/comm", ""),
              (V{"-r", "-p", "204", "-s", "h.1.0", "-c", "/comm"}));
    EXPECT_EQ(starterUnixPath("/comm", 4711), "/comm/.4711_startd_sun");
}

TEST(StarterProcess, SpawnedStarterSeesItsArgumentsAndIsReaped) {
    brevtest::TempDir tmp("startd-sp");
    std::string dir = tmp.path();
    std::string prog = dir + "/fake_starter";
    {
        // The inner scope closes the stream, so the script is fully written before it is run.
        std::ofstream f(prog);
        // The script writes down its arguments and MP_CHECKPOINT, then exits with 3, a status that
        // cannot be mistaken for plain success.
        f << "#!/bin/sh\necho \"$0 $* ckpt=$MP_CHECKPOINT\" > " << dir << "/argv\nexit 3\n";
    }
    // A file created by ofstream has no execute permission.
    chmod(prog.c_str(), 0755);
    std::mutex mu;
    std::condition_variable cv;
    int reapedPid = 0, reapedStatus = -1;
    StarterProcess sp(prog, dir + "/comm", "", [&](int pid, int status) {
        std::lock_guard<std::mutex> g(mu);
        reapedPid = pid;
        reapedStatus = status;
        cv.notify_all();
    });
    int pid = sp.spawn(StarterForm::Step, "h.1.0", true);
    ASSERT_GT(pid, 0);
    {
        std::unique_lock<std::mutex> lk(mu);
        // The child may be reaped before this wait begins, so the condition tests reapedPid and
        // does not rely on catching the notification.
        cv.wait(lk, [&] { return reapedPid != 0; });
    }
    EXPECT_EQ(reapedPid, pid);
    ASSERT_TRUE(WIFEXITED(reapedStatus));
    EXPECT_EQ(WEXITSTATUS(reapedStatus), 3);
    // Read only after the reaping, when the script has ended and its output is complete.
    std::ifstream in(dir + "/argv");
    std::string line;
    std::getline(in, line);
    // A shell script sees its own path as $0; the arguments follow exactly.
    EXPECT_EQ(line.substr(line.find(' ') + 1), "-p 204 -s h.1.0 -c " + dir + "/comm ckpt=yes");
}

TEST(ProcessTable, DescendantsFromFixtureAndOverflow) {
    brevtest::TempDir tmp("startd-pt");
    std::string root = tmp.path();
    mkdir((root + "/proc").c_str(), 0755);
    // Process 100 has the children 101 and 104 and the grandchild 102; 103 hangs under 1 and must
    // not be found.
    struct {
        int pid, ppid;
    } procs[] = {{100, 1}, {101, 100}, {102, 101}, {103, 1}, {104, 100}};
    for (const auto& p : procs) {
        std::string d = root + "/proc/" + std::to_string(p.pid);
        mkdir(d.c_str(), 0755);
        // The command name holds spaces and parentheses, so the fields can be counted only from
        // the last closing one. The start time is field 22 of the line: 5101 for pid 101.
        std::ofstream(d + "/stat") << p.pid << " (a (b) c) S " << p.ppid
                                   << " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 " << (5000 + p.pid) << " 0 0\n";
    }
    // Has to be set before walk_tree() so that the walk reads the fixture's /proc.
    setenv("BREV_ROOT_PREFIX", root.c_str(), 1);
    ProcessTable t;
    t.walk_tree();
    std::vector<ProcEntry> kids = t.get_child_pids(100, 10);
    std::vector<int> pids;
    for (const auto& k : kids) pids.push_back(k.pid);
    // Sorted so that the check does not depend on the order in which descendants are found.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{101, 102, 104}));
    EXPECT_EQ(kids[0].startTime, 5000u + kids[0].pid);
    // Three descendants do not fit a limit of 2, and the result is then empty, not a partial list.
    EXPECT_TRUE(t.get_child_pids(100, 2).empty());
    // The next test looks up a real child process and needs the real /proc again.
    unsetenv("BREV_ROOT_PREFIX");
}

TEST(ProcessTable, ReusedPidIsNotKilled) {
    pid_t child = fork();
    if (child == 0) {
        // The child sleeps until a signal ends it, so it stays there for both kill attempts.
        pause();
        _exit(0);
    }
    ProcEntry e;
    ASSERT_TRUE(ProcessTable::readEntry(child, e));
    ProcEntry stale = e;
    // The pid is unchanged and only the start time differs, which is how killIfSame() tells a
    // reused pid from the process it recorded. It returns the number of processes killed: 0 here,
    // 1 for the true entry.
    stale.startTime += 1;  // the snapshot's process was another one
    EXPECT_EQ(ProcessTable::killIfSame({stale}), 0);
    EXPECT_EQ(kill(child, 0), 0);
    EXPECT_EQ(ProcessTable::killIfSame({e}), 1);
    int status = 0;
    // Collects the child and its status, which must show an end by signal and not the _exit(0).
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}
