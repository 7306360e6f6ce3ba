// Job control by outside schedulers' API processes through the real Brev_schedd: DeleteJob
// and JobIdle with their answers and who may send them, JobControlPreempt only from a
// registered scheduler's host, JobControlResumeCmd, and the API process's CompleteJob,
// JobCheck and ClearJobQueueKeyCmd.
#include <dirent.h>
#include <fcntl.h>

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Wait.h"
#include "wire/ApiJobMessages.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/FileDesc.h"
#include "wire/ResMgrMessages.h"

using namespace sqtest;
using brev::wire::ApiJobRequest;
using brev::wire::JobTimeRequest;

namespace {

constexpr int kApi = 8;  // route kind of API processes
constexpr const char* kOwnAddress = "127.0.0.1";

// One API request from `from`; the answer, -99 when none came.
int apiRequest(const char* from, int port, int number, const std::function<bool(BvStream&)>& body) {
    int ack = -99;
    sendFrom(from, port, kApi, number, body, [&](BvStream& s) { return s.route(ack) != 0; });
    return ack;
}

int byUser(const char* from, int port, int number, const std::string& id, const std::string& user) {
    ApiJobRequest r{string(id), string(user)};
    return apiRequest(from, port, number, [&](BvStream& s) { return r.encode(s) != 0; });
}

int preemptCmd(const char* from, int port, const std::string& id) {
    brev::wire::JobPreemptRequest r{string(id), string("localhost.500.0"), 1};
    return apiRequest(from, port, 222, [&](BvStream& s) { return r.encode(s) != 0; });
}

int jobTime(const char* from, int port, int number, const std::string& job, int when) {
    JobTimeRequest r{string(job), when};
    return apiRequest(from, port, number, [&](BvStream& s) { return r.encode(s) != 0; });
}

// The spool files of job n.
int spoolFiles(const std::string& spool, int n) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", n);
    int count = 0;
    if (DIR* d = opendir(spool.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) count++;
        closedir(d);
    }
    return count;
}

// The steps of a stopped daemon's job queue: state and flag word by id.
std::map<std::string, std::pair<int, int>> storedSteps(const std::string& spool) {
    std::map<std::string, std::pair<int, int>> out;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0660);
    q.scan([&](Job* j) {
        j->get_ref(nullptr);
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c))
            if (Step* st = dynamic_cast<Step*>(js)) out[st->id().str()] = {st->state(), st->flags};
        j->rel_ref(nullptr);
        return 1;
    });
    return out;
}

// The deleted jobs of the events a registered scheduler (the fake resource manager's port)
// received.
struct DeleteEvents {
    std::mutex mu;
    std::vector<std::string> jobs;
    void attach(brevtest::FakePeer& p) {
        p.on(203, [this](int, BvStream& s) {
            brev::wire::RmApiEvent ev;
            if (!ev.decode(s)) return;
            s.encode();
            brev::wire::RmReply().encode(s);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            if (ev.objectType == brev::wire::RmApiEvent::DELETE_JOB) jobs.push_back(ev.jobId.str());
        });
    }
    bool has(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu);
        for (auto& j : jobs)
            if (j.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Registers an outside scheduler on the fake resource manager's machine (and, with
// `mirror`, the resource manager's own registration, which gets the events of every job).
bool registerScheduler(ScheddSetup& t, bool mirror = false) {
    brev::wire::SchedulerRegistrationCmd reg;
    reg.list.registrations.push_back({"outside.scheduler", kRm, t.rm->port()});
    if (mirror) reg.list.registrations.push_back({"", kRm, t.rm->port()});
    return brevtest::sendServedFrom(kRm, t.port, 12, BV_SCHEDD, 210, [&](BvStream& s) { return reg.encode(s) != 0; });
}

// Starts step `step` of a submitted job on both machines and reports it Running.
bool startRunning(ScheddSetup& t, const std::string& step, int dt) {
    if (jobStart(t.port, step, dt) != 1) return false;
    for (int code : {2, 4})
        for (const char* m : {kExec1, kExec2}) report(m, t.port, step, dt, code);
    return t.waitStepState(step, "->Running(new)");
}

std::string jobOf(int n) { return "localhost." + std::to_string(n); }

}  // namespace

TEST(ApiJobControl, DeleteJobAnswersByOwnerAndStateAndTakesEverythingOfTheJob) {
    DeleteEvents events;
    ScheddSetup t;
    events.attach(*t.rm);
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    ASSERT_TRUE(registerScheduler(t, true));
    int n = submitJob(t, 2);
    ASSERT_GT(n, 0);
    ASSERT_GT(spoolFiles(t.spool, n), 0);
    std::string job = jobOf(n);

    // Refusals leave the job whole: a name that is empty, unknown or not the owner's is
    // answered 2, and so is the owner's name sent with another user's credential.
    for (const char* user : {"", "no.such.user", "daemon"}) EXPECT_EQ(2, byUser(kRm, t.port, 204, job, user)) << user;
    int asDaemon = -99;
    ASSERT_TRUE(brevtest::runAsUser("daemon", [&] { asDaemon = byUser(kRm, t.port, 204, job, "nobody"); }));
    EXPECT_EQ(2, asDaemon);
    EXPECT_EQ(1, byUser(kRm, t.port, 204, "localhost.999", "nobody"));
    EXPECT_GT(spoolFiles(t.spool, n), 0);

    // A job with a running step stays.
    int running = submitJob(t, 1);
    ASSERT_GT(running, 0);
    ASSERT_TRUE(t.cm->waitFor(7, 2));
    ASSERT_TRUE(startRunning(t, jobOf(running) + ".0", 4300)) << t.logText();
    EXPECT_EQ(3, byUser(kRm, t.port, 204, jobOf(running), "nobody"));

    EXPECT_EQ(0, byUser(kRm, t.port, 204, job, "nobody"));
    EXPECT_EQ(0, spoolFiles(t.spool, n));
    EXPECT_TRUE(brevtest::waitUntil([&] { return events.has(job); })) << t.logText();
    // Gone from the trees: its steps are unknown now.
    EXPECT_EQ(-4, byUser(kRm, t.port, 205, job, "nobody"));

    ASSERT_EQ(0, t.schedd().stop());
    auto stored = storedSteps(t.spool);
    EXPECT_EQ(0u, stored.count(job + ".0"));
    EXPECT_EQ(0u, stored.count(job + ".1"));
    EXPECT_EQ(1u, stored.count(jobOf(running) + ".0"));
    EXPECT_GT(spoolFiles(t.spool, running), 0);
}

TEST(ApiJobControl, JobIdleReleasesAHeldStepStopsAtARunningOneAndReportsMissingSteps) {
    ScheddSetup t;
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    int n = submitJob(t, 2);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(t.cm->waitFor(7, 1));
    std::string job = jobOf(n), held = job + ".0", running = job + ".1";
    // The central manager holds the first step for its user; the second runs.
    int ack = -99;
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 4, [&](BvStream& s) {
        string id(held);
        int flags = 0x10, times[3] = {111, 222, 0};
        bool ok = s.route(id) && s.route(flags);
        for (int& v : times) ok = ok && s.route(v);
        return ok;
    }, [&](BvStream& s) { return s.route(ack) != 0; }));
    ASSERT_EQ(1, ack);
    ASSERT_TRUE(startRunning(t, running, 4400)) << t.logText();

    EXPECT_EQ(-2, byUser(kRm, t.port, 205, job, "daemon"));
    EXPECT_EQ(-4, byUser(kRm, t.port, 205, "not an id", "nobody"));
    EXPECT_EQ(-3, byUser(kRm, t.port, 205, job, "nobody"));
    int gone = t.cm->count(8);
    EXPECT_EQ(-4, byUser(kRm, t.port, 205, job + ".7", "nobody"));
    EXPECT_TRUE(t.cm->waitFor(8, gone + 1));
    EXPECT_TRUE(t.logHas("IDLE: Cannot find step " + job + ".7. Sending Step::STATE_REMOVED to API."));

    ASSERT_EQ(0, t.schedd().stop());
    auto stored = storedSteps(t.spool);
    EXPECT_EQ(Step::IDLE, stored[held].first);
    EXPECT_EQ(0, stored[held].second & 0x10);
    EXPECT_EQ(0, t.stepStateChanges(running, "->Idle(new)"));
}

TEST(ApiJobControl, PreemptIsTakenOnlyFromARegisteredSchedulerAndChecksOwnSchedulersSteps) {
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{{"PREEMPTION_SUPPORT", "1"}});
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    std::string step = runningStep(t, 4500);
    ASSERT_FALSE(step.empty()) << t.logText();

    // Before a scheduler is registered nobody may send it; then only from its host.
    EXPECT_EQ(-99, preemptCmd(kRm, t.port, step));
    ASSERT_TRUE(registerScheduler(t));
    EXPECT_EQ(-99, preemptCmd(kExec1, t.port, step));
    EXPECT_EQ(-3, preemptCmd(kRm, t.port, step));
    EXPECT_TRUE(t.logHas("Step " + step +
                         ": Process tracking must be enabled in order to use the suspend method for preemption."));
    EXPECT_EQ(-2, preemptCmd(kRm, t.port, "localhost.999.0"));
    EXPECT_EQ(0, t.stepStateChanges(step, "Preempt Pending"));
}

TEST(ApiJobControl, ResumeRefusesOtherUsersAndResumesUntilAStepThatCannotBe) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    int n = submitJob(t, 2);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(t.cm->waitFor(7, 1));
    std::string job = jobOf(n), preempted = job + ".0", completed = job + ".1";
    ASSERT_TRUE(startRunning(t, preempted, 4600)) << t.logText();
    ASSERT_TRUE(startRunning(t, completed, 4601)) << t.logText();
    for (const char* m : {kExec1, kExec2}) report(m, t.port, completed, 4601, Status::STATE_COMPLETED);
    ASSERT_TRUE(t.waitStepState(completed, "->Completed(new)")) << t.logText();
    int ack = -99;
    brev::wire::JobPreemptRequest p{string(preempted), string("localhost.1.0"), 0};
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 95, [&](BvStream& s) { return p.encode(s) != 0; },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    ASSERT_TRUE(t.waitStepState(preempted, "->Preempt Pending(new)")) << t.logText();
    for (const char* m : {kExec1, kExec2}) report(m, t.port, preempted, 4600, Status::STATE_PREEMPTED);
    ASSERT_TRUE(t.waitStepState(preempted, "->Preempted(new)")) << t.logText();

    EXPECT_EQ(-3, byUser(kRm, t.port, 221, job, "daemon"));
    EXPECT_EQ(0, t.stepStateChanges(preempted, "Resume Pending"));
    EXPECT_EQ(-4, byUser(kRm, t.port, 221, job, "nobody"));
    EXPECT_TRUE(t.waitStepState(preempted, "Preempted(cur)->Resume Pending(new)")) << t.logText();
    ASSERT_EQ(0, t.schedd().stop());
    EXPECT_EQ(Step::RESUME_PENDING, storedSteps(t.spool)[preempted].first);
}

namespace {

// An API process that takes its step notifications (29).
struct FakeApi {
    brevtest::FakePeer peer{kOwnAddress};
    FakeApi() {
        peer.on(29, [](int, BvStream& s) {
            s.skiprecord();
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        });
    }
};

// Submits a job of the API kind whose API process listens on `apiPort`; its number (or -1),
// with its submission time in `submitted`.
int submitApiJob(ScheddSetup& t, int steps, int apiPort, int& submitted) {
    std::string host;
    int n = 0;
    if (!getJobid(t.port, host, n) || n <= 0) return -1;
    Job* j = makeJob(n, "nobody", steps);
    j->kind = Job::JOB_API;
    j->apiPort = apiPort;
    submitted = j->submitTime;
    int a1 = 0, a2 = 0;
    bool ok = submit(t.port, j, "#!/bin/sh\n", a1, a2) && a1 == 1 && a2 == 1;
    j->rel_ref("test");
    return ok ? n : -1;
}

// The CompleteJob orders (89) the fake execution daemons got, by machine.
struct CompleteOrders {
    std::mutex mu;
    std::map<std::string, int> got;
    void attach(brevtest::FakePeer& p, const std::string& machine) {
        p.on(89, [this, machine](int, BvStream& s) {
            string id;
            s.route(id);
            s.skiprecord();
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            got[machine]++;
        });
    }
    std::map<std::string, int> orders() {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
};

}  // namespace

TEST(ApiJobCompletion, CompleteJobOrdersEachMachineOnceAndASecondCompletionIsRefused) {
    FakeApi api;
    CompleteOrders orders;
    ScheddSetup t;
    // A third execution daemon on the cluster's third machine.
    brevtest::FakePeer exec3(kStranger, t.exec1->port());
    orders.attach(*t.exec1, kExec1);
    orders.attach(*t.exec2, kExec2);
    orders.attach(exec3, kStranger);
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    int submitted = 0;
    int n = submitApiJob(t, 1, api.peer.port(), submitted);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(t.cm->waitFor(7, 1));
    std::string job = jobOf(n), step = job + ".0";
    const std::vector<const char*> three = {kExec1, kExec2, kStranger};
    ASSERT_EQ(1, jobStart(t.port, step, 4700, 3, three));
    for (int code : {2, 4})
        for (const char* m : three) report(m, t.port, step, 4700, code);
    ASSERT_TRUE(t.waitStepState(step, "->Running(new)")) << t.logText();

    // Only the job's API host may complete it, and only with its submission time (or 0).
    EXPECT_EQ(-1, jobTime(kExec1, t.port, 89, job, 0));
    EXPECT_EQ(-1, jobTime(kOwnAddress, t.port, 89, job, submitted + 1));
    EXPECT_EQ(-1, jobTime(kOwnAddress, t.port, 89, "localhost.999", 0));
    EXPECT_EQ(0, t.stepStateChanges(step, "Complete Pending"));

    EXPECT_EQ(0, jobTime(kOwnAddress, t.port, 89, job, 0));
    EXPECT_TRUE(t.waitStepState(step, "Running(cur)->Complete Pending(new)")) << t.logText();
    std::map<std::string, int> once = {{kExec1, 1}, {kExec2, 1}, {kStranger, 1}};
    EXPECT_TRUE(brevtest::waitUntil([&] { return orders.orders() == once; })) << t.logText();
    EXPECT_EQ(-1, jobTime(kOwnAddress, t.port, 89, job, submitted));
    EXPECT_TRUE(t.logHas("CompleteJobCmd: Job " + job + " is in the process of being completed."));
    EXPECT_EQ(once, orders.orders());
}

TEST(ApiJobCompletion, CompleteJobOfRemovedStepsEndsTheJobAndJobCheckWantsTheExactTime) {
    FakeApi api;
    ScheddSetup t;
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    int submitted = 0;
    int n = submitApiJob(t, 2, api.peer.port(), submitted);
    ASSERT_GT(n, 0);
    ASSERT_TRUE(t.cm->waitFor(7, 1));
    std::string job = jobOf(n);

    struct {
        int when;
        int answer;
    } checks[] = {{submitted, 0}, {submitted - 1, -1}, {0, -1}};
    for (auto& c : checks) EXPECT_EQ(c.answer, jobTime(kOwnAddress, t.port, 72, job, c.when)) << c.when;
    EXPECT_EQ(-1, jobTime(kExec1, t.port, 72, job, submitted));
    EXPECT_EQ(-1, jobTime(kOwnAddress, t.port, 72, "localhost.999", submitted));

    // The central manager removes both steps: a job of the API kind waits for its API process.
    for (int i = 0; i < 2; i++) {
        std::string step = job + "." + std::to_string(i);
        int ack = -99;
        ASSERT_TRUE(sendFrom(kCm, t.port, 3, 6, [&](BvStream& s) {
            string id(step), user("nobody");
            return s.route(id) && s.route(user);
        }, [&](BvStream& s) { return s.route(ack) != 0; }));
        ASSERT_TRUE(t.waitStepState(step, "->Removed(new)")) << t.logText();
    }
    // The API process sent no files with its job; a checkpoint file of its first step is
    // what the spool holds of it.
    char ckpt[64];
    snprintf(ckpt, sizeof ckpt, "/job%06d.ckpt.0", n);
    std::ofstream(t.spool + ckpt) << "checkpoint";
    EXPECT_EQ(1, spoolFiles(t.spool, n));
    EXPECT_EQ(0, jobTime(kOwnAddress, t.port, 72, job, submitted));

    EXPECT_EQ(0, jobTime(kOwnAddress, t.port, 89, job, submitted));
    EXPECT_EQ(0, spoolFiles(t.spool, n));
    EXPECT_EQ(-1, jobTime(kOwnAddress, t.port, 72, job, submitted));
    ASSERT_EQ(0, t.schedd().stop());
    EXPECT_EQ(0u, storedSteps(t.spool).count(job + ".0"));
}

TEST(ApiJobCompletion, ClearJobQueueKeyIsTakenFromThisMachineOnlyAndNeverAnswered) {
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG"}});
    ASSERT_TRUE(t.start() && t.started()) << t.logText();
    for (int key : {0, 5}) {
        int ack = -99;
        brev::wire::JobQueueKeyRequest r{key};
        // No answer comes: the wait for one ends at its deadline.
        EXPECT_FALSE(sendFrom(kOwnAddress, t.port, 2, 152, [&](BvStream& s) { return r.encode(s) != 0; },
                              [&](BvStream& s) { return s.route(ack) != 0; }, 2));
        EXPECT_EQ(-99, ack) << key;
    }
    EXPECT_TRUE(t.logHas("Clearing jobqueue_key 5."));
    // From another machine it is refused before it is read.
    brev::wire::JobQueueKeyRequest r{6};
    sendFrom(kExec1, t.port, 2, 152, [&](BvStream& s) { return r.encode(s) != 0; });
    EXPECT_TRUE(t.logHas(std::string("(ClearJobQueueKeyCmd) from ") + kExec1));
    EXPECT_FALSE(t.logHas("Clearing jobqueue_key 6.", 1));
}
