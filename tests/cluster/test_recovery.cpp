// Recovery on a one-machine cluster: a daemon killed as in a crash and started again loses
// no step and ends none twice.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <set>
#include <sstream>

#include "core/ProcStat.h"
#include "tests/support/HeldProlog.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

// A job that says it started, waits until the test lets it go, and counts its runs.
std::string waitingScript(const OneMachine& m, const std::string& name) {
    return "echo \"" + name + " started\"\necho run >> " + m.jobDir() + "/" + name + ".runs\n" +
           "while [ ! -f " + m.jobDir() + "/go ]; do sleep 0.1; done\necho \"" + name + " finished\"\n";
}

void letJobsGo(const OneMachine& m) { std::ofstream(m.jobDir() + "/go") << "go\n"; }

}  // namespace

TEST(Recovery, AStepSurvivesTheExecutionDaemonsCrash) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_EQ(m.submit(waitingScript(m, "job1"), out), "node1.1") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "job1 started", 60))
        << TestCluster::readFile(m.log("StartLog"));
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Running"));

    ASSERT_TRUE(m.restart("Brev_startd", SIGKILL));
    ASSERT_TRUE(TestCluster::waitForCount(m.log("StartLog"), "STARTING UP", 2));
    letJobsGo(m);
    // The restarted daemon rebuilt the step from its files and reports the step's end.
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
        << TestCluster::readFile(m.log("StartLog"));
    EXPECT_NE(TestCluster::readFile(m.jobDir() + "/job1.out").find("job1 finished"), std::string::npos);
    EXPECT_EQ(TestCluster::countOf(m.jobDir() + "/job1.runs", "run"), 1);
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Completed"), 1);
}

TEST(Recovery, AStepThatEndsWhileTheExecutionDaemonIsDownIsReported) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_EQ(m.submit(waitingScript(m, "job1"), out), "node1.1") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Running", 60));
    ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] {
        letJobsGo(m);
        EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "job1 finished", 60));
    }));
    // The starter keeps its final status until the execution daemon is back.
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
        << TestCluster::readFile(m.log("StartLog")) << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_EQ(TestCluster::countOf(m.jobDir() + "/job1.runs", "run"), 1);
}

// Steps whose starters are held in the prolog when the execution daemon goes down: once the
// prolog ends, each starter keeps trying to report its step ready, and cannot hand its step
// back to the new daemon until that one listens. The new daemon asks them all at once, so that
// it waits for them side by side, not one after the other, and every step runs once.
TEST(Recovery, StartersBusyReportingAtARestartAreWaitedForSideBySide) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    HeldProlog prolog(m.dir());
    ASSERT_TRUE(prolog.made());
    m.cluster().set("JOB_PROLOG", prolog.path());
    m.cluster().set("MAX_STARTERS", "4");
    ASSERT_TRUE(m.start());
    const int jobs = 3;
    for (int i = 1; i <= jobs; ++i) {
        std::string out;
        ASSERT_EQ(m.submit("echo run >> " + m.jobDir() + "/job" + std::to_string(i) + ".runs\n", out),
                  "node1." + std::to_string(i))
            << out;
    }
    ASSERT_TRUE(waitUntil([&] { return prolog.held() == jobs; }, std::chrono::seconds(60)))
        << TestCluster::readFile(m.log("StartLog"));
    ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] {
        prolog.release();
        // The prologs end and the starters begin to report.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }));
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", jobs, 120))
        << TestCluster::readFile(m.log("StartLog"));
    // The time of day of each "did not hand the step back" line, in seconds.
    std::vector<int> at;
    std::istringstream log(TestCluster::readFile(m.log("StartLog")));
    for (std::string line; std::getline(log, line);) {
        int h, mi, sec;
        if (line.find("did not hand the step back") != std::string::npos &&
            std::sscanf(line.c_str(), "%*d/%*d %d:%d:%d", &h, &mi, &sec) == 3)
            at.push_back(h * 3600 + mi * 60 + sec);
    }
    ASSERT_EQ(at.size(), (size_t)jobs) << TestCluster::readFile(m.log("StartLog"));
    // One after the other, each would come a full wait (10 s) after the one before. (Seconds
    // after the first line, also across midnight.)
    const int first = at.front();
    for (int& t : at) t = (t - first + 86400) % 86400;
    EXPECT_LT(*std::max_element(at.begin(), at.end()), 10);
    for (int i = 1; i <= jobs; ++i)
        EXPECT_EQ(TestCluster::countOf(m.jobDir() + "/job" + std::to_string(i) + ".runs", "run"), 1) << i;
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Completed"), jobs);
}

TEST(Recovery, AKilledStartersStepIsVacated) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_EQ(m.submit(waitingScript(m, "job1"), out, {"restart = no"}), "node1.1") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Running", 60));
    std::string log = TestCluster::readFile(m.log("StartLog"));
    const std::string mark = "Starter process id = ";
    size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos);
    pid_t starter = (pid_t)std::stoi(log.substr(at + mark.size()));
    ASSERT_EQ(kill(starter, SIGKILL), 0);
    // A recovery starter reports the step vacated (not rejected as a starter that never
    // reported); a step that may not be restarted then leaves the queue.
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Vacate Pending", 60))
        << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Removed", 60));
    // The recovery starter's own log is merged into the starter log once it has ended.
    EXPECT_TRUE(TestCluster::waitForText(m.log("StarterLog"), "The job step is vacated."));
    EXPECT_EQ(TestCluster::readFile(m.log("SchedLog")).find("Starter terminated abnormally"), std::string::npos);
    // The dead starter's task ends too; it is waited for, as nothing of the cluster would stop
    // it, and the test's directory goes with the test.
    letJobsGo(m);
    EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "job1 finished", 60));
}

TEST(Recovery, JobsOfACrashedSchedulerDaemonCompleteOnce) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("MAX_STARTERS", "1");  // the second job waits in the queue
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_EQ(m.submit(waitingScript(m, "job1"), out), "node1.1") << out;
    ASSERT_EQ(m.submit(waitingScript(m, "job2"), out), "node1.2") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "job1 started", 60))
        << TestCluster::readFile(m.log("SchedLog"));

    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL));
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "STARTING UP", 2));
    letJobsGo(m);
    // Both acknowledged jobs complete, each once: the running one is not started again.
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", 2, 90)) << TestCluster::readFile(m.log("SchedLog"));
    for (const char* job : {"job1", "job2"}) {
        EXPECT_NE(TestCluster::readFile(m.jobDir() + "/" + job + ".out").find(std::string(job) + " finished"),
                  std::string::npos)
            << job;
        EXPECT_EQ(TestCluster::countOf(m.jobDir() + "/" + job + ".runs", "run"), 1) << job;
    }
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Completed"), 2);
}

// The scheduler daemon comes back while another process still holds its stream port: it says
// so, keeps trying, and once the port is free it takes submissions and runs them.
TEST(Recovery, ASchedulerDaemonWhosePortIsHeldTakesItOnceItIsFree) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const int port = m.port("SCHEDD_STREAM_PORT");
    int holder = -1;
    // The daemon starts, but cannot listen (what restart() says of it is not looked at: the
    // port takes connections, the holder's).
    (void)m.restart("Brev_schedd", SIGKILL, [&] {
        holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        ASSERT_EQ(listen(holder, 1), 0);
    });
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "Cannot open listen socket on port " + std::to_string(port), 60));
    close(holder);
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "is open after", 60)) << TestCluster::readFile(m.log("SchedLog"));
    std::string out;
    const std::string job = m.submit("echo after\n", out);
    ASSERT_NE(job, "") << out;
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "Step " + job + ".0: state change Starting(old)->Running(cur)->Completed(new)", 90))
        << TestCluster::readFile(m.log("SchedLog"));
}

namespace {
// Whether bvrq's listing holds `text` within 30 s; the last listing in `listed`.
bool bvrqShows(OneMachine& m, const char* text, std::string& listed) {
    return waitUntil(
        [&] {
            listed = m.command("bvrq");
            return listed.find(text) != std::string::npos;
        },
        std::chrono::seconds(30));
}
}  // namespace

// A job completes and its spool files are gone; the scheduler daemon is killed before it has
// checkpointed its job queue. Started again, it brings neither the job nor its files back,
// and finds no file in its spool that no job owns.
TEST(Recovery, AJobCompletedBeforeTheSchedulerDaemonsCrashLeavesNoSpoolFiles) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_EQ(m.submit("echo done\n", out), "node1.1") << out;
    const std::string spool = m.dir() + "/spool/job000001";
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed(new)", 60)) << TestCluster::readFile(m.log("SchedLog"));
    ASSERT_TRUE(waitUntil([&] { return access((spool + ".jcf").c_str(), F_OK) != 0; }, std::chrono::seconds(30)));

    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL));
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "jobs recovered from the job queue", 2, 60));
    for (const char* suffix : {".jcf", ".ickpt.0"}) EXPECT_NE(access((spool + suffix).c_str(), F_OK), 0) << suffix;
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "belong to no job of the job queue"), 0)
        << TestCluster::readFile(m.log("SchedLog"));
    // The resource manager lists what the scheduler daemon told it before the crash until the
    // restarted daemon's job list comes.
    std::string listed;
    EXPECT_TRUE(bvrqShows(m, "no job status", listed)) << listed;
}

// A scheduler daemon that comes back with an empty job queue (here its queue and the job's
// files are taken away while it is down) tells the resource manager so: the jobs listed for
// it before go.
TEST(Recovery, ASchedulerDaemonBackWithAnEmptyQueueLeavesNoJobListedForIt) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_EQ(m.submit("echo held\n", out, {"hold = user"}), "node1.1") << out;
    std::string listed;
    ASSERT_TRUE(bvrqShows(m, "node1.1.0", listed)) << listed;
    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL, [&] {
        for (const char* f : {"job_queue.dir", "job_queue.pag", ".job_queue.journal", "job000001.jcf", "job000001.ickpt.0"})
            unlink((m.dir() + "/spool/" + f).c_str());
    }));
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "0 jobs recovered from the job queue", 2, 60));
    EXPECT_TRUE(bvrqShows(m, "no job status", listed)) << listed;
}

// Eight jobs end at once, and the scheduler daemon is killed while their final reports come
// in on the execution daemon's report connections: after its restart every job is completed,
// and none ran twice.
TEST(Recovery, FinalReportsInFlightWhenTheSchedulerDaemonIsKilledAreNotLost) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    const int jobs = 8;
    m.cluster().set("MAX_STARTERS", std::to_string(jobs));
    ASSERT_TRUE(m.start());
    std::string out;
    for (int i = 1; i <= jobs; ++i)
        ASSERT_EQ(m.submit(waitingScript(m, "job" + std::to_string(i)), out), "node1." + std::to_string(i)) << out;
    for (int i = 1; i <= jobs; ++i)
        ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job" + std::to_string(i) + ".out",
                                             "job" + std::to_string(i) + " started", 60))
            << TestCluster::readFile(m.log("SchedLog"));

    letJobsGo(m);
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed(new)", 1, 60))
        << TestCluster::readFile(m.log("SchedLog"));
    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL));
    // A step is completed by its Completed line or, killed between storing the completed step
    // and that line, by the restarted daemon's finding it marked Completed in the queue; one
    // whose completion was logged and not yet stored completes again after the restart:
    // count the steps, not the lines.
    auto completed = [&] {
        std::set<std::string> steps;
        std::istringstream in(TestCluster::readFile(m.log("SchedLog")));
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find("BV: Step "), len = 9;
            if (at == std::string::npos || line.find("->Completed(new)") == std::string::npos) {
                at = line.find("doScanQueueJob: Step ");
                len = 21;
                if (at == std::string::npos || line.find(" is marked Completed.") == std::string::npos) continue;
            }
            at += len;
            steps.insert(line.substr(at, line.find_first_of(": ", at) - at));
        }
        return steps.size();
    };
    ASSERT_TRUE(waitUntil([&] { return completed() == (size_t)jobs; }, std::chrono::seconds(120)))
        << TestCluster::readFile(m.log("SchedLog"));
    for (int i = 1; i <= jobs; ++i) {
        std::string job = "job" + std::to_string(i);
        EXPECT_NE(TestCluster::readFile(m.jobDir() + "/" + job + ".out").find(job + " finished"), std::string::npos)
            << job;
        EXPECT_EQ(TestCluster::countOf(m.jobDir() + "/" + job + ".runs", "run"), 1) << job;
    }
}

// A central manager killed and started again while a job waits for a machine: the new manager
// hears of the waiting job from the scheduler daemon's next machine record and starts it.
TEST(Recovery, AJobWaitingWhenTheCentralManagerIsKilledStartsUnderTheNewOne) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("MAX_STARTERS", "1");
    m.cluster().set("SCHEDD_INTERVAL", "1");
    ASSERT_TRUE(m.start());
    std::string out;
    ASSERT_EQ(m.submit(waitingScript(m, "job1"), out), "node1.1") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "job1 started", 60))
        << TestCluster::readFile(m.log("StartLog"));
    // The only starter is taken: the second job waits, known to the central manager alone.
    ASSERT_EQ(m.submit("echo job2 ran\n", out), "node1.2") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.log("NegotiatorLog"), "Job node1.2 from node1"));

    ASSERT_TRUE(m.restart("Brev_negotiator", SIGKILL));
    letJobsGo(m);
    ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", 2, 60))
        << TestCluster::readFile(m.log("NegotiatorLog"));
    EXPECT_NE(TestCluster::readFile(m.jobDir() + "/job2.out").find("job2 ran"), std::string::npos);
    EXPECT_EQ(TestCluster::countOf(m.jobDir() + "/job1.runs", "run"), 1);
}

namespace {
// Whether a process has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
    brev::ProcStat st;
    return !brev::readProcStat("/proc/" + std::to_string(pid) + "/stat", st) || st.state == 'Z';
}
}  // namespace

// The step's starter dies together with the execution daemon (a machine's daemons killed
// whole): the restarted daemon ends what the starter left running before it reports the step,
// so that the step's next run does not run beside the old one.
TEST(Recovery, WhatAStarterThatDiedWithTheExecutionDaemonLeftRunningEndsBeforeTheStepRunsAgain) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const std::string pids = m.jobDir() + "/job1.pids", finished = m.jobDir() + "/job1.finished";
    std::string out;
    ASSERT_EQ(m.submit("echo $$ >> " + pids + "\nwhile [ ! -f " + m.jobDir() + "/go ]; do sleep 0.1; done\necho run >> " +
                           finished + "\n",
                       out),
              "node1.1")
        << out;
    ASSERT_TRUE(TestCluster::waitForText(pids, "\n", 60)) << TestCluster::readFile(m.log("StartLog"));
    const pid_t task = (pid_t)std::stoi(TestCluster::readFile(pids));
    // The starter leads the task's session.
    brev::ProcStat taskStat;
    ASSERT_TRUE(brev::readProcStat("/proc/" + std::to_string(task) + "/stat", taskStat));
    const pid_t starter = taskStat.session;
    ASSERT_GT(starter, 1);
    ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] {
        ASSERT_EQ(kill(starter, SIGKILL), 0);
        EXPECT_TRUE(waitUntil([&] { return ended(starter); }, std::chrono::seconds(30)));
    }));
    EXPECT_TRUE(waitUntil([&] { return ended(task); }, std::chrono::seconds(60)))
        << TestCluster::readFile(m.log("StartLog"));
    EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "left running by its starter", 60));
    // The step runs again and completes; only that run finishes.
    ASSERT_TRUE(TestCluster::waitForCount(pids, "\n", 2, 120)) << TestCluster::readFile(m.log("SchedLog"));
    letJobsGo(m);
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 120))
        << TestCluster::readFile(m.log("StartLog"));
    EXPECT_EQ(TestCluster::countOf(finished, "run"), 1);
}
