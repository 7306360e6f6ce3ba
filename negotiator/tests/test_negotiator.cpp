// Brev_negotiator against a fake scheduler daemon and fake reports of an execution daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <signal.h>
#include <stdio.h>

#include "tests/support/ClusterKeys.h"
#include "tests/support/FakePeer.h"
#include "tests/support/MinimalJob.h"
#include "tests/support/Wait.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "daemon/TransAction.h"
#include "wire/StepMessages.h"
#include "wire/ManagerMessages.h"

using namespace brevtest;

namespace {

struct NegotiatorRig {
    TestCluster cluster;
    int port = freePort();
    // What the fake peers' handlers record: made before them and gone after them, so that a
    // request still in flight when the test ends finds them.
    std::string startedStep;
    int startedMachines = -1;
    std::string startedMachine;
    std::string masterInstanceMachine;  // where the started step's master task runs
    std::mutex mu;
    FakePeer schedd;
    FakePeer master;
    FakePeer startd;
    Daemon negotiator;

    NegotiatorRig() {
        cluster.set("CENTRAL_MANAGER_LIST", "cm");
        cluster.set("RESOURCE_MGR_LIST", "cm");
        cluster.set("LOG", cluster.dir());
        cluster.set("SPOOL", cluster.dir());
        cluster.set("EXECUTE", cluster.dir());
        cluster.set("COMM", cluster.dir());
        cluster.set("NEGOTIATOR_LOG", cluster.dir() + "/NegotiatorLog");
        cluster.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_FULLDEBUG 0x100000");
        cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        cluster.set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
        cluster.set("MASTER_STREAM_PORT", std::to_string(master.port()));
        cluster.set("STARTD_STREAM_PORT", std::to_string(startd.port()));
        cluster.set("NEGOTIATOR_INTERVAL", "1");
        cluster.machine("cm", "127.0.0.1");
        cluster.write();
        schedd.on(3, [this](int, BvStream& s) {
            Step* st = Step::createNew();
            brev::wire::JobStartRequest order;
            order.step = st;
            bool ok = order.decode(s);
            {
                std::lock_guard<std::mutex> g(mu);
                startedStep = order.stepId.str();
                if (ok) {
                    startedMachines = st->machineCount();
                    if (st->machineCount() > 0) startedMachine = st->machineAt(0)->name().str();
                    Task* master = st->masterTask();
                    TaskInstance* ti = master ? master->firstInstance() : nullptr;
                    masterInstanceMachine = ti ? ti->machineName.str() : "";
                }
            }
            disposeElement(st);
            s.encode();
            brev::wire::StepAnswer{ok ? 1 : -1}.encode(s);
            s.endofrecord(TRUE);
        });
        negotiator.start("Brev_negotiator", {"-f"}, cluster.env("cm"),
                         cluster.dir() + "/negotiator.out");
        EXPECT_TRUE(TestCluster::waitForText(cluster.dir() + "/NegotiatorLog", "STARTING UP"));
        // Its banner comes before its listener: the rig is ready once the port answers.
        EXPECT_TRUE(waitUntil([&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        }));
    }

    // A job of one serial step; `state` and `onMachine` as its scheduler daemon resends a step
    // that is on its way to a machine.
    bool sendJob(int number, Step::state_code state = Step::IDLE, const char* onMachine = nullptr) {
        Job* job = serialJob(number, state, onMachine);
        bool ok = announceJobFrom("127.0.0.1", port, job);
        job->rel_ref("test");
        return ok;
    }

    // The job of sendJob, with the test's reference.
    static Job* serialJob(int number, Step::state_code state = Step::IDLE, const char* onMachine = nullptr) {
        Job* job = brevtest::serialJob(number, "cm", "test", state);
        Step* step = job->firstStep();
        if (onMachine)
            step->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(onMachine)), new Status(Status::STATE_PENDING));
        return job;
    }

    // The scheduler daemon's report that a step completed (transaction 10); the answer, or -99
    // when none came.
    int sendCompletion(const char* stepId) {
        int answer = -99;
        sendTransaction(
            "127.0.0.1", port, BV_SCHEDD, BV_NEGOTIATOR, 10,
            [&](BvStream& s) {
                string id(stepId);
                int dispatch = 0, code = 0;
                return s.route(id) && s.route(dispatch) && s.route(code);
            },
            [&](BvStream& s) { return s.route(answer) && s.skiprecord(); });
        return answer;
    }

    // The scheduler daemon's report that it rejected a step itself, naming no machine that
    // refused it (transaction 11); the answer, or -99 when none came.
    int sendRejected(const char* stepId) {
        int answer = -99;
        sendTransaction(
            "127.0.0.1", port, BV_SCHEDD, BV_NEGOTIATOR, 11,
            [&](BvStream& s) {
                string id(stepId), machine("");
                int dispatch = 0;
                return s.route(id) && s.route(dispatch) && s.route(machine);
            },
            [&](BvStream& s) { return s.route(answer) && s.skiprecord(); });
        return answer;
    }

    // An execution daemon's report: its state and its number of starters.
    // With `classes`, its run classes (25034) too; with `running` >= 0, its starters in use (25086).
    bool sendMachine(const std::string& state, long long maxStarters, const char* classes = nullptr,
                     long long running = -1) {
        brev::wire::MachineReport r{"cm",
                                    {brev::wire::MachineValue::ofText(25091, string(state.c_str())),
                                     brev::wire::MachineValue::ofNumber(25087, maxStarters)},
                                    {}};
        if (classes) r.values.insert(r.values.begin(), brev::wire::MachineValue::ofText(25034, string(classes)));
        if (running >= 0) r.values.push_back(brev::wire::MachineValue::ofNumber(25086, running));
        return sendTransaction("127.0.0.1", port, BV_STARTD, BV_NEGOTIATOR, 20,
                               [&](BvStream& s) { return r.encode(s) != 0; });
    }
};

}  // namespace

TEST(Negotiator, MatchesAnIdleStepOnceAMachineWithRoomReports) {
    NegotiatorRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    // At start it tells its master that the central manager runs here.
    EXPECT_TRUE(rig.master.waitFor(67));

    ASSERT_TRUE(rig.sendJob(1));
    // A machine that takes no work gets nothing: no start order until one has room.
    ASSERT_TRUE(rig.sendMachine("Drain", 1));
    ASSERT_TRUE(rig.sendMachine("Idle", 0));
    sleep(3);
    EXPECT_EQ(rig.schedd.count(3), 0);

    ASSERT_TRUE(rig.sendMachine("Idle", 1));
    ASSERT_TRUE(rig.schedd.waitFor(3));
    {
        std::lock_guard<std::mutex> g(rig.mu);
        EXPECT_EQ(rig.startedStep, "cm.1.0");
        EXPECT_EQ(rig.startedMachines, 1);
        EXPECT_EQ(rig.startedMachine, "cm");
        // The placement runs the step's task as its master task, one instance on the machine.
        EXPECT_EQ(rig.masterInstanceMachine, "cm");
    }
    // The one starter is taken: a second job waits until the first step completes.
    ASSERT_TRUE(rig.sendJob(2));
    sleep(2);
    EXPECT_EQ(rig.schedd.count(3), 1);
    EXPECT_EQ(rig.sendCompletion("cm.1.0"), 1);
    ASSERT_TRUE(rig.schedd.waitFor(3, 2));
    std::lock_guard<std::mutex> g(rig.mu);
    EXPECT_EQ(rig.startedStep, "cm.2.0");
}

// A match's starter is given back when the step's end comes from its scheduler daemon; a daemon
// that is gone, or hangs, never sends it, and the machine would stay full. The machine's own
// count of starters in use holds instead, from a report that came a minute or more after its
// last match (one sooner may not show a step on its way there yet).
TEST(Negotiator, AStarterWhoseEndNeverComesIsGivenOutAgainOnceTheMachineReportsItFree) {
    NegotiatorRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(rig.sendJob(1));
    ASSERT_TRUE(rig.sendMachine("Idle", 1, nullptr, 0));
    ASSERT_TRUE(rig.schedd.waitFor(3));
    const auto matched = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.sendJob(2));
    // Soon after the match the machine does not run it yet: its count is not taken.
    ASSERT_TRUE(rig.sendMachine("Idle", 1, nullptr, 0));
    sleep(3);
    EXPECT_EQ(rig.schedd.count(3), 1);
    std::this_thread::sleep_until(matched + std::chrono::seconds(62));
    // Later, a machine that runs the step keeps it; one that no longer does takes the next.
    ASSERT_TRUE(rig.sendMachine("Busy", 1, nullptr, 1));
    sleep(3);
    EXPECT_EQ(rig.schedd.count(3), 1);
    ASSERT_TRUE(rig.sendMachine("Idle", 1, nullptr, 0));
    ASSERT_TRUE(rig.schedd.waitFor(3, 2));
    {
        std::lock_guard<std::mutex> g(rig.mu);
        EXPECT_EQ(rig.startedStep, "cm.2.0");
    }
    EXPECT_TRUE(TestCluster::waitForText(rig.cluster.dir() + "/NegotiatorLog",
                                         "STARTD_INFO: cm runs 0 of the 1 starters matches gave it; the other 1 ended "
                                         "without word from their scheduler daemons and are given out again."));
    // The first step's end comes after all: the starter is not given out a second time.
    ASSERT_TRUE(rig.sendJob(3));
    EXPECT_EQ(rig.sendCompletion("cm.1.0"), 1);
    ASSERT_TRUE(rig.sendMachine("Busy", 1, nullptr, 1));
    sleep(3);
    EXPECT_EQ(rig.schedd.count(3), 2);
}

// An execution daemon sends its reports on connections it makes one after another, but they are
// read side by side here: a report read after a later one is older, and is not taken.
TEST(Negotiator, AMachineReportReadAfterALaterOneIsNotTaken) {
    NegotiatorRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(rig.sendJob(1));
    const std::string log = rig.cluster.dir() + "/NegotiatorLog";
    // The earlier report, a machine with room, stops after its first bytes; the later one, the
    // machine drained, comes whole on a connection of its own.
    brev::wire::MachineReport idle{"cm",
                                   {brev::wire::MachineValue::ofText(25091, string("Idle")),
                                    brev::wire::MachineValue::ofNumber(25087, 1)},
                                   {}};
    std::string older = requestBytes(BV_STARTD, BV_NEGOTIATOR, 20, [&](BvStream& s) { return idle.encode(s) != 0; });
    ASSERT_GT(older.size(), 8u);
    int fd = connectFrom("127.0.0.1", rig.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, older.data(), 8), 8);
    ASSERT_TRUE(rig.sendMachine("Drain", 1));
    ASSERT_TRUE(TestCluster::waitForText(log, "STARTD_INFO: cm state Drain"));
    ASSERT_EQ(write(fd, older.data() + 8, older.size() - 8), (ssize_t)(older.size() - 8));
    EXPECT_TRUE(TestCluster::waitForText(log, "STARTD_INFO: a machine report of cm came after a later one; it is not taken."));
    ::close(fd);
    // Still drained: the step is not sent there.
    sleep(2);
    EXPECT_EQ(rig.schedd.count(3), 0);
    ASSERT_TRUE(rig.sendMachine("Idle", 1));
    EXPECT_TRUE(rig.schedd.waitFor(3));
}

// A machine whose run classes name the step's class drained gets no start order for it; once
// the class is open again it does.
TEST(Negotiator, AStepOfAClassDrainedOnTheMachineIsNotMatchedThere) {
    NegotiatorRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    ASSERT_TRUE(rig.sendJob(1));
    ASSERT_TRUE(rig.sendMachine("Idle", 1, "short -No_Class"));
    sleep(3);
    EXPECT_EQ(rig.schedd.count(3), 0);
    ASSERT_TRUE(rig.sendMachine("Idle", 1, "short No_Class"));
    EXPECT_TRUE(rig.schedd.waitFor(3));
}

// A step that asks for its machines alone (node_usage = not_shared) gets a machine that runs
// nothing, and while it runs there the machine takes no other step, though it has starters left.
TEST(Negotiator, AStepThatAsksForItsMachineAloneSharesItWithNoOther) {
    NegotiatorRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    const std::string log = rig.cluster.dir() + "/NegotiatorLog";
    auto sendAlone = [&](int number) {
        Job* job = NegotiatorRig::serialJob(number);
        job->firstStep()->stepVars()->nodeUsage = StepVars::NODE_NOT_SHARED;
        bool ok = announceJobFrom("127.0.0.1", rig.port, job);
        job->rel_ref("test");
        return ok;
    };
    ASSERT_TRUE(rig.sendMachine("Idle", 3));
    ASSERT_TRUE(sendAlone(1));
    ASSERT_TRUE(rig.schedd.waitFor(3));
    // A shared step waits until the step that has the machine alone ends; then one that wants
    // it alone waits while the shared one runs.
    ASSERT_TRUE(rig.sendJob(2));
    ASSERT_TRUE(TestCluster::waitForText(log, "JOB_ARRIVED: Job cm.2 from"));
    EXPECT_EQ(rig.sendCompletion("cm.1.0"), 1);
    ASSERT_TRUE(rig.schedd.waitFor(3, 2));
    ASSERT_TRUE(sendAlone(3));
    ASSERT_TRUE(TestCluster::waitForText(log, "JOB_ARRIVED: Job cm.3 from"));
    EXPECT_EQ(rig.sendCompletion("cm.2.0"), 1);
    ASSERT_TRUE(rig.schedd.waitFor(3, 3));
    const std::string text = TestCluster::readFile(log);
    for (const auto& [end, match] : {std::pair{"STEP_REPORT: CMCompletion for step cm.1.0.", "MATCH: Step cm.2.0 goes to"},
                                     std::pair{"STEP_REPORT: CMCompletion for step cm.2.0.", "MATCH: Step cm.3.0 goes to"}}) {
        ASSERT_NE(text.find(end), std::string::npos) << text;
        ASSERT_NE(text.find(match), std::string::npos) << text;
        EXPECT_LT(text.find(end), text.find(match)) << text;
    }
}

// After a reset the scheduler daemon resends a step that was on its way to a machine: it holds
// that machine, and when the scheduler daemon then rejects it itself (naming no machine that
// refused it), it is matched again before a later job.
TEST(Negotiator, AResentStepOnItsWayToAMachineHoldsItAndIsMatchedAgainOnceRejected) {
    NegotiatorRig rig;
    ASSERT_TRUE(rig.negotiator.running());
    // The test names the step's machine as the configuration does.
    setenv("BREV_CFG", rig.cluster.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "cm", 1);
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    ASSERT_TRUE(rig.sendMachine("Idle", 1));
    ASSERT_TRUE(TestCluster::waitForText(rig.cluster.dir() + "/NegotiatorLog", "STARTD_INFO: cm"));
    ASSERT_TRUE(rig.sendJob(1, Step::PENDING, "cm"));
    ASSERT_TRUE(rig.sendJob(2));
    EXPECT_EQ(rig.sendRejected("cm.1.0"), 1);
    ASSERT_TRUE(rig.schedd.waitFor(3));
    std::lock_guard<std::mutex> g(rig.mu);
    // The machine's one starter was the resent step's: the later job did not get it meanwhile.
    EXPECT_EQ(rig.startedStep, "cm.1.0");
}

// A scheduler daemon that refuses a start order (it is drained, say) puts the step back to
// Idle and reports it Rejected: the step is matched again, not forgotten.
TEST(Negotiator, AStepItsSchedulerDaemonRefusedAndRequeuedIsMatchedAgain) {
    NegotiatorRig rig;
    const std::string log = rig.cluster.dir() + "/NegotiatorLog";
    std::atomic<int> orders{0};
    rig.schedd.on(3, [&](int, BvStream& s) {
        Step* st = Step::createNew();
        brev::wire::JobStartRequest order;
        order.step = st;
        order.decode(s);
        disposeElement(st);
        s.encode();
        brev::wire::StepAnswer{++orders == 1 ? -1 : 1}.encode(s);
        s.endofrecord(TRUE);
    });
    ASSERT_TRUE(rig.sendMachine("Idle", 1));
    ASSERT_TRUE(rig.sendJob(1));
    ASSERT_TRUE(TestCluster::waitForText(log, "JOB_START: Step cm.1.0 answered -1."));
    EXPECT_EQ(rig.sendRejected("cm.1.0"), 1);
    ASSERT_TRUE(rig.schedd.waitFor(3, 2)) << TestCluster::readFile(log);
}

// A scheduler daemon that asks to be reset is asked for all its jobs and then has its queues
// enabled again; the jobs it sent are matched like any other.
TEST(Negotiator, AResetSchedulerDaemonSendsAllItsJobsWhichAreThenMatched) {
    NegotiatorRig rig;
    rig.schedd.on(25, [](int, BvStream& s) {
        Job* job = NegotiatorRig::serialJob(5);
        brev::wire::JobListAnswer list;
        list.jobs = {job};
        list.count = 1;
        s.encode();
        s.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::SendAllJobs));
        if (list.encode(s)) s.endofrecord(TRUE);
        job->rel_ref("test");
    });
    rig.schedd.on(118, [](int, BvStream& s) {
        s.encode();
        if (brev::wire::EnableQueueAnswer{1}.encode(s)) s.endofrecord(TRUE);
    });
    ASSERT_TRUE(sendTransaction("127.0.0.1", rig.port, BV_SCHEDD, BV_NEGOTIATOR, 22, nullptr));
    ASSERT_TRUE(rig.schedd.waitFor(118));
    EXPECT_TRUE(TestCluster::waitForText(rig.cluster.dir() + "/NegotiatorLog", "SEND_ALL_JOBS: 1 jobs received from cm."));
    EXPECT_EQ(rig.schedd.count(25), 1);

    ASSERT_TRUE(rig.sendMachine("Idle", 1));
    ASSERT_TRUE(rig.schedd.waitFor(3));
    std::lock_guard<std::mutex> g(rig.mu);
    EXPECT_EQ(rig.startedStep, "cm.5.0");
}

TEST(Negotiator, SurvivesBadInput) {
    NegotiatorRig rig;
    // Garbage instead of a job, a report with an absurd count, an unknown number.
    sendTransaction("127.0.0.1", rig.port, BV_SCHEDD, BV_NEGOTIATOR, 7, [](BvStream& s) {
        int junk = 12345;
        return s.route(junk) && s.route(junk);
    });
    sendTransaction("127.0.0.1", rig.port, BV_STARTD, BV_NEGOTIATOR, 20, [](BvStream& s) {
        string name("cm");
        int n = 1 << 30;
        return s.route(name) && s.route(n);
    });
    sendTransaction("127.0.0.1", rig.port, BV_STARTD, BV_NEGOTIATOR, 4242, nullptr);
    EXPECT_TRUE(rig.negotiator.running());
    // It still serves.
    EXPECT_TRUE(rig.sendJob(7));
    EXPECT_TRUE(rig.negotiator.running());
}

TEST(Negotiator, PrintsItsVersion) {
    TestCluster c;
    Daemon d;
    std::string out = c.dir() + "/v.out";
    ASSERT_TRUE(d.start("Brev_negotiator", {"-v"}, {}, out));
    d.waitExit(10);
    EXPECT_EQ(TestCluster::readFile(out).substr(0, 26), "Brev_negotiator  4.1.0.7  ");
}

namespace {
// An execution daemon's StepLimit (90); the central manager's answer, -99 when none came.
int stepLimitFromStartd(int port, const char* step, int kind) {
    int answer = -99;
    sendTransaction(
        "127.0.0.1", port, BV_STARTD, BV_NEGOTIATOR, 90,
        [&](BvStream& s) { return brev::wire::StepLimitNotice{string(step), kind}.encode(s) != 0; },
        [&](BvStream& s) { return s.route(answer) && s.skiprecord(); });
    return answer;
}
}  // namespace

// A master's drain keeps start orders from its machine, and its machine record says "Drain"
// whatever the machine reports, until the master resumes it.
TEST(Negotiator, ADrainedMachineGetsNoStartOrdersUntilResumed) {
    NegotiatorRig rig;
    const std::string log = rig.cluster.dir() + "/NegotiatorLog";
    auto plain = [&](int number) {
        return sendTransaction("127.0.0.1", rig.port, BV_MASTER, BV_NEGOTIATOR, number, [](BvStream&) { return true; });
    };
    ASSERT_TRUE(plain(45));
    ASSERT_TRUE(TestCluster::waitForText(log, "DRAIN: Machine cm is drained"));
    ASSERT_TRUE(rig.sendJob(1));
    ASSERT_TRUE(rig.sendMachine("Idle", 1));
    ASSERT_TRUE(TestCluster::waitForText(log, "STARTD_INFO: cm state Drain, 0 of 1 starters."));
    // One more request answered: the report's match has run by then, and matched nothing.
    EXPECT_EQ(stepLimitFromStartd(rig.port, "cm.7.0", 3), 1);
    EXPECT_EQ(TestCluster::readFile(log).find("MATCH:"), std::string::npos);
    ASSERT_TRUE(plain(46));
    ASSERT_TRUE(rig.schedd.waitFor(3));
}

// StepLimit from an execution daemon is answered 1 and passed on, with the same body, to the
// execution daemon of the step.
TEST(Negotiator, StepLimitIsOrderedBackToTheStepsMachine) {
    NegotiatorRig rig;
    std::mutex mu;
    std::string got;
    rig.startd.on(90, [&](int, BvStream& s) {
        brev::wire::StepLimitNotice n;
        n.decode(s);
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(mu);
            got = std::string(n.stepId.c_str()) + " " + std::to_string(n.kind);
        }
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    EXPECT_EQ(stepLimitFromStartd(rig.port, "cm.3.0", 2), 1);
    ASSERT_TRUE(rig.startd.waitFor(90));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(got, "cm.3.0 2");
}

// A master's class drain and resume go on, with their class list, to the execution daemon of
// the master's machine.
TEST(Negotiator, ClassOrdersOfAMasterReachItsExecutionDaemon) {
    NegotiatorRig rig;
    std::mutex mu;
    std::vector<std::string> got;
    for (int number : {85, 86})
        rig.startd.on(number, [&, number](int, BvStream& s) {
            CtlParms* p = new CtlParms();
            p->get_ref("test");
            Element* e = p;
            bool ok = Element::route_decode(s, e) != 0;
            std::lock_guard<std::mutex> g(mu);
            got.push_back(std::to_string(number) + (ok && p->classNames.count() ? " " + std::string(p->classNames[0].c_str()) : " ?"));
            p->rel_ref("test");
        });
    for (int number : {85, 86}) {
        CtlParms p(number == 85 ? 7 : 14);
        p.classNames.insert(string("short"));
        ASSERT_TRUE(sendTransaction("127.0.0.1", rig.port, BV_MASTER, BV_NEGOTIATOR, number,
                                    [&](BvStream& s) { return s.route(static_cast<Element&>(p)) != 0; }));
        ASSERT_TRUE(rig.startd.waitFor(number));
    }
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"85 short", "86 short"}));
}

// A central manager of a multicluster configuration is a gateway: it sets TLS up from the
// configured key, certificate and authorized keys; without its key it logs the failure and
// goes on, and a reconfiguration that finds the key back sets TLS up.
TEST(Negotiator, SetsUpTlsBetweenClustersFromItsKeysAndAgainOnReconfiguration) {
    TestCluster cluster;
    ClusterKeys keys(cluster.dir(), "alpha");
    int port = freePort();
    for (auto& kv : keys.settings()) cluster.set(kv.first, kv.second);
    cluster.set("MULTICLUSTER", "true");
    cluster.set("CENTRAL_MANAGER_LIST", "cm");
    cluster.set("LOG", cluster.dir());
    cluster.set("SPOOL", cluster.dir());
    cluster.set("NEGOTIATOR_LOG", cluster.dir() + "/NegotiatorLog");
    cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
    cluster.machine("cm", "127.0.0.1");
    cluster.appendText("\n[cluster alpha]\nINBOUND_HOSTS = cm\n[cluster beta]\nINBOUND_HOSTS = b1\nADDRESSES = b1=127.0.4.3\n");
    cluster.write();
    ASSERT_EQ(keys.make(cluster.masterFile(), "cm"), "");
    std::string away = keys.key + ".away";
    ASSERT_EQ(rename(keys.key.c_str(), away.c_str()), 0);
    Daemon negotiator;
    ASSERT_TRUE(negotiator.start("Brev_negotiator", {"-f"}, cluster.env("cm"), cluster.dir() + "/negotiator.out"));
    std::string log = cluster.dir() + "/NegotiatorLog";
    EXPECT_TRUE(TestCluster::waitForText(
        log, "Brev_negotiator: Unable to initialize the SSL security environment. Multi-cluster processing will be disabled."));
    EXPECT_TRUE(TestCluster::waitForText(log, "STARTING UP"));
    ASSERT_EQ(rename(away.c_str(), keys.key.c_str()), 0);
    kill(negotiator.pid(), SIGHUP);
    EXPECT_TRUE(TestCluster::waitForText(log, "Brev_negotiator: TLS between clusters is set up for cluster alpha"))
        << TestCluster::readFile(log);
    EXPECT_EQ(TestCluster::readFile(log).find("PRIVATE KEY"), std::string::npos);
}
