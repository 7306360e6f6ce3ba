// In-process: the heartbeat of a job of the API kind with its ticks driven by the test (the
// back-off, the forced completion of a job whose API process refuses three attempts, an
// answer to the third attempt, a timer without a job), and the preempt checks of
// JobControlPreempt on steps of the own and of an outside scheduler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <functional>
#include <vector>

#include "daemon/HierarchicalCommunique.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/SqApiHeartbeat.h"
#include "schedd/SqDaemon.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/FakePeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/FileDesc.h"

namespace {

SqDaemon* daemonObject() {
    static SqDaemon* d = SqDaemon::theSqDaemon ? SqDaemon::theSqDaemon : new SqDaemon(1);
    return d;
}

// A port of this machine that refuses connections until listen() is called.
struct RefusingPort {
    int fd = -1, port = 0;
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd); }
    void listen() { ::listen(fd, 4); }
};

// A job of the API kind with one Idle step in the daemon's trees, whose API process is on
// this machine at `apiPort`; the record of the job with a reference of the test's.
struct ApiJob {
    SqJob* job = nullptr;
    ScheddJob* rec = nullptr;
    std::string id;
    ApiJob(int number, int apiPort) {
        SqDaemon* d = daemonObject();
        job = static_cast<SqJob*>(sqtest::makeJob(number));
        job->kind = Job::JOB_API;
        job->apiPort = apiPort;
        EXPECT_EQ(0, d->insertJob(job, 0));
        id = job->id().str();
        rec = d->findJob(job->id());
    }
    ~ApiJob() {
        rec->rel_ref("test");
        job->rel_ref("test");
    }
};

// A heartbeat whose waits between attempts are recorded (and call `onPause`) instead of
// slept, and whose attempts are counted.
struct TestHeartbeat : HeartbeatTimer {
    std::vector<int> pauses;
    int attempts = 0;
    std::function<void(int)> onPause;
    explicit TestHeartbeat(ScheddJob* j) : HeartbeatTimer(j) {}
    ~TestHeartbeat() override {
        update_interval(0);
        wait_till_inactive();
    }
    int attempt() override {
        attempts++;
        return HeartbeatTimer::attempt();
    }
    void pause(int ms) override {
        pauses.push_back(ms);
        if (onPause) onPause((int)pauses.size());
    }
};

// A job whose API process's port refuses connections, with a started test heartbeat.
struct RefusedApiJob {
    brevtest::LogCapture log{D_ALWAYS};
    RefusingPort api;
    ApiJob a;
    TestHeartbeat hb;
    explicit RefusedApiJob(int number) : a(number, api.port), hb(a.rec) {
        hb.update_interval(HeartbeatTimer::kFirstInterval);
    }
};

}  // namespace

TEST(ApiHeartbeat, TheJobsTimerBacksOffAtTicksFifteenThirtyAndFortyTwo) {
    brevtest::FakePeer api("127.0.0.1");
    ApiJob a(810, api.port());
    HeartbeatTimer* hb = a.rec->heartbeat;
    ASSERT_NE(hb, nullptr);
    EXPECT_EQ(60000, hb->interval());
    // After so many ticks, the interval to the next one.
    const struct {
        int ticks, interval;
    } rows[] = {{1, 60000}, {13, 60000}, {14, 120000}, {28, 120000}, {29, 300000}, {40, 300000}, {41, 600000},
                {45, 600000}};
    int done = 0;
    for (const auto& r : rows) {
        while (done < r.ticks) {
            hb->IntervalAction();
            done++;
        }
        EXPECT_EQ(r.interval, hb->interval()) << "after " << r.ticks << " ticks";
    }
    EXPECT_EQ(0, a.rec->completing);
}

TEST(ApiHeartbeat, AnApiProcessThatRefusesThreeAttemptsHasItsJobCompleted) {
    RefusedApiJob t(811);
    // Plain references: a lambda may capture them (not so a structured binding, for clang).
    auto& log = t.log;
    auto& a = t.a;
    auto& hb = t.hb;
    hb.IntervalAction();
    EXPECT_EQ(3, hb.attempts);
    EXPECT_EQ((std::vector<int>{1000, 2000}), hb.pauses);
    EXPECT_TRUE(log.has("HEARTBEAT: API Process not responding. Job " + a.id + " submission time ")) << log.text();
    // Completed as a CompleteJob would: its heartbeat stopped, its Idle step ended, the job
    // gone from the trees.
    EXPECT_TRUE(brevtest::waitUntil([&] { return daemonObject()->findJob(a.job->id()) == nullptr; })) << log.text();
    EXPECT_EQ(1, a.rec->completing);
    EXPECT_EQ(0, a.rec->heartbeat->interval());
    EXPECT_EQ(Step::REMOVED, a.job->firstStep()->state());
}

TEST(ApiHeartbeat, AnAnswerToTheThirdAttemptKeepsTheJob) {
    RefusedApiJob t(812);
    // Plain references: a lambda may capture them (not so a structured binding, for clang).
    auto& log = t.log;
    auto& api = t.api;
    auto& a = t.a;
    auto& hb = t.hb;
    hb.onPause = [&](int n) {
        if (n == 2) api.listen();
    };
    hb.IntervalAction();
    EXPECT_EQ(3, hb.attempts);
    EXPECT_EQ(2, hb.tickCount());
    EXPECT_FALSE(log.has("not responding")) << log.text();
    EXPECT_EQ(0, a.rec->completing);
    ScheddJob* still = daemonObject()->findJob(a.job->id());
    EXPECT_EQ(a.rec, still);
    if (still) still->rel_ref("test");
}

TEST(ApiHeartbeat, ATimerWithoutAJobIdlesForAnHourAndNeverConnects) {
    brevtest::LogCapture log(D_ALWAYS);
    TestHeartbeat hb(nullptr);
    EXPECT_TRUE(log.has("heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place."));
    hb.update_interval(HeartbeatTimer::kFirstInterval);
    hb.IntervalAction();
    EXPECT_EQ(3600000, hb.interval());
    EXPECT_EQ(0, hb.attempts);
    // A stopped timer's tick does nothing.
    hb.update_interval(0);
    hb.IntervalAction();
    EXPECT_EQ(0, hb.interval());
}

namespace {

// A running step of a job of scheduler `scheduler` on one machine of an old release (its
// orders go to that machine directly), in the daemon's trees.
struct RunningStep {
    SqJob* job = nullptr;
    ScheddStep* rec = nullptr;
    RunningStep(int number, const char* scheduler, const std::string& machine) {
        SqDaemon* d = daemonObject();
        job = static_cast<SqJob*>(sqtest::makeJob(number));
        job->schedulerId = scheduler;
        EXPECT_EQ(0, d->insertJob(job, 0));
        // The trees take an empty scheduler identifier as the own scheduler's.
        if (!*scheduler) job->schedulerId = kOwnSchedulerId;
        rec = d->findStep(job->firstStep()->id(), "test");
        rec->Lock("test");
        auto* m = dynamic_cast<BvMachine*>(Machine::get_machine(machine.c_str()));
        m->setLastKnownVersion(139);
        rec->step->dispatchTime = 1000;
        rec->step->addMachine(m, new Status(Status::STATE_RUNNING));
        rec->createMachineList();
        d->requeueStep(rec, Step::RUNNING);
        rec->UnLock("test");
    }
    ~RunningStep() {
        rec->rel_stepRef("test");
        job->rel_ref("test");
    }
    SqStep* step() { return rec->step; }
};

// JobControlPreempt of `id` with adapter-preemptable 1 as the daemon reads it; its answer.
int preempt(const std::string& id) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -99;
    BvStream c(new FileDesc(sv[0]), true);
    c.encode();
    brev::wire::JobPreemptRequest r{string(id), string("localhost.1.0"), 1};
    if (!r.encode(c) || !c.endofrecord(TRUE)) return -99;
    {
        BvStream s(new FileDesc(sv[1]), true);
        daemonObject()->jobControlPreemptCommand(s);
    }
    c.decode();
    int answer = -99;
    return c.route(answer) ? answer : -99;
}

}  // namespace

TEST(ApiJobControlInProcess, PreemptRefusesWhatMayNotBePreemptedAndPreemptsAnOutsideSchedulersStep) {
    brevtest::LogCapture log(D_ALWAYS | D_JOB);
    brevtest::FakePeer startd("127.0.0.4");
    auto portOf = HierarchicalCommunique::portOf;
    static int port = 0;
    port = startd.port();
    HierarchicalCommunique::portOf = [](const string&, int) { return port; };
    struct Row {
        const char* scheduler;
        int stepFlags, preemptable;
        int answer;
        const char* line;
    } rows[] = {
        // Without the cluster's preemption support the own scheduler's steps stay.
        {"", 0, 1, -3, "Step %s: Preemption function is not available."},
        {"outside.scheduler", StepVars::SV_SCALE_ACROSS, 1, -3, "Preemption is not supported for scale-across step %s. "},
        {"outside.scheduler", StepVars::SV_DSTG_OUT, 1, -3, "Preemption is not supported for data stage step %s. "},
        {"outside.scheduler", 0, 0, -3, "Step %s has been marked non preemptable, the step will not be preempted."},
        {"outside.scheduler", 0, 1, 1, "Got PREEMPT command for step %s"},
    };
    int number = 830;
    for (const Row& r : rows) {
        RunningStep s(number++, r.scheduler, "127.0.0.4");
        s.step()->stepVars()->flags |= r.stepFlags;
        s.step()->preemptable = r.preemptable;
        std::string id = s.rec->stepId.str();
        EXPECT_EQ(r.answer, preempt(id)) << id;
        char line[256];
        snprintf(line, sizeof line, r.line, id.c_str());
        EXPECT_TRUE(log.has(line)) << line;
        // The request's adapter-preemptable flag is the step's, refused or not.
        EXPECT_EQ(1, s.step()->adapter_preemptable);
        EXPECT_EQ(r.answer == 1 ? Step::PREEMPT_PENDING : Step::RUNNING, s.step()->state()) << id;
        if (r.answer == 1) {
            EXPECT_EQ("localhost.1.0", s.step()->preemptingStepId.str());
            EXPECT_TRUE(startd.waitFor(95, 1)) << log.text();
        }
    }
    EXPECT_EQ(1, startd.count(95));
    // A job id names all its steps; one that names nothing is answered -2.
    EXPECT_EQ(-2, preempt("localhost.899"));
    EXPECT_EQ(-2, preempt("no id at all"));
    HierarchicalCommunique::portOf = portOf;
}

TEST(ApiJobControlInProcess, CompleteJobGoesOnPastAStepTheTreesDoNotKnow) {
    SqDaemon* d = daemonObject();
    SqJob* job = static_cast<SqJob*>(sqtest::makeJob(840, "nobody", 2));
    job->kind = Job::JOB_API;
    job->apiPort = 1;
    Step* lost = job->firstStep();
    string listed = lost->id();
    // The first step is in the trees under another name: its own is unknown there.
    lost->id(string("localhost.840.lost"));
    ASSERT_EQ(0, d->insertJob(job, 0));
    lost->id(listed);
    EXPECT_EQ(-1, d->completeJobCommand(job->id(), 0));
    // The second step was still completed, and with it the job.
    ScheddStep* second = d->findStep(job->id() + ".1", "test");
    if (second) {
        EXPECT_EQ(Step::REMOVED, second->step->state());
        second->rel_stepRef("test");
    }
    EXPECT_TRUE(brevtest::waitUntil([&] { return d->findJob(job->id()) == nullptr; }));
    job->rel_ref("test");
}
