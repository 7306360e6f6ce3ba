// An MPICH step through the real execution daemon and starter, for a fake scheduler daemon:
// the master starter reports its port (164), learns it back down the step's tree (163), the
// MPICH process manager (the stand-in launcher) gets its task with 167, and the master
// counts the task ends that come to its port (168): the last normal one completes the step,
// the first abnormal one asks the scheduler daemon to remove it (166, once).
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "StartdRig.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "wire/NetFile.h"

using namespace startdrig;

namespace {

constexpr int kTasks = 4;

struct MpichRig {
    std::string user = brevtest::OneMachine::jobUser();
    struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
    Rig r{{{"STARTER", std::string(BREV_BIN_DIR) + "/Brev_starter"}}};
    std::string iwd = r.tc.dir() + "/iwd";
    std::string script;
    std::mutex mu;
    std::vector<int> ports;               // of 164
    std::vector<std::string> terminates;  // messages of 166

    // The step: the launcher as master task, kTasks tasks, all on node1.
    void edit(Step* step) {
        Job* job = step->job();
        job->owner = string(user.c_str());
        job->uid = (int)pw->pw_uid;
        job->gid = (int)pw->pw_gid;
        step->stepType = Step::STEP_PARALLEL;
        StepVars* sv = step->stepVars();
        sv->flags |= StepVars::SV_MPICH;
        sv->iwd = string(iwd.c_str());
        sv->output = "out";
        sv->error = "err";
        // The launcher finds the machines' addresses and ports in the configuration.
        sv->environment.push_back(string(("BREV_CFG=" + r.tc.masterFile()).c_str()));
        sv->environment.push_back(string("BREV_HOSTNAME=node1"));
        brevtest::addMasterTask(step, iwd + "/launch", "", "node1");
        UiLink<Node>* nc = nullptr;
        Node* node = step->nodes().next(nc);
        node->masterTask()->firstInstance()->taskId = -1;
        Task* t = new Task();
        t->instanceCount = kTasks;
        TaskVars* tv = new TaskVars();
        tv->executable(string((iwd + "/launch").c_str()));
        t->taskVars(tv);
        for (int i = 0; i < kTasks; ++i) {
            auto* ti = new TaskInstance();
            ti->machineName = "node1";
            ti->taskId = i;
            t->addInstance(ti);
        }
        node->addTask(t);
    }

    // The launcher asks for one task, which writes its environment, and waits for its end.
    bool prepare() {
        if (!pw) return false;
        // The owner makes the step's run directory there.
        ::chmod(r.exec.c_str(), 01777);
        std::filesystem::create_directories(iwd);
        ::chown(iwd.c_str(), pw->pw_uid, pw->pw_gid);
        script = "#!/bin/sh\nexec " + std::string(BREV_BIN_DIR) + "/bvparlaunch -m 167 -i 0 -n 1 -w "
                 // The environment exactly as the task was given it, in its order.
                 "'tr \"\\\\0\" \"\\\\n\" < /proc/$$/environ > " + iwd + "/task.env' > " + iwd + "/launch.out\n";
        serveExecutable(r, [this] { return script; });
        // The master's full job.
        r.schedd.peer.on(88, [this](BvStream& s) {
            brev::wire::SendJobStepRequest request;
            if (!request.decode(s)) return;
            s.encode();
            brev::wire::StepAnswer{1}.encode(s);
            s.endofrecord(TRUE);
            Job* job = makeJob(kDispatch, 0, [this](Step* st) { edit(st); });
            brev::wire::SendJobStepJob reply;
            reply.sender = BV_SCHEDD;
            reply.job = job;
            reply.encode(s);
            s.endofrecord(TRUE);
            s.decode();
            brev::wire::StepAnswer ack;
            ack.decode(s);
            job->rel_ref("test");
        });
        r.schedd.peer.on(164, [this](BvStream& s) {
            string id;
            int port = -1;
            if (s.route(id) && s.route(port)) {
                std::lock_guard<std::mutex> g(mu);
                ports.push_back(port);
            }
        });
        r.schedd.peer.on(166, [this](BvStream& s) {
            string id, message;
            if (s.route(id) && s.route(message)) {
                std::lock_guard<std::mutex> g(mu);
                terminates.push_back(message.str());
            }
        });
        return r.start() && jobStart(r.port, kDispatch, 0, [this](Step* st) { edit(st); }) == 1;
    }

    int masterPort() {
        int port = -1;
        waitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            return !ports.empty() && (port = ports.back()) > 0;
        });
        return port;
    }

    // The scheduler daemon's master-port message down the step's tree.
    bool sendMasterPort(int port) {
        HierarchicalCommunique hc(BV_SCHEDD, BV_STARTD, 1);
        hc.destination(string("node1"));
        hc.originator(string("schedd1"));
        HierMasterPort* mp = HierMasterPort::createNew();
        mp->stepId = string(kStep);
        mp->port = port;
        mp->host = "node1";
        hc.data(mp);
        int ack = -1;
        return request(
                   r.port, "127.0.0.6", 103, [&](BvStream& s) { return hc.route(s) != 0; },
                   [&](BvStream& s) { return s.route(ack) != 0; }) &&
               ack == 1;
    }

    // A task end reported to the master port from `source`.
    bool taskEnd(const char* source, int port, int task, int status) {
        return brevtest::sendServedFrom(source, port, BV_STARTER, BV_STARTER, 168, [&](BvStream& s) {
            int limit = 0;
            return s.route(task) && s.route(status) && s.route(limit);
        });
    }

    // The running starter writes a log of its own, merged into StarterLog when it ends.
    std::string starterLog() {
        std::string text;
        for (const auto& e : std::filesystem::directory_iterator(r.tc.dir() + "/log"))
            if (e.path().filename().string().rfind("StarterLog", 0) == 0)
                text += brevtest::TestCluster::readFile(e.path().string());
        return text;
    }
    size_t terminateCount() {
        std::lock_guard<std::mutex> g(mu);
        return terminates.size();
    }
};

TEST(MpichRoad, TheMasterCountsTaskEndsAndTheLastNormalOneCompletesTheStep) {
    if (brevtest::OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root and a job user");
    MpichRig m;
    ASSERT_TRUE(m.prepare()) << m.r.log();
    int port = m.masterPort();
    ASSERT_GT(port, 0) << m.starterLog();
    ASSERT_TRUE(m.r.lastStatusIs(Status::STATE_READY)) << m.r.log();
    ASSERT_TRUE(m.sendMasterPort(port));
    ASSERT_TRUE(waitUntil([&] { return has(m.starterLog(), "Received MPICH SEND PORT command."); })) << m.r.log();

    // The execution daemon's start order: the launcher runs and gets its task (ready 1 on the
    // master's node, then 0).
    ASSERT_EQ(order(m.r.port, 64, kStep), 1);
    std::string launchOut = m.iwd + "/launch.out";
    ASSERT_TRUE(brevtest::TestCluster::waitForText(launchOut, "task 0 ack 0", 30)) << m.starterLog();
    EXPECT_TRUE(has(brevtest::TestCluster::readFile(launchOut), "task 0 ready 1\n"));
    ASSERT_TRUE(brevtest::TestCluster::waitForText(m.iwd + "/task.env", "BREV_COMM_DIR=", 30)) << m.starterLog();
    std::string env = brevtest::TestCluster::readFile(m.iwd + "/task.env");
    size_t hf = env.find("BREV_HOSTFILE=" + m.r.exec + "/" + kStep + ".machinefile\n");
    size_t total = env.find("BREV_TOTAL_TASKS=4\n");
    size_t comm = env.find("BREV_COMM_DIR=" + m.r.comm + "\n");
    ASSERT_NE(hf, std::string::npos) << env;
    ASSERT_NE(total, std::string::npos) << env;
    ASSERT_NE(comm, std::string::npos) << env;
    EXPECT_LT(hf, total);
    EXPECT_LT(total, comm);

    // The local task's end counted one; a machine that runs no task of the step is refused.
    ASSERT_TRUE(waitUntil([&] { return has(m.starterLog(), "The Task, 0, completed normally."); })) << m.starterLog();
    ASSERT_TRUE(m.taskEnd("127.0.0.2", port, 1, 0));
    EXPECT_TRUE(waitUntil([&] { return has(m.starterLog(), "Task status from other refused"); }));
    ASSERT_TRUE(m.taskEnd("127.0.0.1", port, 1, 0));
    ASSERT_TRUE(m.taskEnd("127.0.0.1", port, 2, 0));
    EXPECT_FALSE(has(brevtest::TestCluster::readFile(launchOut), "manager ends"));
    EXPECT_NE(m.r.schedd.codes().back(), Status::STATE_COMPLETED);
    // The fourth: the process manager is told to end, and with it the step completes.
    ASSERT_TRUE(m.taskEnd("127.0.0.1", port, 3, 0));
    EXPECT_TRUE(brevtest::TestCluster::waitForText(launchOut, "manager ends on signal 15", 30)) << m.starterLog();
    EXPECT_TRUE(m.r.lastStatusIs(Status::STATE_COMPLETED)) << m.starterLog();
    EXPECT_EQ(m.terminateCount(), 0u);
}

TEST(MpichRoad, TwoAbnormalTaskEndsAskTheSchedulerDaemonOnceToRemoveTheStep) {
    if (brevtest::OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root and a job user");
    MpichRig m;
    ASSERT_TRUE(m.prepare()) << m.r.log();
    int port = m.masterPort();
    ASSERT_GT(port, 0) << m.starterLog();
    ASSERT_TRUE(m.taskEnd("127.0.0.1", port, 1, SIGKILL));
    ASSERT_TRUE(waitUntil([&] { return m.terminateCount() == 1; })) << m.starterLog();
    ASSERT_TRUE(m.taskEnd("127.0.0.1", port, 2, SIGSEGV | 0x80));
    // Counted once the starter has handled the second end.
    EXPECT_TRUE(waitUntil([&] { return has(m.starterLog(), "Task (2) exited on (node1), termsig = 11"); }))
        << m.starterLog();
    EXPECT_EQ(m.terminateCount(), 1u);
    std::lock_guard<std::mutex> g(m.mu);
    EXPECT_TRUE(has(m.terminates[0], "The Task, 1,  on node (node1) is terminated with a signal 9.")) << m.terminates[0];
    // The step is ended by the scheduler daemon's order.
    EXPECT_EQ(order(m.r.port, 53, kStep), 1);
}

}  // namespace
