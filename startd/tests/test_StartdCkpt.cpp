// Checkpoints through the real Brev_startd: orders of the step's scheduler daemon passed to
// the (fake) starter, the starter's request and start, the refusals that go back to the
// scheduler daemon, the flush order during a checkpoint, the relayed end, the hard time limit;
// and the rules of the interval and of an order's limits.
#include <climits>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "StartdRig.h"
#include "config/CkptOrders.h"
#include "config/CmdParms.h"
#include "startd/steps/StartdCkpt.h"
#include "tests/support/TempDir.h"

using namespace startdrig;

namespace {

// A daemon whose starter has the checkpoint program beside it, and the updates its scheduler
// daemon gets.
struct CkptRig {
    CkptBin bin;
    Rig r;
    Updates up;
    explicit CkptRig(std::map<std::string, std::string> keys = {}) : r(withStarter(keys, bin.starter)) {
        up.listen(r.schedd);
    }
    static std::map<std::string, std::string> withStarter(std::map<std::string, std::string> keys,
                                                          const std::string& starter) {
        keys["STARTER"] = starter;
        return keys;
    }
};

StepEdit checkpointable(long long hard = -1) {
    return [hard](Step* s) {
        s->stepVars()->checkpoint = 1;
        s->stepVars()->ckptTimeLimit.hard = hard;
    };
}

int ckptOrder(int port, const std::string& id, int type, int cmdType = 0, const char* source = "127.0.0.6") {
    CkptParms p;
    p.stepId() = string(id.c_str());
    p.ckptType = type;
    p.cmdType = cmdType;
    return request(
        port, source, 94,
        [&](BvStream& s) {
            Element* e = &p;
            return s.route(e) != 0;
        },
        nullptr);
}

bool startStep(Rig& r, long long hard = -1) {
    size_t before = r.schedd.codes().size();
    return jobStart(r.port, kDispatch, 0, checkpointable(hard)) == 1 && waitUntil([&] {
               auto c = r.schedd.codes();
               return c.size() > before && c.back() == Status::STATE_RUNNING;
           });
}

// An order of the step's scheduler daemon reaches the starter, whose request gets 1; its start
// goes to the scheduler daemon with the wall clock used. A second order meanwhile is refused
// with message 12; an order from another machine never reaches the starter.
TEST(StartdCkpt, OrderReachesTheStarterAndItsStartTheScheduler) {
    CkptRig rig;
    Rig& r = rig.r;
    Updates& up = rig.up;
    ASSERT_TRUE(r.start());
    r.flag("ckpt_run");
    ASSERT_TRUE(startStep(r)) << r.log();
    EXPECT_EQ(r.log().find("swr.rte"), std::string::npos);
    ASSERT_EQ(ckptOrder(r.port, kStep, CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(r.noted("ckptorder.1")) << r.log();
    ASSERT_TRUE(r.noted("ckptanswer.1")) << r.log();
    Update started;
    ASSERT_TRUE(up.waitFor(CkptUpdateData::EVENT_STARTED, &started)) << r.log();
    EXPECT_EQ(started.stepId, kStep);
    EXPECT_GE(started.wallClockUsed, 0);

    ASSERT_EQ(ckptOrder(r.port, kStep, CkptParms::CKPT_AND_CONTINUE), 1);
    Update refused;
    ASSERT_TRUE(up.waitFor(CkptUpdateData::EVENT_START_FAILED, &refused)) << r.log();
    EXPECT_NE(refused.message.find("a checkpoint is pending or already in progress."),
              std::string::npos);

    ASSERT_EQ(ckptOrder(r.port, kStep, CkptParms::CKPT_ABORT, 0, "127.0.0.2"), 1);
    ASSERT_TRUE(r.logged("refused: not the step's scheduler daemon")) << r.log();
    EXPECT_FALSE(exists(r.tc.dir() + "/ckptorder.6"));
}

// Refusals: an unknown step is not running ("<unknown>"); a daemon's flush order during a
// checkpoint vacates the step with SIGTSTP; a marked end goes to the starter with -1, not to
// the scheduler daemon.
TEST(StartdCkpt, RefusalsFlushAndRelayedEnd) {
    CkptRig rig;
    Rig& r = rig.r;
    Updates& up = rig.up;
    ASSERT_TRUE(r.start());
    ASSERT_EQ(ckptOrder(r.port, "schedd1.9.0", CkptParms::CKPT_AND_CONTINUE), 1);
    Update refused;
    ASSERT_TRUE(up.waitFor(CkptUpdateData::EVENT_START_FAILED, &refused)) << r.log();
    EXPECT_NE(refused.message.find("is not running, current state = <unknown>."),
              std::string::npos);

    ASSERT_TRUE(startStep(r)) << r.log();
    ASSERT_EQ(ckptOrder(r.port, kStep, CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(r.noted("ckptorder.1")) << r.log();
    CkptUpdateData u;
    u.stepId = string(kStep);
    u.event = CkptUpdateData::EVENT_COMPLETED;
    u.returnCode = CkptUpdateData::RELAY_TO_STARTER;
    ASSERT_TRUE(brevtest::sendUnix(r.comm + "/startd_sun", 93, [&](BvStream& s) {
        Element* e = &u;
        return s.route(e) != 0;
    }, nullptr));
    ASSERT_TRUE(r.noted("ckptupdate.3.-1")) << r.log();
    EXPECT_EQ(up.count(CkptUpdateData::EVENT_COMPLETED), 0);

    ASSERT_EQ(ckptOrder(r.port, kStep, CkptParms::CKPT_AND_FLUSH, 3), 1);
    ASSERT_TRUE(r.noted("got.20")) << r.log();
}

// A hard checkpoint limit of 2 s on a checkpoint that does not end: the starter is told (78,
// kind 4).
TEST(StartdCkpt, HardLimitOfARunningCheckpointReachesTheStarter) {
    CkptRig rig;
    Rig& r = rig.r;
    ASSERT_TRUE(r.start());
    r.flag("ckpt_run");
    ASSERT_TRUE(startStep(r, 2)) << r.log();
    ASSERT_EQ(ckptOrder(r.port, kStep, CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(r.logged("Timer for hard checkpoint time limit started, hard limit = 2.")) << r.log();
    ASSERT_TRUE(waitUntil([&] { return exists(r.tc.dir() + "/limit.4.0"); }, std::chrono::seconds(20))) << r.log();
    EXPECT_NE(brevtest::TestCluster::readFile(r.tc.dir() + "/limit.4.0").find(" 19 2 "), std::string::npos);
}

// A step that checkpoints at intervals is ordered to checkpoint when its interval expires; with
// a verification key configured an order without its seal is refused and a sealed one taken.
TEST(StartdCkpt, IntervalExpiryOrdersTheStarterAndOrdersMustBeSealed) {
    brevtest::TempDir keys("ckptkey");
    std::string key = keys.path() + "/verification.key";
    {
        std::ofstream(key) << "a key of the test";
        ::chmod(key.c_str(), 0600);
    }
    CkptRig rig({{"MIN_CKPT_INTERVAL", "1"}, {"MAX_CKPT_INTERVAL", "1"}, {"VERIFICATION_KEY_FILE", key}});
    Rig& r = rig.r;
    ASSERT_TRUE(r.start());
    size_t before = r.schedd.codes().size();
    ASSERT_EQ(jobStart(r.port, kDispatch, 0, [](Step* s) { s->stepVars()->checkpoint = StepVars::CKPT_INTERVAL; }), 1);
    ASSERT_TRUE(waitUntil([&] { return r.schedd.codes().size() > before; })) << r.log();
    ASSERT_TRUE(r.logged("added to ckpt interval queue, interval = 1.")) << r.log();
    ASSERT_TRUE(r.noted("ckptorder.1")) << r.log();
    ASSERT_TRUE(r.logged("Checkpoint interval occured for step " + std::string(kStep))) << r.log();

    // The interval's checkpoint never ends: a new order finds the step checkpointing, unless
    // it is refused first for its missing seal.
    ASSERT_EQ(ckptOrder(r.port, kStep, CkptParms::CKPT_AND_FLUSH, 3), 1);
    ASSERT_TRUE(r.logged("its seal does not match")) << r.log();
    EXPECT_FALSE(exists(r.tc.dir() + "/got.20"));
    CkptParms p;
    p.stepId() = string(kStep);
    p.ckptType = CkptParms::CKPT_AND_FLUSH;
    p.cmdType = 3;
    sealCkptParms(&p);
    ASSERT_EQ(p.words.count(), 8);
    ASSERT_TRUE(request(r.port, "127.0.0.6", 94, [&](BvStream& s) {
        Element* e = &p;
        return s.route(e) != 0;
    }, nullptr));
    ASSERT_TRUE(r.noted("got.20")) << r.log();
}

// Without the checkpoint starter program a checkpointable step is still refused (30).
TEST(StartdCkpt, CheckpointableStepNeedsTheCheckpointProgram) {
    Rig r;
    ASSERT_TRUE(r.start());
    EXPECT_EQ(jobStart(r.port, kDispatch, 0, checkpointable()), 1);
    ASSERT_TRUE(r.logged("the fileset swr.rte must be installed")) << r.log();
}

// ---- rules -------------------------------------------------------------------------------------

TEST(CkptRules, IntervalsDoubleFromTheMinimumUpToTheMaximum) {
    struct Case {
        int min, max;
        std::vector<int> want;
    };
    const Case cases[] = {
        {600, 3600, {600, 1200, 2400, 3600, 3600}},
        {600, 300, {300, 300}},
    };
    for (const Case& c : cases) {
        int cur = 0;
        std::vector<int> got;
        for (size_t i = 0; i < c.want.size(); ++i) got.push_back(cur = startd::nextCkptInterval(cur, c.min, c.max));
        EXPECT_EQ(got, c.want) << c.min << " " << c.max;
    }
}

TEST(CkptRules, TimeStampsOverflowToNeverAndAResumeKeepsTheRemainder) {
    EXPECT_EQ(startd::ckptTimestamp(1000, 600), 1600);
    EXPECT_EQ(startd::ckptTimestamp(1000, -1), INT_MAX);
    EXPECT_EQ(startd::ckptTimestamp(INT_MAX - 10, 600), INT_MAX);
    // Suspended 100 s before the expiry, resumed an hour later: due 100 s after the resume.
    long suspendAt = 5000, expiry = suspendAt + 100;
    int left = (int)(expiry - suspendAt);
    EXPECT_EQ(startd::resumedCkptTime(suspendAt + 3600, left), suspendAt + 3600 + 100);
    // An interval that ran out meanwhile is due at once, not never.
    EXPECT_EQ(startd::resumedCkptTime(9000, -50), 9000);
}

TEST(CkptRules, OrderLimitsFollowTheRequesterAndTheClass) {
    struct Case {
        long long hard;
        bool admin;
        long long want;
    };
    // The class's hard limit is 100; the step's own is 50.
    const Case cases[] = {
        {0, false, 50},  {-1, false, 50}, {100, false, 100}, {101, false, 50}, {30, false, 30},
        {0, true, 50},   {500, true, 500}, {-1, true, -1},
    };
    for (const Case& c : cases) {
        BvLimit lim(BV_LIMIT_CKPT_TIME, 50, 40);
        startd::applyOrderLimit(lim, c.hard, -1, c.admin, 100, 80);
        EXPECT_EQ(lim.hard, c.want) << c.hard << (c.admin ? " admin" : "");
        EXPECT_EQ(lim.soft, c.admin ? -1 : 40);
    }
}

}  // namespace
