// Recovery across machines, each with its own master: a daemon killed as in a crash is
// started again by its machine's master and no acknowledged job is lost or run twice; a job
// removed while it runs has its task killed on the machine that runs it; a machine cut off from
// the network while its step runs reports the step's end once it is joined again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/NetnsCluster.h"
#include "tests/support/OneMachine.h"
#include "wire/BvStream.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

const int kScheddPort = 9605;  // each machine is a host of its own: the default ports serve

// A job that says where it started, notes its process and its runs, and waits for the test.
std::string waitingScript(NetnsCluster& c, const std::string& name) {
    const std::string d = c.jobDir() + "/" + name;
    return "echo \"" + name + " started in $(readlink /proc/self/ns/net)\"\n"
           "echo $$ > " + d + ".pid\necho run >> " + d + ".runs\n"
           "while [ ! -f " + c.jobDir() + "/go ]; do sleep 0.1; done\necho \"" + name + " finished\"\n";
}

void letJobsGo(NetnsCluster& c) { std::ofstream(c.jobDir() + "/go") << "go\n"; }

// The execution machine whose network namespace the job's output names.
NetnsCluster::Machine* ranOn(NetnsCluster& c, const std::string& name) {
    std::string out = TestCluster::readFile(c.jobDir() + "/" + name + ".out");
    for (auto& m : c.machines())
        if (m.name != c.machines()[0].name && out.find(NetnsCluster::nsOf(m.master, "net")) != std::string::npos)
            return &m;
    return nullptr;
}

// Every job finished once and the scheduler daemon completed each once.
void expectEachCompletedOnce(NetnsCluster& c, int jobs) {
    for (int i = 1; i <= jobs; ++i) {
        std::string name = "job" + std::to_string(i);
        EXPECT_NE(TestCluster::readFile(c.jobDir() + "/" + name + ".out").find(name + " finished"), std::string::npos)
            << name;
        EXPECT_EQ(TestCluster::countOf(c.jobDir() + "/" + name + ".runs", "run"), 1) << name;
    }
    EXPECT_EQ(TestCluster::countOf(c.log("node1", "SchedLog"), "->Completed"), jobs);
}

// The cluster starts and runs job1, which waits; `task` is its task's process.
void startWaitingJob(NetnsCluster& c, pid_t* task) {
    ASSERT_TRUE(c.start()) << c.logs();
    std::string out;
    ASSERT_EQ(c.submit(waitingScript(c, "job1"), out), "node1.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job1.pid", "\n", 60)) << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Running")) << c.logs();
    *task = (pid_t)std::stoi(TestCluster::readFile(c.jobDir() + "/job1.pid"));
}

// The machine's execution daemon is killed while its master is stopped, so that none runs
// there until the master gets SIGCONT.
void killExecutionDaemonWithMasterHeld(NetnsCluster& c, NetnsCluster::Machine& m) {
    pid_t startd = c.daemonOf(m, "Brev_startd");
    ASSERT_GT(startd, 0);
    ASSERT_EQ(kill(m.master, SIGSTOP), 0);
    ASSERT_EQ(kill(startd, SIGKILL), 0);
}

// The central machine asks its scheduler daemon to remove the step, as the central manager
// does; the daemon's answer, or -99 when none came.
int removeFromCentralMachine(NetnsCluster& c, const std::string& stepId) {
    NetnsCluster::Machine& cm = c.machine("node1");
    string sid(stepId.c_str()), user(OneMachine::jobUser().c_str());
    int ack = -99;
    c.sendFrom(cm, cm.address, kScheddPort, 3, 2, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
               [&](BvStream& s) { return s.route(ack) != 0; });
    return ack;
}

// job1's task is gone from its machine within `within`, without having been let go.
void expectKilledUnfinished(NetnsCluster& c, pid_t task, std::chrono::seconds within) {
    bool gone = brevtest::waitUntil([&] { return kill(task, 0) != 0 && errno == ESRCH; }, within);
    EXPECT_TRUE(gone) << "task " << task << " still runs\n" << c.logs();
    EXPECT_EQ(TestCluster::readFile(c.jobDir() + "/job1.out").find("job1 finished"), std::string::npos);
    EXPECT_EQ(TestCluster::countOf(c.log("node1", "SchedLog"), "->Completed"), 0);
}

}  // namespace

TEST(NetnsRecovery, TheMasterRestartsAKilledSchedulerDaemonAndEveryJobCompletesOnce) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    // Two starters on each execution machine: four jobs run, two wait in the queue.
    const int jobs = 6;
    for (int i = 1; i <= jobs; ++i) {
        std::string out;
        ASSERT_EQ(c.submit(waitingScript(c, "job" + std::to_string(i)), out), "node1." + std::to_string(i))
            << out << c.logs();
    }
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "->Running", 4)) << c.logs();

    pid_t schedd = c.daemonOf(c.machine("node1"), "Brev_schedd");
    ASSERT_GT(schedd, 0);
    ASSERT_EQ(kill(schedd, SIGKILL), 0);
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "STARTING UP", 2)) << c.logs();
    EXPECT_TRUE(TestCluster::waitForText(c.log("node1", "MasterLog"), "attempting to restart")) << c.logs();
    letJobsGo(c);
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "->Completed", jobs, 120)) << c.logs();
    expectEachCompletedOnce(c, jobs);
}

TEST(NetnsRecovery, AStepOutlivesItsExecutionDaemonsCrashAndItsEndIsReported) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    std::string out;
    ASSERT_EQ(c.submit(waitingScript(c, "job1"), out), "node1.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job1.out", "job1 started", 60)) << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Running")) << c.logs();
    NetnsCluster::Machine* m = ranOn(c, "job1");
    ASSERT_NE(m, nullptr) << TestCluster::readFile(c.jobDir() + "/job1.out");

    pid_t startd = c.daemonOf(*m, "Brev_startd");
    ASSERT_GT(startd, 0);
    ASSERT_EQ(kill(startd, SIGKILL), 0);
    // The machine's master starts it again; it rebuilds the step from its files.
    ASSERT_TRUE(TestCluster::waitForCount(c.log(m->name, "StartLog"), "STARTING UP", 2)) << c.logs();
    letJobsGo(c);
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Completed", 90)) << c.logs();
    expectEachCompletedOnce(c, 1);
}

TEST(NetnsRecovery, ARemovedRunningJobHasItsTaskKilledOnItsMachine) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    pid_t task = -1;
    ASSERT_NO_FATAL_FAILURE(startWaitingJob(c, &task));
    ASSERT_EQ(kill(task, 0), 0);

    // The central manager's machine removes the step.
    ASSERT_EQ(removeFromCentralMachine(c, "node1.1.0"), 1) << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Removed", 60)) << c.logs();
    expectKilledUnfinished(c, task, std::chrono::seconds(30));
}

// A step removed while its execution daemon is down (killed, and not yet started again by
// the machine's master) is removed at once by its scheduler daemon, which cannot reach the
// daemon. Its task runs on all the same, under a starter that outlives the daemon: once the
// daemon is back and has taken the step back from that starter, the scheduler daemon says it
// no longer knows the step, and the task is killed there (it ran on to its end before).
TEST(NetnsRecovery, AStepRemovedWhileItsExecutionDaemonIsDownEndsOnItsMachineWhenTheDaemonReturns) {
    NetnsCluster c({"node1", "node2"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    pid_t task = -1;
    ASSERT_NO_FATAL_FAILURE(startWaitingJob(c, &task));

    // The master is held, so that it starts no new execution daemon before the removal.
    NetnsCluster::Machine& node2 = c.machine("node2");
    ASSERT_NO_FATAL_FAILURE(killExecutionDaemonWithMasterHeld(c, node2));
    ASSERT_EQ(removeFromCentralMachine(c, "node1.1.0"), 1) << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Removed", 60)) << c.logs();
    // Its last order for the machine fails too, for a step it no longer has: nothing more of
    // the step goes to the machine.
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"),
                                         "H_FAILURE: The schedd Step is not found for the step (node1.1.0).", 60))
        << c.logs();
    ASSERT_EQ(kill(task, 0), 0) << "the task ended with its execution daemon";

    // Let go, the master starts the execution daemon again.
    ASSERT_EQ(kill(node2.master, SIGCONT), 0);
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node2", "StartLog"), "STARTING UP", 2)) << c.logs();
    expectKilledUnfinished(c, task, std::chrono::seconds(60));
}

// Steps that end while their execution daemon is down are reported as soon as the daemon is
// back. Their starters, busy handing in those ends, hand no step back: the daemon no longer
// waits for each of them in turn (ten seconds a step, a minute for six) before it listens.
TEST(NetnsRecovery, StepsThatEndWhileTheirExecutionDaemonIsDownAreReportedOnceItIsBack) {
    NetnsCluster c({"node1", "node2"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.cluster().set("MAX_STARTERS", "3");
    ASSERT_TRUE(c.start()) << c.logs();
    std::string out;
    for (int i = 1; i <= 3; ++i) {
        std::string name = "job" + std::to_string(i);
        ASSERT_EQ(c.submit(waitingScript(c, name), out), "node1." + std::to_string(i)) << out << c.logs();
        ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/" + name + ".pid", "\n", 60)) << c.logs();
    }
    NetnsCluster::Machine& node2 = c.machine("node2");
    ASSERT_NO_FATAL_FAILURE(killExecutionDaemonWithMasterHeld(c, node2));
    letJobsGo(c);
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job" + std::to_string(i) + ".out", "finished", 60));

    ASSERT_EQ(kill(node2.master, SIGCONT), 0);
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "->Completed", 3, 120)) << c.logs();
    expectEachCompletedOnce(c, 3);
    EXPECT_EQ(TestCluster::countOf(c.log("node2", "StartLog"), "did not hand the step back"), 0) << c.logs();
}

TEST(NetnsRecovery, AMachineCutOffWhileItsStepRunsReportsTheEndOnceItIsBackAndTakesNewWork) {
    NetnsCluster c({"node1", "node2"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    // The managers count a machine gone after a few seconds without its reports.
    c.cluster().set("MACHINE_UPDATE_INTERVAL", "3");
    ASSERT_TRUE(c.start()) << c.logs();
    std::string out;
    ASSERT_EQ(c.submit(waitingScript(c, "job1"), out), "node1.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Running", 60)) << c.logs();
    // The resource manager has had a report of node2: only a machine it knows can go down.
    ASSERT_TRUE(brevtest::waitUntil(
        [&] {
            std::string s = c.startdState("node1", "node2");
            return s == "Run" || s == "Idle" || s == "Busy";
        },
        std::chrono::seconds(60)))
        << c.startdState("node1", "node2") << "\n" << c.logs();

    // The step ends while its machine is cut off, and a job submitted meanwhile waits.
    ASSERT_TRUE(c.setConnected("node2", false));
    letJobsGo(c);
    ASSERT_TRUE(TestCluster::waitForText(c.jobDir() + "/job1.out", "job1 finished", 60)) << c.logs();
    ASSERT_EQ(c.submit(waitingScript(c, "job2"), out), "node1.2") << out << c.logs();
    EXPECT_TRUE(brevtest::waitUntil([&] { return c.startdState("node1", "node2") == "Down"; }, std::chrono::seconds(90)))
        << c.logs();
    EXPECT_EQ(TestCluster::countOf(c.log("node1", "SchedLog"), "->Completed"), 0);

    // Joined again, the machine reports the end, is taken back and runs the waiting job.
    ASSERT_TRUE(c.setConnected("node2", true));
    ASSERT_TRUE(TestCluster::waitForCount(c.log("node1", "SchedLog"), "->Completed", 2, 120)) << c.logs();
    expectEachCompletedOnce(c, 2);
    EXPECT_TRUE(brevtest::waitUntil([&] { return c.startdState("node1", "node2") == "Idle"; }, std::chrono::seconds(60)))
        << c.logs();
}
