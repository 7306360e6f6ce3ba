// Parallel steps on a one-machine cluster (and an MPICH step across two machines): the step's launcher (the stand-in parallel
// environment) starts on the scheduler daemon's order, asks the execution daemon for its
// tasks, each of which runs as the owner on the launcher's connection; requests that name no
// such step or come from another user get nothing; a killed starter's step is cleaned up by
// the recovery starter.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "daemon/TransAction.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "tests/support/HeldProlog.h"
#include "tests/support/NetnsCluster.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "tests/support/MailProgram.h"

using namespace brevtest;

namespace {

std::string launcher() { return std::string(BREV_BIN_DIR) + "/bvparlaunch"; }

// Submits an MPICH step of one task on each of two machines; the launcher finds the
// configuration through the job's environment.
std::string submitMpich(NetnsCluster& c, const std::string& script, std::string& out) {
    return c.submit(script, out,
                    {"job_type = mpich", "node = 2", "tasks_per_node = 1", "environment = BREV_CFG=" + c.cluster().masterFile()});
}

// The job command file lines of a parallel step with `tasks` tasks on the one machine; the
// launcher finds the configuration through the job's environment.
std::vector<std::string> parallelLines(OneMachine& m, int tasks, const std::vector<std::string>& more = {}) {
    std::vector<std::string> lines = {"job_type = parallel", "node = 1", "tasks_per_node = " + std::to_string(tasks),
                                      "environment = BREV_CFG=" + m.cluster().masterFile() + ";BREV_HOSTNAME=node1"};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// One request of the parallel environment for step `id` (130 or 167, or 76 with its task
// record); the ints the daemon answered, in order, or empty when the connection gave none.
std::vector<int> askForTask(int port, int number, const std::string& id) {
    std::vector<int> got;
    FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 10);
    if (!f) return got;
    exchangeOn(
        f, BV_API_PROCESS, BV_STARTD, number,
        [&](BvStream& s) {
            string sid = id.c_str();
            return s.route(sid) != 0;
        },
        [&](BvStream& s) {
            int v = 0;
            if (!s.route(v)) return false;
            got.push_back(v);
            s.skiprecord();
            if (number == 76) {
                s.encode();
                int task = 0;
                string cmd = "true";
                if (!s.route(task) || !s.route(cmd) || !s.endofrecord(TRUE)) return false;
                s.decode();
                if (!s.route(v)) return false;
                got.push_back(v);
                s.skiprecord();
            }
            return true;
        },
        10);
    return got;
}

}  // namespace

TEST(ParallelStep, TheLaunchersTasksRunOnTheirConnectionsAndTheStepCompletesOnce) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    std::string mail = m.dir() + "/mail.txt";
    {
        std::ofstream sh(m.dir() + "/mail.sh");
        sh << "#!/bin/sh\n" << brevtest::oneMailAtATime(mail) << "{ echo \"To: $*\"; cat; } >> " << mail << "\n";
    }
    chmod((m.dir() + "/mail.sh").c_str(), 0755);
    m.cluster().set("MAIL", m.dir() + "/mail.sh");
    ASSERT_TRUE(m.start());
    std::string go = m.jobDir() + "/go";
    std::string task = "id -un; echo \"pwd=$PWD\"; echo \"hf=$BREV_HOSTFILE\"; stat -c %a \"$BREV_HOSTFILE\"";
    std::string script = "L=" + launcher() + "\n" +
                         // 130: the first ready task; 76 with task id 1 twice while it runs
                         // (the second is refused -2), an unknown task id (-1), and the first
                         // ready task (-1 asks for it).
                         "$L -m 130 -n 1 '" + task + "'\n" +
                         "$L -m 76 -t 1 -n 2 'sleep 1; echo two'\n" +
                         "$L -m 76 -t 7 -n 1 true\n" +
                         "$L -m 76 -t -1 -n 1 'echo last'\n" +
                         "echo launcher waits\n" +
                         "while [ ! -f " + go + " ]; do sleep 0.1; done\n";
    std::string out;
    std::string id = m.submit(script, out, parallelLines(m, 3, {"notification = start"}));
    ASSERT_EQ(id, "node1.1") << out;
    std::string result = m.jobDir() + "/job1.out";
    ASSERT_TRUE(TestCluster::waitForText(result, "launcher waits", 60))
        << TestCluster::readFile(m.log("StarterLog")) << TestCluster::readFile(m.log("StartLog"));
    std::string text = TestCluster::readFile(result);
    std::string machineFile = m.dir() + "/execute/node1.1.0.machinefile";
    for (const std::string& line : std::vector<std::string>{"task 0 ack 0", "task 0: brevjob", "task 0: pwd=" + m.jobDir(), "task 0: hf=" + machineFile, "task 0: 644",
          "task 1 ack 0", "task 1 ack -2", "task 1: two", "task 7 ack -1", "task -1 ack 0", "task -1: last"})
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(TestCluster::readFile(machineFile), "node1\nnode1\nnode1\n");
    EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "@@@ InitiateExec stepid node1.1.0", 5));

    // Requests for a step this machine does not run: 76 gets its 1 and then -8; 130 and 167 -8.
    int port = m.portOf("Brev_startd");
    EXPECT_EQ(askForTask(port, 76, "node1.99.0"), (std::vector<int>{1, -8}));
    EXPECT_EQ(askForTask(port, 130, "node1.99.0"), (std::vector<int>{-8}));
    EXPECT_EQ(askForTask(port, 167, "node1.99.0"), (std::vector<int>{-8}));
    // A process of another user gets nothing for the running step.
    std::vector<int> other = {0};
    ASSERT_TRUE(runAsUser("nobody", [&] { other = askForTask(port, 130, "node1.1.0"); }));
    EXPECT_TRUE(other.empty());
    EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "PASS_SOCKET: Request 130 for step node1.1.0 from uid", 5));
    // A connection handed on to the starter, or ended after a refusal, is no failure.
    {
        std::string startLog = TestCluster::readFile(m.log("StartLog"));
        for (const char* n : {"Transaction 130 ", "Transaction 76 "})
            for (size_t at = startLog.find(n); at != std::string::npos; at = startLog.find(n, at + 1))
                EXPECT_EQ(startLog.substr(at, startLog.find('\n', at) - at).find("failed"), std::string::npos)
                    << startLog.substr(at, startLog.find('\n', at) - at);
    }

    // The owner's start-up mail names the step and its hosts.
    ASSERT_TRUE(TestCluster::waitForText(mail, "node1", 30));
    std::string letter = TestCluster::readFile(mail);
    for (const char* line : {"Brevane Job Step: ", "Your job step, \"node1.1.0\" has started.", "Job Step Type: Parallel",
                             "Number of Tasks: 3", "Host Name:", "------------------------------"})
        EXPECT_NE(letter.find(line), std::string::npos) << line << " in\n" << letter;

    std::ofstream(go) << "go\n";
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60));
    EXPECT_TRUE(waitUntil([&] { return access(machineFile.c_str(), F_OK) != 0; }));
    // The empty standard-error file is the owner's to lose at the end.
    EXPECT_TRUE(waitUntil([&] { return access((m.jobDir() + "/job1.err").c_str(), F_OK) != 0; }));
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Completed"), 1);
}

TEST(ParallelStep, AKilledStartersParallelStepIsCleanedUpByTheRecoveryStarter) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    // The epilog runs as the administrator: it writes where anyone may.
    std::string drop = m.dir() + "/drop";
    mkdir(drop.c_str(), 01777);
    chmod(drop.c_str(), 01777);
    std::string epilog = m.dir() + "/epilog.sh";
    {
        std::ofstream sh(epilog);
        sh << "#!/bin/sh\nenv > " << drop << "/epilog.env\n";
    }
    chmod(epilog.c_str(), 0755);
    m.cluster().set("JOB_EPILOG", epilog);
    ASSERT_TRUE(m.start());
    std::string go = m.jobDir() + "/go";
    std::string out;
    std::string id = m.submit("echo started\nwhile [ ! -f " + go + " ]; do sleep 0.1; done\necho finished\n", out,
                              parallelLines(m, 2, {"restart = no"}));
    ASSERT_EQ(id, "node1.1") << out;
    ASSERT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "started", 60)) << TestCluster::readFile(m.log("StarterLog"));
    std::string machineFile = m.dir() + "/execute/node1.1.0.machinefile";
    ASSERT_EQ(access(machineFile.c_str(), F_OK), 0);
    std::string log = TestCluster::readFile(m.log("StartLog"));
    const std::string mark = "Starter process id = ";
    size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos);
    pid_t starter = (pid_t)std::stoi(log.substr(at + mark.size()));
    ASSERT_EQ(kill(starter, SIGKILL), 0);
    EXPECT_TRUE(TestCluster::waitForText(m.log("StarterLog"), "The job step is vacated.", 60));
    // The owed epilog runs, without the owner's variables.
    EXPECT_TRUE(TestCluster::waitForText(drop + "/epilog.env", "PATH=", 60));
    EXPECT_EQ(TestCluster::readFile(drop + "/epilog.env").find("BREV_HOSTFILE"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return access(machineFile.c_str(), F_OK) != 0; }));
    EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "UserTasksTerminated", 60));
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Removed", 60));
    // The dead starter's task ends too; it is waited for, as nothing of the cluster would stop
    // it, and the test's directory goes with the test.
    std::ofstream(go) << "go\n";
    EXPECT_TRUE(TestCluster::waitForText(m.jobDir() + "/job1.out", "finished", 60));
}

// An MPICH step across two execution machines, each in a network namespace of its own: the
// process manager (the stand-in launcher, the master task on the step's first machine) gets a
// task on each machine with 167; each task runs in its machine's namespace with the step's
// host file and task count; the master counts both ends, completes the step once and ends the
// process manager.
TEST(ParallelStep, AnMpichStepRunsOneTaskOnEachOfTwoMachinesAndCompletesOnce) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    std::string tasks = c.jobDir() + "/tasks.txt";
    std::string task = "echo \"$(readlink /proc/self/ns/net) $BREV_TOTAL_TASKS $(tr \\\\0 \\\\n < /proc/$$/environ | grep -c ^BREV_COMM_DIR=) "
                       "$(echo $(cat $BREV_HOSTFILE))\" >> " + tasks;
    std::string script = "exec " + launcher() + " -m 167 -i 0 -w '" + task + "'\n";
    std::string out;
    std::string id = submitMpich(c, script, out);
    ASSERT_EQ(id, "node1.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Completed", 90)) << c.logs();
    ASSERT_TRUE(waitUntil([&] { return TestCluster::countOf(tasks, "\n") == 2; })) << TestCluster::readFile(tasks);
    std::map<std::string, std::string> machineOfNs;
    for (auto& m : c.machines()) machineOfNs[NetnsCluster::nsOf(m.master, "net")] = m.name;
    std::set<std::string> ranOn;
    std::istringstream lines(TestCluster::readFile(tasks));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string ns, total, commDirs;
        words >> ns >> total >> commDirs;
        ASSERT_TRUE(machineOfNs.count(ns)) << line;
        ranOn.insert(machineOfNs[ns]);
        EXPECT_EQ(total, "2") << line;
        EXPECT_EQ(commDirs, "1") << "BREV_COMM_DIR once in the task's environment: " << line;
        EXPECT_NE(line.find("node2"), std::string::npos) << line;
        EXPECT_NE(line.find("node3"), std::string::npos) << line;
    }
    EXPECT_EQ(ranOn, (std::set<std::string>{"node2", "node3"}));
    // Each machine ran its own task instance: the master counted the ends of tasks 0 and 1. A
    // starter's own log joins the machine's starter log once the execution daemon has reaped
    // the starter, which can come after the step's completion.
    std::string starters;
    EXPECT_TRUE(waitUntil([&] {
        starters = TestCluster::readFile(c.log("node2", "StarterLog")) + TestCluster::readFile(c.log("node3", "StarterLog"));
        return starters.find("Task (0) exited on") != std::string::npos &&
               starters.find("Task (1) exited on") != std::string::npos;
    })) << starters;
    EXPECT_EQ(starters.find("Task (-1) exited on"), std::string::npos);
    std::string result = c.jobDir() + "/job1.out";
    EXPECT_TRUE(TestCluster::waitForText(result, "manager ends on signal 15", 30)) << TestCluster::readFile(result);
    EXPECT_EQ(TestCluster::countOf(c.log("node1", "SchedLog"), "->Completed"), 1);
}

// The same for an owner whose ids are 2^31 or above (negative as the ints they travel as): the
// owner's tasks are given to the process manager that runs as that owner on both machines.
TEST(ParallelStep, AnMpichStepOfAnOwnerWhoseIdsAreTwoToTheThirtyFirstOrAboveRunsOnBothMachines) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    if (!ensureUserWithId("brevwide", 3000000000UL) || !c.setJobUser("brevwide"))
        BREV_SKIP_UNLESS_CI("needs root to create a user of id 3000000000");
    ASSERT_TRUE(c.start()) << c.logs();
    std::string tasks = c.jobDir() + "/tasks.txt";
    std::string task = "echo \"$(readlink /proc/self/ns/net) $(id -u)\" >> " + tasks;
    std::string out;
    std::string id = submitMpich(c, "exec " + launcher() + " -m 167 -i 0 -w '" + task + "'\n", out);
    ASSERT_EQ(id, "node1.1") << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Completed", 90)) << c.logs();
    ASSERT_TRUE(waitUntil([&] { return TestCluster::countOf(tasks, "\n") == 2; })) << TestCluster::readFile(tasks) << c.logs();
    std::set<std::string> ranIn;
    std::istringstream lines(TestCluster::readFile(tasks));
    for (std::string ns, uid; lines >> ns >> uid;) {
        EXPECT_EQ(uid, "3000000000") << ns;
        ranIn.insert(ns);
    }
    EXPECT_EQ(ranIn.size(), 2u);
}

// A task killed on each of the two machines makes the master ask the scheduler daemon, once, to
// remove the step: the step ends Removed, never Completed.
TEST(ParallelStep, AnAbnormalMpichTaskEndRemovesTheStepAcrossTwoMachines) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    std::string script = "exec " + launcher() + " -m 167 -i 0 -w 'kill -9 $$'\n";
    std::string out;
    ASSERT_EQ(submitMpich(c, script, out),
              "node1.1")
        << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Removed", 90)) << c.logs();
    EXPECT_EQ(TestCluster::countOf(c.log("node1", "SchedLog"), "Transaction 166"), 0) << "166 was refused";
    EXPECT_EQ(TestCluster::countOf(c.log("node1", "SchedLog"), "->Completed"), 0);
}

// The execution daemons killed, and started again by their masters, while an MPICH step's
// starters wait in their prolog: the machine file that the master task's starter wrote beside
// the step's status file belongs to the step the new daemon rebuilds, and the step's tasks run
// on both machines once the prolog ends.
TEST(ParallelStep, AnMpichStepKeepsItsMachineFileAcrossARestartOfItsExecutionDaemons) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    HeldProlog prolog(c.dir());
    ASSERT_TRUE(prolog.made());
    c.cluster().set("JOB_PROLOG", prolog.path());
    ASSERT_TRUE(c.start()) << c.logs();
    const std::string tasks = c.jobDir() + "/tasks.txt";
    std::string script = "exec " + launcher() + " -m 167 -i 0 -w 'echo $(readlink /proc/self/ns/net) >> " + tasks + "'\n";
    std::string out;
    ASSERT_EQ(submitMpich(c, script, out),
              "node1.1")
        << out << c.logs();
    ASSERT_TRUE(waitUntil([&] { return prolog.held() == 2; }, std::chrono::seconds(60))) << c.logs();
    for (const char* name : {"node2", "node3"}) {
        NetnsCluster::Machine& m = c.machine(name);
        pid_t old = c.daemonOf(m, "Brev_startd");
        ASSERT_GT(old, 1);
        kill(old, SIGKILL);
        ASSERT_TRUE(waitUntil([&] {
            pid_t now = c.daemonOf(m, "Brev_startd");
            const std::string log = TestCluster::readFile(c.log(name, "StartLog"));
            return now > 1 && now != old &&
                   (countOf(log, "Step node1.1.0 taken back from its starter") > 0 ||
                    countOf(log, "Step node1.1.0 rebuilt from its status file") > 0);
        }, std::chrono::seconds(60)))
            << name << "\n" << c.logs();
    }
    prolog.release();
    ASSERT_TRUE(TestCluster::waitForText(c.log("node1", "SchedLog"), "->Completed", 90)) << c.logs();
    std::set<std::string> ranIn;
    EXPECT_TRUE(waitUntil([&] {
        std::istringstream lines(TestCluster::readFile(tasks));
        ranIn.clear();
        for (std::string l; std::getline(lines, l);) ranIn.insert(l);
        return ranIn.size() == 2;
    }, std::chrono::seconds(30)))
        << TestCluster::readFile(tasks) << c.logs();
    EXPECT_EQ(ranIn, (std::set<std::string>{NetnsCluster::nsOf(c.machine("node2").master, "net"),
                                            NetnsCluster::nsOf(c.machine("node3").master, "net")}));
}

// An MPICH step whose second task cannot be started (the execution daemon of its machine is
// down when the process manager asks for it): the process manager ends at once with its
// failure instead of waiting for an end that no task will bring, and the step ends.
TEST(ParallelStep, AnMpichStepWhoseTaskCannotBeStartedEnds) {
    NetnsCluster c({"node1", "node2", "node3"});
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    const std::string go = c.jobDir() + "/go", started = c.jobDir() + "/started";
    std::string script = "touch " + started + "\nwhile [ ! -f " + go + " ]; do sleep 0.1; done\nexec " + launcher() +
                         " -m 167 -i 0 -w 'echo task'\n";
    std::string out;
    ASSERT_EQ(submitMpich(c, script, out),
              "node1.1")
        << out << c.logs();
    ASSERT_TRUE(waitUntil([&] { return access(started.c_str(), F_OK) == 0; }, std::chrono::seconds(60))) << c.logs();
    // The master task runs on the first machine the step was sent to; the other machine's
    // execution daemon goes, and its master is held so that it is not started again yet.
    const std::string sched = TestCluster::readFile(c.log("node1", "SchedLog"));
    const std::string sent = "SEND_JOB_STEP: Sending step node1.1.0 to Starter on ";
    size_t at = sched.find(sent);
    ASSERT_NE(at, std::string::npos) << sched;
    const std::string first = sched.substr(at + sent.size(), 5);
    NetnsCluster::Machine& other = c.machine(first == "node2" ? "node3" : "node2");
    ASSERT_GT(other.master, 1);
    ASSERT_EQ(kill(other.master, SIGSTOP), 0);
    pid_t startd = c.daemonOf(other, "Brev_startd");
    ASSERT_GT(startd, 1);
    kill(startd, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return c.daemonOf(other, "Brev_startd") != startd; }, std::chrono::seconds(30)));
    std::ofstream(go) << "go\n";
    const std::string result = c.jobDir() + "/job1.out";
    bool refused = TestCluster::waitForText(result, "task 1 ack -100", 60);
    kill(other.master, SIGCONT);
    ASSERT_TRUE(refused) << TestCluster::readFile(result) << c.logs();
    // The step ends well within the process manager's own wait of ten minutes.
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string log = TestCluster::readFile(c.log("node1", "SchedLog"));
            return countOf(log, "Step node1.1.0: state change") > 0 &&
                   (countOf(log, "->Completed(new)") > 0 || countOf(log, "->Removed(new)") > 0);
        },
        std::chrono::seconds(120)))
        << TestCluster::readFile(result) << c.logs();
    EXPECT_EQ(TestCluster::countOf(result, "manager ends on signal"), 0) << TestCluster::readFile(result);
}
