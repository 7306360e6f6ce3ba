// Ending a running step through the real Brev_schedd with fake execution daemons: the
// central manager's removal sends the kill order to the step's machines, the step ends
// Removed when they report it removed, the central manager is told, the owner is mailed
// and the step's history record is written and reads back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "schedd/SqHold.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/HistoryRecords.h"
#include "tests/support/Wait.h"

using namespace sqtest;

namespace {
// The holds the fake central manager was asked for: hold kind and step.
struct Holds {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> got;
    void attach(brevtest::FakePeer& cm) {
        ContextFactory::add_context_allocator(BV_TYPE_HOLDPARMS, &BvHoldParms::allocate);
        cm.on(40, [this](int, BvStream& s) {
            Element* e = nullptr;
            Element::route_decode(s, e);
            if (auto* p = dynamic_cast<BvHoldParms*>(e)) {
                std::lock_guard<std::mutex> g(mu);
                if (p->command == 58 && p->cmdType == 2) got.push_back({p->holdType, p->firstStep().str()});
            }
            disposeElement(e);
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
};

std::vector<std::string> historySteps(const std::string& path) {
    std::vector<std::string> ids;
    brevtest::forEachHistoryJob(path, [&](Job* j) {
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) ids.push_back(js->id().str());
    });
    return ids;
}
}  // namespace

TEST(ScheddJobControlRoad, RemoveOfARunningStepKillsItMailsTheOwnerAndRecordsItsHistory) {
    brevtest::TestCluster scratch;
    CapturedMail mail(scratch.dir());
    RoadSetup t({{"MAIL", mail.program}, {"ACCT", "true"}});
    ASSERT_TRUE(t.run()) << t.logText();
    HierOrders& cmds = t.orders;
    const int dt = 2000;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_ALWAYS);
    ASSERT_FALSE(step.empty()) << t.logText();

    // The central manager removes the step: the kill order goes down the tree.
    int ack = -99;
    string sid(step), user("alice");
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    EXPECT_EQ(1, ack);
    ASSERT_TRUE(cmds.waitFor(53)) << t.logText();
    EXPECT_TRUE(t.logHas("->Remove Pending(new)")) << t.logText();
    // A second removal while the first is under way changes nothing.
    ack = -99;
    sendFrom(kCm, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
             [&](BvStream& s) { return s.route(ack) != 0; });
    EXPECT_EQ(1, ack);
    EXPECT_TRUE(t.logHas("Cannot remove step " + step + ", remove already in progress."));

    // Both machines report the step removed: it ends Removed.
    for (const char* m : {kExec1, kExec2}) {
        int a = report(m, t.port, step, dt, 13);
        EXPECT_TRUE(accepted(a)) << a;
    }
    EXPECT_TRUE(t.cm->waitFor(8)) << t.logText();
    mail.waitFor("canceled by");
    std::string text = mail.text();
    EXPECT_NE(std::string::npos, text.find("ARGS -oi -- nobody@localhost")) << text << t.logText();
    // The refused second removal did not add its name again.
    EXPECT_NE(std::string::npos, text.find("The job step was canceled by alice at: ")) << text;
    EXPECT_NE(std::string::npos, text.find("Exited at: ")) << text;

    std::vector<std::string> hist = historySteps(t.spool + "/history");
    ASSERT_EQ(1u, hist.size()) << t.logText();
    EXPECT_EQ(step, hist[0]);
}

TEST(ScheddJobControlRoad, MalformedAndUnknownRemovals) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    struct Case {
        const char* from;
        std::string id;
        int ack;
    } cases[] = {{kCm, "", -1}, {kCm, "localhost.999.0", 1}};
    for (const Case& c : cases) {
        int ack = -99;
        string sid(c.id), user("bob");
        sendFrom(c.from, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
                 [&](BvStream& s) { return s.route(ack) != 0; });
        EXPECT_EQ(c.ack, ack) << c.id;
    }
    // The unknown step is reported gone to the central manager.
    EXPECT_TRUE(t.cm->waitFor(8)) << t.logText();
    // Only the central manager may remove.
    int ack = -99;
    string sid("localhost.999.0"), user("bob");
    sendFrom(kStranger, t.port, 3, 6, [&](BvStream& s) { return s.route(sid) && s.route(user); },
             [&](BvStream& s) { return s.route(ack) != 0; }, 3);
    EXPECT_NE(1, ack);
}

TEST(ScheddJobControlRoad, VacateAndRejectTakeTheStepBackToIdle) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    HierOrders& cmds = t.orders;
    const int dt = 3000;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_ALWAYS);
    ASSERT_FALSE(step.empty()) << t.logText();

    // The central manager vacates the running step (JobTerminate, type 1): vacate orders go
    // out, and when both machines report it vacated the step is Idle again, reported Vacated.
    int ack = -99, type = 1;
    string sid(step), user("operator");
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 133,
                         [&](BvStream& s) { return s.route(sid) && s.route(user) && s.route(type); },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    EXPECT_EQ(1, ack);
    ASSERT_TRUE(cmds.waitFor(56)) << t.logText();
    EXPECT_TRUE(t.logHas("->Vacate Pending(new)")) << t.logText();
    for (const char* m : {kExec1, kExec2}) {
        int a = report(m, t.port, step, dt, 14);
        EXPECT_TRUE(accepted(a)) << a;
    }
    EXPECT_TRUE(t.logHas("Vacate Pending(cur)->Idle(new)")) << t.logText();
    EXPECT_TRUE(t.cm->waitFor(12)) << t.logText();
    EXPECT_TRUE(cmds.waitFor(17)) << t.logText();

    // Started again, then refused by the first machine: the other one is vacated and the
    // step goes back to Idle, reported Rejected with the rejecting machine.
    const int dt2 = 3100;
    ASSERT_EQ(1, jobStart(t.port, step, dt2, StepVars::NOTIFY_ALWAYS)) << t.logText();
    report(kExec1, t.port, step, dt2, 2);
    report(kExec2, t.port, step, dt2, 4);
    int vacates = cmds.count(56);
    report(kExec1, t.port, step, dt2, 12);
    EXPECT_TRUE(t.logHas("->Reject Pending(new)")) << t.logText();
    ASSERT_TRUE(cmds.waitFor(56, vacates + 1)) << t.logText();
    int a = report(kExec2, t.port, step, dt2, 14);
    EXPECT_TRUE(accepted(a)) << a;
    EXPECT_TRUE(t.logHas("Reject Pending(cur)->Idle(new)")) << t.logText();
    EXPECT_TRUE(t.cm->waitFor(11)) << t.logText();
}

namespace {
// One dispatch that the first machine refuses: the second is vacated and reports it.
void rejectOnce(ScheddSetup& t, HierOrders& o, const std::string& step, int dt) {
    ASSERT_EQ(1, jobStart(t.port, step, dt, StepVars::NOTIFY_ALWAYS)) << t.logText();
    report(kExec1, t.port, step, dt, 2);
    report(kExec2, t.port, step, dt, 2);
    int vacates = o.count(56);
    report(kExec1, t.port, step, dt, 12, {"no room", "no class"});
    ASSERT_TRUE(o.waitFor(56, vacates + 1)) << t.logText();
    report(kExec2, t.port, step, dt, 14);
}
}  // namespace

// After the configured number of rejects a step is held (the hold goes to the central
// manager, the owner is mailed, the count starts again and the step is Idle, reported
// Rejected) or cancelled (mailed, reported Removed, never Idle again).
TEST(ScheddJobControlRoad, RejectLimitHoldsOrCancelsTheStep) {
    struct Case {
        const char* max;
        const char* action;
        const char* hold;
        int rejects;        // rejects until the limit acts
        int holdKind;       // -1: cancelled
        const char* mailed;
    } cases[] = {
        {"2", "HOLD", "SYSTEM", 2, 1, "has been put on system hold because it has been rejected 2 time(s)."},
        {"0", "hold", "bogus", 1, 0, "has been put on user hold because it has been rejected 1 time(s)."},
        {"1", "CANCEL", "USER", 1, -1, "has been canceled because it has been rejected 1 time(s)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.max) + " " + c.action);
        brevtest::TestCluster scratch;
        CapturedMail mail(scratch.dir());
        Holds holds;
        RoadSetup t({{"MAIL", mail.program},
                     {"MAX_STEP_REJECTS", c.max},
                     {"REJECT_LIMIT_ACTION", c.action},
                     {"REJECT_LIMIT_HOLD", c.hold}});
        holds.attach(*t.cm);
        ASSERT_TRUE(t.run()) << t.logText();
        HierOrders& orders = t.orders;
        int n = submitJob(t, 1, StepVars::NOTIFY_ALWAYS);
        ASSERT_GT(n, 0) << t.logText();
        std::string step = "localhost." + std::to_string(n) + ".0";
        for (int r = 1; r < c.rejects; r++) {
            rejectOnce(t, orders, step, 100 * r);
            ASSERT_TRUE(t.waitStepState(step, "Reject Pending(cur)->Idle(new)", r)) << t.logText();
        }
        EXPECT_EQ(0u, holds.count());
        rejectOnce(t, orders, step, 100 * c.rejects);
        EXPECT_TRUE(t.logHas("REJECT_STEP: Step " + step + " reject_count=" + std::to_string(c.rejects) +
                             " rejected for this reason: \tno room\tno class"))
            << t.logText();
        ASSERT_TRUE(mail.waitFor(c.mailed)) << mail.text() << t.logText();
        if (c.holdKind < 0) {
            EXPECT_TRUE(t.logHas("REJECT_STEP: Step " + step + " canceled because it has been rejected 1 times."));
            EXPECT_TRUE(t.waitStepState(step, "->Removed(new)")) << t.logText();
            EXPECT_TRUE(t.cm->waitFor(8)) << t.logText();
            EXPECT_EQ(0, t.cm->count(11));
            EXPECT_EQ(0, t.stepStateChanges(step, "->Idle(new)"));
            EXPECT_EQ(0u, holds.count());
            continue;
        }
        EXPECT_TRUE(t.logHas("REJECT_STEP: Step " + step + " put on hold because it has been rejected " +
                             std::to_string(c.rejects) + " times."));
        EXPECT_TRUE(t.waitStepState(step, "Reject Pending(cur)->Idle(new)", c.rejects)) << t.logText();
        EXPECT_TRUE(t.cm->waitFor(11, c.rejects)) << t.logText();
        brevtest::waitUntil([&] { return holds.count() >= 1; });
        ASSERT_EQ(1u, holds.count()) << t.logText();
        EXPECT_EQ(c.holdKind, holds.got[0].first);
        EXPECT_EQ(step, holds.got[0].second);
        if (std::string(c.hold) == "bogus") {
            EXPECT_TRUE(t.logHas("REJECT_LIMIT_HOLD \"bogus\""));
        }
        // The count started again: with a limit above 1 the next reject only requeues.
        if (c.rejects > 1) {
            rejectOnce(t, orders, step, 1000);
            EXPECT_TRUE(t.waitStepState(step, "Reject Pending(cur)->Idle(new)", c.rejects + 1)) << t.logText();
            EXPECT_EQ(1u, holds.count());
        }
    }
}

// A step whose history record was written and that was sent back to the queue is recorded
// again when it ends again.
TEST(ScheddJobControlRoad, AStepThatEndsAgainGetsASecondHistoryRecord) {
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"ACCT", "true"}});
    ASSERT_TRUE(t.run()) << t.logText();
    // Two steps: the second stays Idle, so the job outlives the first step's end.
    int n = submitJob(t, 2);
    ASSERT_GT(n, 0) << t.logText();
    std::string step = "localhost." + std::to_string(n) + ".0";
    auto runToCompletion = [&](int dt, int times) {
        ASSERT_EQ(1, jobStart(t.port, step, dt)) << t.logText();
        for (int code : {2, 4, 11})
            for (const char* m : {kExec1, kExec2}) report(m, t.port, step, dt, code);
        ASSERT_TRUE(t.waitStepState(step, "->Completed(new)", times)) << t.logText();
    };
    runToCompletion(500, 1);
    EXPECT_EQ(std::vector<std::string>{step}, historySteps(t.spool + "/history"));

    // The central manager sends the ended step back to the queue (JobTerminate, vacate).
    int ack = -99, type = 1;
    string sid(step), user("operator");
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 133,
                         [&](BvStream& s) { return s.route(sid) && s.route(user) && s.route(type); },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    ASSERT_TRUE(t.waitStepState(step, "->Idle(new)")) << t.logText();
    runToCompletion(600, 2);
    std::vector<std::string> hist;
    brevtest::waitUntil([&] { return (hist = historySteps(t.spool + "/history")).size() >= 2; });
    EXPECT_EQ((std::vector<std::string>{step, step}), hist) << t.logText();
}
