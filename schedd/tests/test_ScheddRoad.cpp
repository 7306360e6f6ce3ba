// The road of a job through the real Brev_schedd: job number, arrival with its files, the
// announcement to the central manager, the start order, the status reports to Completed,
// the starter's requests, the end of the job, and recovery after a kill.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Wait.h"
#include "wire/StepMessages.h"
#include "wire/ManagerMessages.h"

using namespace sqtest;

namespace {

bool exists(const std::string& p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

bool waitGone(const std::string& p, int seconds = 20) {
    return brevtest::waitUntil([&] { return !exists(p); }, std::chrono::seconds(seconds));
}

std::string spoolName(const std::string& spool, int n, const char* suffix) {
    char buf[64];
    snprintf(buf, sizeof buf, "/job%06d%s", n, suffix);
    return spool + buf;
}

}  // namespace

TEST(ScheddRoad, SubmitDispatchRunCompleteAndStarterRequests) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    HierOrders& orders = t.orders;

    // A number the daemon never handed out is refused and leaves nothing in the spool.
    {
        Job* j = makeJob(777);
        int a1, a2;
        EXPECT_TRUE(submit(t.port, j, "#!/bin/sh\n", a1, a2));
        EXPECT_EQ(a1, 0);
        EXPECT_FALSE(exists(spoolName(t.spool, 777, ".jcf")));
        EXPECT_FALSE(exists(spoolName(t.spool, 777, ".ickpt.0")));
        j->rel_ref("test");
    }

    std::string host;
    int n = 0;
    ASSERT_TRUE(getJobid(t.port, host, n));
    EXPECT_EQ(host, "localhost");
    ASSERT_GT(n, 0);
    Job* j = makeJob(n);
    int a1, a2;
    ASSERT_TRUE(submit(t.port, j, "#!/bin/sh\necho hello\n", a1, a2));
    j->rel_ref("test");
    EXPECT_EQ(a1, 1);
    EXPECT_EQ(a2, 1);
    std::string exe = spoolName(t.spool, n, ".ickpt.0"), jcf = spoolName(t.spool, n, ".jcf");
    EXPECT_EQ(brevtest::TestCluster::readFile(exe), "#!/bin/sh\necho hello\n");
    EXPECT_TRUE(exists(jcf));
    struct stat sb;
    ASSERT_EQ(stat(exe.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    ASSERT_TRUE(t.cm->waitFor(7)) << t.logText();

    std::string step = "localhost." + std::to_string(n) + ".0";
    const int dt = 1000;
    EXPECT_EQ(jobStart(t.port, step, dt), 1) << t.logText();
    // One start order, to the first machine, naming both.
    ASSERT_TRUE(orders.waitForStarts(1)) << t.logText();
    usleep(300000);
    ASSERT_EQ(orders.startCount(), 1) << t.logText();
    EXPECT_EQ(orders.starts()[0], step + ": 127.0.0.4 127.0.0.5");
    EXPECT_EQ(t.exec2->count(103), 0);
    // A second start order for the step, now Pending, is refused with a reset.
    int resets = t.cm->count(22);
    EXPECT_EQ(jobStart(t.port, step, dt), -1);
    EXPECT_TRUE(t.cm->waitFor(22, resets + 1));

    // The starters of the step's machines get the step, the executable and the credential;
    // another machine gets nothing.
    string sid(step);
    brev::wire::SendJobStepRequest stepRequest;
    stepRequest.stepId = sid;
    auto askStep = [&](BvStream& s) { return stepRequest.encode(s) != 0; };
    // The starter's side of 88 once the step was found: the job, then its acknowledgement.
    auto takeJob = [](BvStream& s, const std::function<bool(Job*)>& check) {
        s.skiprecord();
        Job* got = Job::createNew();
        got->get_ref("test");
        brev::wire::SendJobStepJob reply;
        reply.sender = BV_SCHEDD;
        reply.job = got;
        bool ok = reply.decode(s) && check(got);
        got->rel_ref("test");
        s.skiprecord();
        s.encode();
        return ok && brev::wire::StepAnswer{1}.encode(s) && s.endofrecord(TRUE);
    };
    brev::wire::StepAnswer found{-1};
    EXPECT_TRUE(sendFrom(kExec1, t.port, 5, 88, askStep, [&](BvStream& s) {
        return found.decode(s) && found.value == 1 && takeJob(s, [&](Job* got) {
                   return got->stepCount() == 1 && got->firstStep()->id() == sid;
               });
    }));
    EXPECT_EQ(found.value, 1);
    found.value = -1;
    sendFrom(kStranger, t.port, 5, 88, askStep, [&](BvStream& s) { return found.decode(s) != 0; });
    EXPECT_EQ(found.value, 0);
    std::string bytes;
    brev::wire::SendExecutableRequest exeRequest;
    exeRequest.stepId = sid;
    auto askExecutable = [&](BvStream& s) { return exeRequest.encode(s) != 0; };
    EXPECT_TRUE(fetchExecutable(kExec2, t.port, sid.c_str(), t.cluster.dir() + "/fetched", bytes));
    EXPECT_EQ(bytes, "#!/bin/sh\necho hello\n");
    EXPECT_FALSE(sendFrom(kStranger, t.port, 5, 59, askExecutable,
                          [&](BvStream& s) {
                              brev::wire::StepAnswer ok;
                              return ok.decode(s) != 0;
                          }, 3));
    string owner;
    EXPECT_TRUE(sendFrom(kExec1, t.port, 5, 81, [&](BvStream& s) { return s.route(sid) != 0; },
                         [&](BvStream& s) {
                             Element* e = nullptr;
                             if (!Element::route_decode(s, e) || !e) return false;
                             e->to_string(owner);
                             disposeElement(e);
                             return true;
                         }));
    EXPECT_EQ(owner, "nobody");
    EXPECT_FALSE(sendFrom(kStranger, t.port, 5, 81, [&](BvStream& s) { return s.route(sid) != 0; },
                          [&](BvStream& s) {
                              Element* e = nullptr;
                              int ok = Element::route_decode(s, e);
                              bool got = ok != 0 && e != nullptr;
                              disposeElement(e);
                              return got;
                          }, 3));

    // Status reports: both machines set up (Starting), the first runs (Running), both end.
    EXPECT_EQ(report(kExec1, t.port, step, dt, 2), 99);
    EXPECT_TRUE(accepted(report(kExec2, t.port, step, dt, 2)));
    EXPECT_TRUE(t.logHas("->Pending(cur)->Starting(new)"));
    EXPECT_EQ(report(kExec1, t.port, step, 1234, 4), -1);  // another dispatch
    EXPECT_EQ(report(kStranger, t.port, step, dt, 4), -1);  // not a machine of the step
    EXPECT_TRUE(accepted(report(kExec1, t.port, step, dt, 4)));
    EXPECT_TRUE(t.logHas("->Running(new)"));
    EXPECT_TRUE(t.cm->waitFor(9));
    EXPECT_TRUE(accepted(report(kExec2, t.port, step, dt, 4)));

    // Accounting from a machine of the step lands in its usage; from another it is refused.
    auto acct = [&](const char* from, long long utime) {
        brev::wire::StepAnswer ack{-99};
        sendFrom(from, t.port, 4, 60,
                 [&](BvStream& s) {
                     Status st(Status::STATE_RUNNING);
                     st.jobUsage.usage.ru_utime_sec = utime;
                     brev::wire::AcctUpdate update;
                     update.stepId = sid;
                     update.status = &st;
                     return update.encode(s) != 0;
                 },
                 [&](BvStream& s) { return ack.decode(s) != 0; });
        return ack.value;
    };
    EXPECT_EQ(acct(kExec1, 77), 1);
    EXPECT_EQ(acct(kStranger, 99), -1);
    long long utime = -1;
    EXPECT_TRUE(sendFrom(kExec1, t.port, 5, 88, askStep, [&](BvStream& s) {
        brev::wire::StepAnswer f;
        return f.decode(s) && f.value == 1 && takeJob(s, [&](Job* got) {
                   Step* st = got->firstStep();
                   int i = st ? st->machineIndex(string(kExec1)) : -1;
                   if (i >= 0 && st->statusAt(i)) utime = st->statusAt(i)->jobUsage.usage.ru_utime_sec;
                   return true;
               });
    }));
    EXPECT_EQ(utime, 77);

    // The central manager may ask for every job: each as an element, then the count.
    int jobsSent = -1, jobElements = 0;
    EXPECT_TRUE(sendFrom(kCm, t.port, 3, 25, nullptr, [&](BvStream& s) {
        brev::wire::JobListAnswer list;
        if (!list.decode(s)) return false;
        jobsSent = list.count;
        for (Element* e : list.jobs) {
            if (dynamic_cast<Job*>(e)) jobElements++;
            disposeElement(e);
        }
        return true;
    }));
    EXPECT_EQ(jobsSent, 1);
    EXPECT_EQ(jobElements, 1);
    brev::wire::EnableQueueAnswer ack{0};
    sendFrom(kCm, t.port, 3, 118, nullptr, [&](BvStream& s) { return ack.decode(s) != 0; });
    EXPECT_EQ(ack.ack, 1);

    EXPECT_TRUE(accepted(report(kExec1, t.port, step, dt, 11)));
    EXPECT_TRUE(accepted(report(kExec2, t.port, step, dt, 11)));
    EXPECT_TRUE(t.logHas("->Completed(new)")) << t.logText();
    EXPECT_TRUE(t.cm->waitFor(10));
    // Started is reported before completed.
    std::vector<int> got = t.cm->received();
    auto at = [&](int x) { return std::find(got.begin(), got.end(), x) - got.begin(); };
    EXPECT_LT(at(9), at(10));
    // The job leaves the queue and the spool; the machines are told to remove its files.
    EXPECT_TRUE(waitGone(exe));
    EXPECT_TRUE(waitGone(jcf));
    EXPECT_TRUE(t.logHas("TERMINATE_JOB: Job localhost." + std::to_string(n) + " is terminating."));
    EXPECT_TRUE(orders.waitFor(17)) << t.logText();
    // Gone from the trees too: a report now finds no step.
    EXPECT_EQ(report(kExec1, t.port, step, dt, 11), -1);
}

TEST(ScheddRoad, RecoveryAfterKill) {
    // The job-queue writes are logged: the kill waits for the last one the test relies on.
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{
        {"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_SECURITY D_JOBQUEUE"}});
    ASSERT_TRUE(t.run()) << t.logText();
    HierOrders& orders = t.orders;
    std::vector<int> numbers;
    for (int i = 0; i < 3; i++) {
        int n = submitJob(t);
        ASSERT_GT(n, 0) << t.logText();
        numbers.push_back(n);
    }
    // One Idle, one Pending, one Running.
    std::string pending = "localhost." + std::to_string(numbers[1]) + ".0";
    std::string running = "localhost." + std::to_string(numbers[2]) + ".0";
    ASSERT_EQ(jobStart(t.port, pending, 2000), 1);
    ASSERT_EQ(jobStart(t.port, running, 3000), 1);
    report(kExec1, t.port, running, 3000, 2);
    report(kExec2, t.port, running, 3000, 2);
    report(kExec1, t.port, running, 3000, 4);
    // A report is answered before the daemon acts on it: the kill comes once the Running
    // state is in the job queue.
    ASSERT_TRUE(t.logHas("void SqDaemon::markStepRunning(ScheddStep*): " + running + " updated in Job Queue"))
        << t.logText();
    // An orphan file of a job that is not in the queue (of a number the queue gave: a file of
    // a number it never gave is kept, as a sign of another queue's jobs).
    std::string orphan = spoolName(t.spool, 50, ".jcf");
    FILE* f = fopen(orphan.c_str(), "w");
    fputs("x", f);
    fclose(f);

    kill(t.schedd().pid(), SIGKILL);
    t.schedd().waitExit(20);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.logHas("3 jobs recovered from the job queue.")) << t.logText();
    ASSERT_TRUE(t.listening());
    EXPECT_TRUE(t.logHas("doScanQueueJob: Step " + pending + " is marked Pending."));
    EXPECT_TRUE(t.logHas("doScanQueueJob: Step " + running + " is marked Running."));
    EXPECT_TRUE(t.logHas("doScanQueueJob: Step localhost." + std::to_string(numbers[0]) + ".0 is marked Idle."));
    // The machines of the dispatched steps are asked for the true state.
    EXPECT_TRUE(orders.waitFor(55)) << t.logText();
    EXPECT_TRUE(waitGone(orphan));
    for (int n : numbers) EXPECT_TRUE(exists(spoolName(t.spool, n, ".ickpt.0")));
    // The recovered Running step still completes.
    EXPECT_EQ(report(kExec1, t.port, running, 3000, 11), 99);
    EXPECT_TRUE(accepted(report(kExec2, t.port, running, 3000, 11)));
    EXPECT_TRUE(t.logHas("->Completed(new)"));
    EXPECT_TRUE(waitGone(spoolName(t.spool, numbers[2], ".ickpt.0")));
    // A step whose start the queue last held as Pending (its Starting and Running states are
    // not waited for on the disk: a crash of the machine can lose them) gets them back from its
    // execution daemons' reports, and completes once.
    EXPECT_TRUE(accepted(report(kExec1, t.port, pending, 2000, 2)));
    EXPECT_TRUE(accepted(report(kExec2, t.port, pending, 2000, 2)));
    EXPECT_TRUE(t.waitStepState(pending, "->Starting(new)")) << t.logText();
    EXPECT_TRUE(accepted(report(kExec1, t.port, pending, 2000, 4)));
    EXPECT_TRUE(t.waitStepState(pending, "->Running(new)")) << t.logText();
    EXPECT_TRUE(accepted(report(kExec1, t.port, pending, 2000, 11)));
    EXPECT_TRUE(accepted(report(kExec2, t.port, pending, 2000, 11)));
    EXPECT_TRUE(t.waitStepState(pending, "->Completed(new)")) << t.logText();
    EXPECT_TRUE(waitGone(spoolName(t.spool, numbers[1], ".ickpt.0")));
}

TEST(ScheddRoad, KillDuringBurstLosesNoAcceptedJob) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    std::mutex mu;
    std::vector<int> accepted;
    std::atomic<bool> stop{false};
    std::vector<std::thread> submitters;
    for (int w = 0; w < 4; w++)
        submitters.emplace_back([&] {
            while (!stop) {
                std::string host;
                int n = 0;
                if (!getJobid(t.port, host, n) || n <= 0) return;
                Job* j = makeJob(n);
                int a1 = 0, a2 = 0;
                bool ok = submit(t.port, j, "#!/bin/sh\n", a1, a2);
                j->rel_ref("test");
                if (!ok) return;
                if (a2 == 1) {
                    std::lock_guard<std::mutex> g(mu);
                    accepted.push_back(n);
                }
            }
        });
    // Kill the daemon while the submissions go on.
    brevtest::waitUntil([&] {
        std::lock_guard<std::mutex> g(mu);
        return accepted.size() >= 10;
    });
    kill(t.schedd().pid(), SIGKILL);
    stop = true;
    for (auto& th : submitters) th.join();
    t.schedd().waitExit(20);
    ASSERT_FALSE(accepted.empty());
    size_t before = t.logText().size();
    ASSERT_TRUE(t.start());
    std::string log;
    EXPECT_TRUE(brevtest::waitUntil([&] {
        log = t.logText();
        return log.find("jobs recovered from the job queue.", before) != std::string::npos;
    }));
    log = log.substr(before);
    for (int n : accepted)
        EXPECT_NE(log.find("doScanQueueJob: Step localhost." + std::to_string(n) + ".0 is marked Idle."),
                  std::string::npos)
            << n;
}

TEST(ScheddRoad, MachineFailureFromTheCentralManagerVacatesTheStep) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    HierOrders& orders = t.orders;
    int n = submitJob(t);
    ASSERT_GT(n, 0) << t.logText();
    std::string step = "localhost." + std::to_string(n) + ".0";
    ASSERT_EQ(jobStart(t.port, step, 500), 1);
    report(kExec1, t.port, step, 500, 2);
    report(kExec2, t.port, step, 500, 2);
    report(kExec1, t.port, step, 500, 4);
    ASSERT_TRUE(t.logHas("->Running(new)"));
    auto failure = [&](const char* from, const char* machine) {
        int answer = -99;
        sendFrom(from, t.port, 3, 2,
                 [&](BvStream& s) {
                     StringElement id{string(step)};
                     ArrayElement list(BV_STRING);
                     list.append(new StringElement(string(machine)));
                     Element* e1 = &id;
                     Element* e2 = &list;
                     return s.route(e1) && s.route(e2);
                 },
                 [&](BvStream& s) { return s.route(answer) != 0; }, 3);
        return answer;
    };
    EXPECT_EQ(failure(kStranger, kExec2), -99);  // not the central manager: nothing runs
    EXPECT_EQ(failure(kCm, kStranger), -2);       // not a machine of the step
    EXPECT_EQ(failure(kCm, kExec2), 1);
    EXPECT_TRUE(t.logHas("->Vacate Pending(new)")) << t.logText();
    EXPECT_TRUE(orders.waitFor(56)) << t.logText();
}

// A start order is sent by the machine queue while the step's first reports already change
// it: dispatched again and again, with the reports on the heels of each order, the daemon
// stays up and the step ends each round Idle.
TEST(ScheddRoad, ReportsWhileTheStartOrderIsSentLeaveTheDaemonUp) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    int n = submitJob(t, 2);
    ASSERT_GT(n, 0) << t.logText();
    std::string step = "localhost." + std::to_string(n) + ".0";
    const int rounds = 40;
    for (int r = 1; r <= rounds; r++) {
        int dt = 5000 + r;
        ASSERT_EQ(1, jobStart(t.port, step, dt)) << t.logText();
        std::thread other([&] { report(kExec2, t.port, step, dt, 2); });
        report(kExec1, t.port, step, dt, 2);
        other.join();
        // Each report is answered before it is acted on: the next one waits for its effect.
        ASSERT_TRUE(t.waitStepState(step, "->Starting(new)", r)) << t.logText();
        report(kExec1, t.port, step, dt, 12);
        ASSERT_TRUE(t.waitStepState(step, "->Reject Pending(new)", r)) << t.logText();
        report(kExec2, t.port, step, dt, 14);
        ASSERT_TRUE(t.waitStepState(step, "->Idle(new)", r)) << t.logText();
        ASSERT_TRUE(t.schedd().running()) << t.logText();
    }
    EXPECT_TRUE(t.orders.waitForStarts(rounds)) << t.logText();
}

// An execution daemon whose connection breaks after it has sent a report and before it has
// read the answer sends the report again on a new connection: the daemon applies it once.
TEST(ScheddRoad, AReportSentAgainAfterABrokenConnectionIsAppliedOnce) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    const int dt = 4100;
    std::string step = runningStep(t, dt);
    ASSERT_FALSE(step.empty()) << t.logText();
    // Completed from the first machine; the sender goes without reading the answer.
    Status done(Status::STATE_COMPLETED);
    sendFrom(kExec1, t.port, 4, 63, [&](BvStream& s) {
        brev::wire::StatusReport r;
        r.stepId = string(step);
        r.dispatchTime = dt;
        r.status = &done;
        return r.encode(s) && s.endofrecord(TRUE);
    }, nullptr);
    int again = report(kExec1, t.port, step, dt, 11);
    EXPECT_TRUE(again == -1 || accepted(again)) << again;
    EXPECT_TRUE(accepted(report(kExec2, t.port, step, dt, 11)));
    ASSERT_TRUE(t.logHas("->Completed(new)")) << t.logText();
    std::string log = t.logText();
    EXPECT_EQ(brevtest::countOf(log, "->Completed(new)"), 1) << log;
    EXPECT_NE(log.find(step + " Status for machine " + kExec1 + " is already terminated"), std::string::npos) << log;
}
