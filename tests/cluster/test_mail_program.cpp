// A mail program that hangs (a mail transport that cannot reach its relay), on a machine
// started through Brev_master: the master still starts a crashed daemon again, after the mail
// program's time, and the scheduler daemon's mail of a job's end holds up nothing; every mail
// program that hung is ended with what it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/NetnsCluster.h"
#include "tests/support/OneMachine.h"
#include "tests/support/ProcScan.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(MailProgram, AHungMailProgramHoldsUpNeitherTheRestartOfACrashedDaemonNorTheJobs) {
    NetnsCluster c({"node1"}, {{"node1"}, {"node1"}, {"node1"}, {"node1"}, {}});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    const std::string calls = c.dir() + "/mail.calls", program = c.dir() + "/mail.sh";
    // Each run notes its process and the one it starts, takes the mail and never ends.
    std::ofstream(program) << "#!/bin/sh\ncat > /dev/null\nsleep 100000 &\necho $$ $! >> " << calls << "\nwait\n";
    chmod(program.c_str(), 0755);
    c.cluster().set("MAIL", program);
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine& m = c.machines()[0];
    const std::string sched = c.log("node1", "SchedLog"), master = c.log("node1", "MasterLog");

    std::string out;
    ASSERT_EQ(c.submit("true\n", out), "node1.1") << out;
    ASSERT_TRUE(waitUntil([&] { return OneMachine::completions(readFile(sched))["node1.1.0"] == 1; }))
        << c.logs();

    // The crash's notice to the administrators meets the same mail program.
    pid_t startd = c.daemonOf(m, "Brev_startd");
    ASSERT_GT(startd, 0);
    kill(startd, SIGABRT);
    EXPECT_TRUE(waitUntil([&] {
        pid_t now = c.daemonOf(m, "Brev_startd");
        return now > 0 && now != startd;
    }, std::chrono::seconds(120)))
        << readFile(master);
    EXPECT_TRUE(has(readFile(master), "did not take the mail \"Brevane Problem\" within 30 seconds; it is ended."))
        << readFile(master);
    ASSERT_EQ(c.submit("true\n", out), "node1.2") << out;
    EXPECT_TRUE(waitUntil([&] { return OneMachine::completions(readFile(sched))["node1.2.0"] == 1; },
                          std::chrono::seconds(120)))
        << c.logs();

    // The job's mail and the notice: each program and what it started were ended.
    EXPECT_TRUE(waitUntil([&] { return countOf(readFile(sched), "within 30 seconds; it is ended.") >= 1; },
                          std::chrono::seconds(60)))
        << readFile(sched);
    std::istringstream runs(readFile(calls));
    pid_t pid;
    int n = 0;
    while (runs >> pid) {
        ++n;
        EXPECT_TRUE(waitUntil([&] { return processEnded(pid); }, std::chrono::seconds(60))) << pid;
    }
    EXPECT_GE(n, 4);
}
