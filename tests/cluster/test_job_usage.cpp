// The usage of a job's processes on a one-machine cluster: the processor time that the step's
// processes took, as its starter measured it, reaches the scheduler daemon and stands in the
// owner's mail of the step's end and in the step's history record, apart from the starter's own;
// the mail of a step that completed says when it completed, and its mails carry the job's name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "model/DispatchUsage.h"
#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/HistoryRecords.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "tests/support/MailProgram.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

using namespace brevtest;

namespace {

struct Usage {
    bool found = false;
    double jobUser = 0, starterUser = 0;
};

double seconds(long long sec, long long usec) { return sec + usec / 1e6; }

// The usage of `stepId` in the history file: the job and starter user time of its dispatches.
Usage historyUsage(const std::string& path, const std::string& stepId) {
    Usage u;
    forEachHistoryJob(path, [&](Job* j) {
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            Step* st = dynamic_cast<Step*>(js);
            if (!st || js->id().str() != stepId) continue;
            u.found = true;
            for (MachineUsage* mu : st->machineUsages())
                for (DispatchUsage* d : mu->dispatches) {
                    const rusage64& job = d->jobUsage.usage;
                    const rusage64& starter = d->starterUsage.usage;
                    u.jobUser += seconds(job.ru_utime_sec, job.ru_utime_usec);
                    u.starterUser += seconds(starter.ru_utime_sec, starter.ru_utime_usec);
                }
        }
    });
    return u;
}

// The whole seconds of a "%25s %3d %02d:%02d:%02d" line of the mail, -1 when there is none.
int mailSeconds(const std::string& mail, const std::string& label) {
    std::smatch m;
    std::regex line(label + " +([0-9]+) ([0-9]{2}):([0-9]{2}):([0-9]{2})");
    if (!std::regex_search(mail, m, line)) return -1;
    return std::stoi(m[1]) * 86400 + std::stoi(m[2]) * 3600 + std::stoi(m[3]) * 60 + std::stoi(m[4]);
}

// One machine whose mails are kept in a file and whose history is on.
struct JobUsage : ::testing::Test {
    OneMachine m;
    const std::string mailOut = m.dir() + "/mail.out", history = m.dir() + "/history";

    void SetUp() override {
        if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
        const std::string program = m.dir() + "/mail.sh";
        std::ofstream(program) << "#!/bin/sh\n" << brevtest::oneMailAtATime(mailOut) << "cat >> " << mailOut << "\n";
        chmod(program.c_str(), 0755);
        m.cluster().set("MAIL", program);
        m.cluster().set("ACCT", "true");
        m.cluster().set("HISTORY", history);
        ASSERT_TRUE(m.start());
    }
};

}  // namespace

TEST_F(JobUsage, TheProcessorTimeOfAJobsProcessesStandsInItsMailAndItsHistoryRecord) {
    std::string out;
    // Two seconds of processor time in user mode, in a child of the job's shell.
    std::string id = m.submit("perl -e '1 while (times)[0] < 2'\n", out, {"notification = always"});
    ASSERT_FALSE(id.empty()) << out;
    const std::string step = id + ".0";
    std::string mail;
    ASSERT_TRUE(waitUntil([&] {
        mail = TestCluster::readFile(mailOut);
        return mail.find("Job Step: " + step) != std::string::npos && mail.find("Total Starter Time:") != std::string::npos &&
               mail.find("has started.") != std::string::npos;
    }, std::chrono::seconds(120)))
        << mail << TestCluster::readFile(m.log("SchedLog"));
    // The step completed, and its mail says so.
    EXPECT_NE(mail.find("Completed at: "), std::string::npos) << mail;
    EXPECT_EQ(mail.find("Exited at: "), std::string::npos) << mail;
    EXPECT_GE(mailSeconds(mail, "Job Step User Time:"), 2) << mail;
    // Both mails of the step, its start and its end, are about the job.
    EXPECT_EQ(TestCluster::countOf(mailOut, "Subject: " + id + "\n"), 2) << mail;
    EXPECT_GE(mailSeconds(mail, "Total Job Step Time:"), 2) << mail;
    // The starter's own time is its own: a fraction of a second.
    EXPECT_EQ(mailSeconds(mail, "Starter User Time:"), 0) << mail;

    Usage u;
    ASSERT_TRUE(waitUntil([&] { return (u = historyUsage(history, step)).found; })) << history;
    EXPECT_GE(u.jobUser, 2.0);
    EXPECT_LT(u.starterUser, 1.0);
}

// A step that the scheduler daemon read back from its job queue after a crash: the usage that
// its machine reports afterwards still reaches the mail and the history record.
TEST_F(JobUsage, TheUsageOfAStepThatRunsAcrossARestartOfTheSchedulerDaemonIsKept) {
    std::string out;
    // The step runs, then waits for the scheduler daemon's restart before it takes its time.
    const std::string go = m.jobDir() + "/go";
    std::string id =
        m.submit("echo started\nwhile [ ! -e " + go + " ]; do sleep 0.2; done\nperl -e '1 while (times)[0] < 2'\n", out);
    ASSERT_FALSE(id.empty()) << out;
    const std::string step = id + ".0";
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "started", 60))
        << TestCluster::readFile(m.log("SchedLog"));
    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL));
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "doScanQueueJob: Step " + step + " is marked", 60))
        << TestCluster::readFile(m.log("SchedLog"));
    std::ofstream(go) << "go\n";
    std::string mail;
    ASSERT_TRUE(waitUntil([&] {
        mail = TestCluster::readFile(mailOut);
        return mail.find("Job Step: " + step) != std::string::npos && mail.find("Total Starter Time:") != std::string::npos;
    }, std::chrono::seconds(120)))
        << mail << TestCluster::readFile(m.log("SchedLog"));
    EXPECT_GE(mailSeconds(mail, "Job Step User Time:"), 2) << mail;
    Usage u;
    ASSERT_TRUE(waitUntil([&] { return (u = historyUsage(history, step)).found; })) << history;
    EXPECT_GE(u.jobUser, 2.0);
}
