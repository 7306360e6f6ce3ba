// Checkpoint orders (94) and updates (93) through the real Brev_schedd: who may order and whose
// updates are taken.
#include <gtest/gtest.h>

#include <mutex>

#include "SqRoadSupport.h"
#include "SqTestSupport.h"
#include "config/CmdParms.h"
#include "daemon/CkptTransactions.h"
#include "model/Job.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

using namespace sqtest;

namespace {

bool ckptOrder(const char* from, int port, const std::string& step, int type, int cmdType, int replyPort = -1) {
    CkptParms p(cmdType);
    p.stepId() = string(step.c_str());
    p.ckptType = type;
    p.replyPort = replyPort;
    p.adminFlag = 1;  // never taken from the wire
    return sendFrom(from, port, BV_STARTD, 94, [&](BvStream& s) {
        Element* e = &p;
        return s.route(e) != 0;
    });
}

bool ckptUpdate(const char* from, int port, const std::string& step, int event) {
    CkptUpdateData u;
    u.stepId = string(step.c_str());
    u.event = event;
    return sendFrom(from, port, BV_STARTD, 93, [&](BvStream& s) {
        Element* e = &u;
        return s.route(e) != 0;
    });
}

// A step of a running job whose start order did not enable checkpoints: who may order, what
// is refused and that nothing reaches an execution daemon; updates only from the step's machines.
TEST(SqCkptRoad, OrdersAndUpdatesAreTakenOnlyFromTheirSenders) {
    RoadSetup t;
    ASSERT_TRUE(t.run());
    std::string step = runningStep(t, 1700000100);
    ASSERT_FALSE(step.empty()) << t.logText();

    ASSERT_TRUE(ckptOrder(kStranger, t.port, step, CkptParms::CKPT_AND_FLUSH, 3));
    ASSERT_TRUE(t.logHas("refused: not an execution daemon of the step.")) << t.logText();
    ASSERT_TRUE(ckptOrder(kExec1, t.port, "localhost.999.0", CkptParms::CKPT_AND_CONTINUE, 3));
    ASSERT_TRUE(t.logHas("Checkpoint order (CKPT_AND_CONTINUE): Step localhost.999.0 not found.")) << t.logText();
    ASSERT_TRUE(ckptOrder("127.0.0.1", t.port, step, CkptParms::CKPT_AND_CONTINUE, 0));
    ASSERT_TRUE(t.logHas("Checkpoint start error for localhost (port -1): Brev_schedd: Request to checkpoint job step " +
                         step + " is ignored because checkpointing is not enabled for the job step."))
        << t.logText();

    ASSERT_TRUE(ckptUpdate(kStranger, t.port, step, CkptUpdateData::EVENT_COMPLETED));
    ASSERT_TRUE(t.logHas("Checkpoint update from " + std::string(kStranger))) << t.logText();
    ASSERT_TRUE(ckptUpdate(kExec1, t.port, step, CkptUpdateData::EVENT_COMPLETED));
    ASSERT_TRUE(t.waitStepState(step, "->Running(new)"));
    EXPECT_EQ(t.exec1->count(94), 0);
    EXPECT_EQ(t.exec2->count(94), 0);
}

// What the fake execution daemon and the fake requester are sent: the orders' types and
// command types, the updates' events and texts.
struct Received {
    std::mutex mu;
    std::vector<std::pair<int, int>> orders;
    std::vector<std::pair<int, std::string>> updates;
    void orderTo(brevtest::FakePeer& p) {
        p.on(94, [this](int, BvStream& s) {
            CkptParms got;
            if (receiveCkptData(s, &got) != 0) return;
            std::lock_guard<std::mutex> g(mu);
            orders.push_back({got.ckptType, got.cmdType});
        });
    }
    void updateTo(brevtest::FakePeer& p) {
        p.on(93, [this](int, BvStream& s) {
            CkptUpdateData got;
            if (receiveCkptData(s, &got) != 0) return;
            std::lock_guard<std::mutex> g(mu);
            updates.push_back({got.event, std::string(got.message.c_str())});
        });
    }
    std::vector<std::pair<int, int>> ordersSeen() {
        std::lock_guard<std::mutex> g(mu);
        return orders;
    }
    std::vector<std::pair<int, std::string>> updatesSeen() {
        std::lock_guard<std::mutex> g(mu);
        return updates;
    }
};

// Jobs whose step is checkpointed when it is vacated: a batch job, and one driven by an API
// process.
void checkpointableJob(Job* j) {
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
        js->stepVars()->checkpoint = 1;
        js->stepVars()->flags |= StepVars::SV_SNAPWELL;
    }
}
void checkpointableApiJob(Job* j) {
    checkpointableJob(j);
    j->kind = Job::JOB_API;
}

// JobControlSigCmd (220) from this machine's API process; its answer.
int terminate(int port, const std::string& step, int type) {
    int ack = -99, sig = 0, use = 0;
    string sid(step.c_str()), user("alice"), verify("nobody");  // the owner
    sendFrom("127.0.0.1", port, 8, 220,
             [&](BvStream& s) {
                 return s.route(sid) && s.route(user) && s.route(type) && s.route(verify) && s.route(sig) &&
                        s.route(use);
             },
             [&](BvStream& s) { return s.route(ack) != 0; });
    return ack;
}

}  // namespace

// Removing an API job's step while it makes such a checkpoint stops the checkpoint first (an
// abort order to the step's first machine, nothing killed yet); the checkpoint's end, or its
// failure to start, then removes it. A batch job's step is removed at once.
TEST(SqCkptRoad, ARemovalDuringACheckpointAbortsItAndRemovesTheStepWhenItEnds) {
    Received got;
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"BREV_ADMIN", "root"}});  // requests come from root
    got.orderTo(*t.exec1);
    ASSERT_TRUE(t.run());
    struct Case {
        void (*job)(Job*);
        int endEvent;  // -1: removed at once
        int type = CkptParms::CKPT_AND_CONTINUE;
    } cases[] = {
        {checkpointableApiJob, CkptUpdateData::EVENT_COMPLETED},
        {checkpointableApiJob, CkptUpdateData::EVENT_START_FAILED},
        {checkpointableJob, -1},
        // A successful checkpoint-and-hold does not keep the step from its removal.
        {checkpointableApiJob, CkptUpdateData::EVENT_COMPLETED, CkptParms::CKPT_AND_HOLD},
    };
    int dt = 1700000200;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.endEvent) + " " + std::to_string(k.type));
        std::string step = runningStep(t, ++dt, StepVars::NOTIFY_NEVER, k.job);
        ASSERT_FALSE(step.empty()) << t.logText();
        int sent = t.exec1->count(94), kills = t.orders.count(53);
        ASSERT_TRUE(ckptOrder("127.0.0.1", t.port, step, k.type, 0));
        ASSERT_TRUE(t.exec1->waitFor(94, sent + 1)) << t.logText();
        EXPECT_EQ(terminate(t.port, step, 0), 1);
        if (k.endEvent < 0) {
            ASSERT_TRUE(t.orders.waitFor(53, kills + 1)) << t.logText();
            EXPECT_EQ(t.exec1->count(94), sent + 1);
            continue;
        }
        ASSERT_TRUE(t.exec1->waitFor(94, sent + 2)) << t.logText();
        EXPECT_TRUE(t.logHas(step + " Queuing checkpoint abort order to Startd on machine " + kExec1)) << t.logText();
        std::vector<std::pair<int, int>> orders = got.ordersSeen();
        ASSERT_EQ(orders.size(), (size_t)sent + 2);
        EXPECT_EQ(orders.back(), std::make_pair((int)CkptParms::CKPT_ABORT, 2));
        EXPECT_EQ(t.orders.count(53), kills);
        EXPECT_EQ(t.stepStateChanges(step, "->Remove Pending(new)"), 0);

        // The checkpoint has stopped: the step is removed now.
        ASSERT_TRUE(ckptUpdate(kExec1, t.port, step, k.endEvent));
        ASSERT_TRUE(t.orders.waitFor(53, kills + 1)) << t.logText();
        EXPECT_TRUE(t.waitStepState(step, "->Remove Pending(new)")) << t.logText();
    }
}

// A step rejected while a requester waits for its checkpoint: the requester hears once that the
// step ended before the checkpoint's outcome was known.
TEST(SqCkptRoad, ARejectedStepAnswersTheWaitingCheckpointRequesterOnce) {
    Received got;
    brevtest::FakePeer requester("127.0.0.1");
    got.updateTo(requester);
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"BREV_ADMIN", "root"}});
    ASSERT_TRUE(t.run());
    const int dt = 1700000300;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_NEVER, checkpointableJob);
    ASSERT_FALSE(step.empty()) << t.logText();
    ASSERT_TRUE(ckptOrder("127.0.0.1", t.port, step, CkptParms::CKPT_AND_CONTINUE, 0, requester.port()));
    ASSERT_TRUE(t.exec1->waitFor(94)) << t.logText();

    int vacates = t.orders.count(56);
    report(kExec1, t.port, step, dt, 12, {"no room"});
    ASSERT_TRUE(t.orders.waitFor(56, vacates + 1)) << t.logText();
    report(kExec2, t.port, step, dt, 14);
    ASSERT_TRUE(t.waitStepState(step, "Reject Pending(cur)->Idle(new)")) << t.logText();
    ASSERT_TRUE(requester.waitFor(93)) << t.logText();
    std::vector<std::pair<int, std::string>> updates = got.updatesSeen();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, CkptUpdateData::EVENT_START_FAILED);
    EXPECT_EQ(updates[0].second,
              "Brev_schedd: Step " + step + " terminated before checkpoint status could be determined.\n");

    // Started and rejected again: nobody waits any more, nothing more is sent.
    const int dt2 = dt + 1;
    ASSERT_EQ(1, jobStart(t.port, step, dt2, StepVars::NOTIFY_NEVER, {kExec1, kExec2}, checkpointableJob))
        << t.logText();
    vacates = t.orders.count(56);
    report(kExec1, t.port, step, dt2, 12);
    ASSERT_TRUE(t.orders.waitFor(56, vacates + 1)) << t.logText();
    report(kExec2, t.port, step, dt2, 14);
    ASSERT_TRUE(t.waitStepState(step, "Reject Pending(cur)->Idle(new)", 2)) << t.logText();
    EXPECT_EQ(requester.count(93), 1);
}
