// Checkpoints of a serial step in the real Brev_starter: the order from the fake execution
// daemon, the request it answers, the checkpoint starter program (the platform stand-in) run
// as the owner, and what its end reports and records.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "StarterHarness.h"
#include "config/CmdParms.h"
#include "daemon/StatusFile.h"
#include "model/BvLimit.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

using namespace starter_test;

namespace {

const char* kUser = "bvstarter_t1";

class Checkpoint : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testUser(kUser, uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
        iwd = run.dir + "/iwd";
        ckpt = run.dir + "/ckpt/job";
        std::filesystem::create_directories(ckpt);
        for (const std::string& d : {iwd, run.dir + "/ckpt", ckpt}) {
            std::filesystem::create_directories(d);
            ::chown(d.c_str(), uid, gid);
        }
        run.owner = kUser;
    }
    // Starts a checkpointable step whose task records its environment and waits; `control`
    // is what the stand-in is told to do.
    void start(const std::string& control = "", int setting = 1) {
        if (!control.empty()) StarterRun::writeFile(ckpt + "/bvckptstarter.ctl", control + "\n");
        std::string prog = iwd + "/prog";
        StarterRun::writeFile(prog, "#!/bin/sh\nenv > " + iwd + "/task.env\nexec sleep 60\n", 0755);
        ::chown(prog.c_str(), uid, gid);
        run.executable = "#!/bin/sh\nenv > " + iwd + "/task.env\nexec sleep 60\n";
        run.jobFactory = [this, setting] {
            Job* j = run.makeJob(iwd, "prog", "");
            StepVars* sv = j->firstStep()->stepVars();
            sv->checkpoint = setting;
            sv->ckptDir = run.dir + "/ckpt";
            sv->ckptFile = "job";
            return j;
        };
        run.prepare();
        run.launch(run.stepArgs());
        ASSERT_TRUE(run.waitForState(4)) << run.logText();
    }
    int order(int type) { return run.sendCkptOrder(type); }
    int limit(int kind, BvLimit lim) {
        return run.sendToStarter(78,
                                 [kind, lim](void* sp) mutable {
                                     BvStream& s = *static_cast<BvStream*>(sp);
                                     return s.route(kind) && s.route(static_cast<Element&>(lim));
                                 },
                                 nullptr);
    }
    CkptReport endReport() {
        EXPECT_TRUE(run.waitForCkptEvent(CkptUpdateData::EVENT_COMPLETED)) << run.logText();
        for (auto& c : run.ckptUpdates())
            if (c.event == CkptUpdateData::EVENT_COMPLETED) return c;
        return {};
    }
    // The status file's record `code` once it holds `want`, or what it holds at the deadline:
    // the starter records a checkpoint's end after it has reported it.
    int record(int code, int want) {
        int v = -99;
        brevtest::waitUntil([&] {
            StatusFile sf(run.execute.c_str(), string("node1.1.0"));
            v = -99;
            sf.restore(code, &v);
            return v == want;
        });
        return v;
    }
    // The task's environment, once it has written it.
    std::string taskEnv() {
        std::string path = iwd + "/task.env", text;
        brevtest::waitUntil([&] { return (text = StarterRun::readFile(path)).find("\nPWD=") != std::string::npos; });
        return text;
    }
    void finish() {
        EXPECT_EQ(run.sendToStarter(89, nullptr, nullptr), 1);
        EXPECT_EQ(run.wait(), 0);
    }
    StarterRun run;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string iwd, ckpt;
};

std::vector<int> events(StarterRun& r) {
    std::vector<int> out;
    for (auto& c : r.ckptUpdates()) out.push_back(c.event);
    return out;
}

// The road of one checkpoint: the request the daemon answers, the program run as the owner
// with its six arguments (ckpt_0 the newest: the new one is ckpt_1), its start, its end, and the
// records of the status file. A second order meanwhile is refused and the first ends unharmed.
TEST_F(Checkpoint, OrderRunsTheCheckpointStarterAsTheOwnerAndReportsItsEnd) {
    StarterRun::writeFile(ckpt + "/ckpt_0", "old");
    start("slow 2");
    EXPECT_NE(taskEnv().find("\nCHECKPOINT=yes\n"), std::string::npos);
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(run.waitForCkptEvent(CkptUpdateData::EVENT_STARTED)) << run.logText();
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    CkptReport end = endReport();
    EXPECT_EQ(end.returnCode, 0) << end.message;
    EXPECT_EQ(events(run), (std::vector<int>{0, 1, 3})) << run.logText();
    auto ups = run.ckptUpdates();
    EXPECT_EQ(ups[1].startTime, ups[0].startTime);  // the start is the request's time
    EXPECT_EQ(end.startTime, ups[0].startTime);
    EXPECT_GE(end.endTime, end.startTime);
    EXPECT_NE(run.logText().find("a checkpoint is pending or already in progress."), std::string::npos);

    std::string file = StarterRun::readFile(ckpt + "/ckpt_1");
    ASSERT_GE(file.size(), 16u);
    EXPECT_EQ(file.compare(0, 8, "BVCKPT01"), 0);
    std::string p = ckpt;
    EXPECT_NE(file.find("argv bvckptstarter " + p + "/ckpt_1 " + p + "/ckpt_err " + p + "/ckpt_0 continue -1\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("uid " + std::to_string(uid) + " euid " + std::to_string(uid)), std::string::npos) << file;

    EXPECT_EQ(record(StatusFile::CKPT_IN_PROGRESS, 0), 0);
    EXPECT_EQ(record(StatusFile::CKPT_START_TIME, end.startTime), end.startTime);
    EXPECT_EQ(record(StatusFile::CKPT_END_TIME, end.endTime), end.endTime);
    EXPECT_EQ(record(StatusFile::CKPT_RETURN_CODE, 0), 0);
    // The next checkpoint takes the other file.
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return events(run).size() == 6; })) << run.logText();
    EXPECT_NE(StarterRun::readFile(ckpt + "/ckpt_0").find("/ckpt_0 " + p + "/ckpt_err " + p + "/ckpt_1 continue"),
              std::string::npos);
    finish();
}

// The administrator steps the clock back after a checkpoint: the next two still take turns, and
// each goes into the file that is not the newest, which the times alone would not tell.
TEST_F(Checkpoint, CheckpointsTakeTurnsAfterTheClockIsSteppedBack) {
    start();
    std::string p = ckpt;
    auto took = [&](const std::string& into, const std::string& from) {
        return StarterRun::readFile(ckpt + "/" + into).find("bvckptstarter " + p + "/" + into + " " + p + "/ckpt_err " +
                                                             p + "/" + from + " continue") != std::string::npos;
    };
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return events(run).size() == 3; })) << run.logText();
    ASSERT_TRUE(took("ckpt_1", "ckpt_0")) << StarterRun::readFile(ckpt + "/ckpt_1");
    // Taken while the clock ran an hour ahead.
    struct timeval ahead[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(::utimes((ckpt + "/ckpt_1").c_str(), ahead), 0);
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return events(run).size() == 6; })) << run.logText();
    ASSERT_TRUE(took("ckpt_0", "ckpt_1")) << StarterRun::readFile(ckpt + "/ckpt_0");
    struct stat second;
    ASSERT_EQ(::stat((ckpt + "/ckpt_0").c_str(), &second), 0);
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return events(run).size() == 9; })) << run.logText();
    // The third went over the first (written anew, at the right time), and the second stayed.
    struct stat first, kept;
    ASSERT_EQ(::stat((ckpt + "/ckpt_1").c_str(), &first), 0);
    ASSERT_EQ(::stat((ckpt + "/ckpt_0").c_str(), &kept), 0);
    EXPECT_LT(first.st_mtime, time(nullptr) + 1800) << "ckpt_1 was not written again";
    EXPECT_TRUE(took("ckpt_1", "ckpt_0")) << StarterRun::readFile(ckpt + "/ckpt_1");
    EXPECT_EQ(kept.st_ino, second.st_ino) << "the newest checkpoint was written over";
    finish();
}

// A checkpoint path the owner may not make (its directory is not the owner's to write): the
// end reports the checkpoint failed, with the reason.
TEST_F(Checkpoint, ACheckpointPathTheOwnerMayNotMakeIsReportedWithItsReason) {
    start();
    std::string parent = run.dir + "/ckpt";
    ASSERT_TRUE(std::filesystem::remove_all(ckpt) > 0);
    ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    CkptReport end = endReport();
    EXPECT_EQ(end.returnCode, -1);
    EXPECT_EQ(end.primaryError, EACCES);
    EXPECT_NE(end.message.find("cannot make the checkpoint directory " + ckpt + ": " + std::strerror(EACCES)),
              std::string::npos)
        << end.message;
    EXPECT_FALSE(std::filesystem::exists(ckpt));
    finish();
}

// How the program's end reaches the report: a short result header, a failure it reports, an
// abnormal exit.
TEST_F(Checkpoint, EndsOfTheProgramAreReportedAsTheyCame) {
    struct Case {
        const char* control;
        int rc, primary, high, low;
        const char* text;
    };
    const Case cases[] = {
        {"short", 5, 6, 0, 0, ""},  // 10 bytes: the return code and the primary error only
        {"fail 7", 7, 7, 0, 1, "checkpoint failed on request"},
        {"exit 3", -1, 0, 0, 0, "terminated abnormally (exit code = 3 signal = 0)."},
    };
    start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        StarterRun::writeFile(ckpt + "/bvckptstarter.ctl", std::string(c.control) + "\n");
        ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
        n += 3;
        ASSERT_TRUE(brevtest::waitUntil([&] { return (int)events(run).size() >= n; })) << run.logText();
        CkptReport r = run.ckptUpdates().back();
        EXPECT_EQ(r.event, CkptUpdateData::EVENT_COMPLETED);
        EXPECT_EQ(r.returnCode, c.rc);
        EXPECT_EQ(r.primaryError, c.primary);
        EXPECT_EQ(r.secondaryHigh, c.high);
        EXPECT_EQ(r.secondaryLow, c.low);
        EXPECT_NE(r.message.find(c.text), std::string::npos) << r.message;
        EXPECT_EQ(record(StatusFile::CKPT_RETURN_CODE, c.rc), c.rc);
    }
    // An end the execution daemon passes on while no program of the starter runs is recorded
    // and reported back.
    ASSERT_EQ(run.sendToStarter(93,
                                [](void* sp) {
                                    BvStream& s = *static_cast<BvStream*>(sp);
                                    CkptUpdateData u;
                                    u.stepId = "node1.1.0";
                                    u.event = CkptUpdateData::EVENT_COMPLETED;
                                    u.endTime = 1700000000;
                                    u.returnCode = -1;
                                    Element* e = &u;
                                    return s.route(e) != 0;
                                },
                                nullptr),
              1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return (int)events(run).size() > n; })) << run.logText();
    EXPECT_EQ(run.ckptUpdates().back().event, CkptUpdateData::EVENT_COMPLETED);
    EXPECT_EQ(run.ckptUpdates().back().endTime, 1700000000);
    EXPECT_EQ(record(StatusFile::CKPT_END_TIME, 1700000000), 1700000000);
    EXPECT_EQ(record(StatusFile::CKPT_RETURN_CODE, -1), -1);
    finish();
}

// A checkpoint that overruns its hard limit and is killed: return code -1 with the hard-limit
// text, and -1 in the status file.
TEST_F(Checkpoint, KilledUnderAnExceededHardLimitReportsTheLimit) {
    start("hang");
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(run.waitForCkptEvent(CkptUpdateData::EVENT_STARTED)) << run.logText();
    std::string pidFile = ckpt + "/bvckptstarter.pid";
    ASSERT_TRUE(brevtest::waitUntil([&] { return !StarterRun::readFile(pidFile).empty(); }));
    EXPECT_EQ(limit(4, BvLimit(BV_LIMIT_CKPT_TIME, 2, 1)), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] { return run.logText().find("CHECKPOINT") != std::string::npos ||
                                                 run.logText().find("Hard ") != std::string::npos; }));
    ::kill(std::stoi(StarterRun::readFile(pidFile)), SIGKILL);
    CkptReport r = endReport();
    EXPECT_EQ(r.returnCode, -1);
    EXPECT_NE(r.message.find("Hard "), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("limit exceeded."), std::string::npos) << r.message;
    EXPECT_EQ(record(StatusFile::CKPT_RETURN_CODE, -1), -1);
    EXPECT_EQ(run.wait(), 0);
}

// Refusals before any program runs: the daemon says no, the step is not enabled, an abort
// without a checkpoint.
TEST_F(Checkpoint, RefusedRequestsReportAStartFailureAndRunNothing) {
    start();
    run.ckptAnswer = 0;
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(run.waitForCkptEvent(CkptUpdateData::EVENT_START_FAILED)) << run.logText();
    EXPECT_NE(run.ckptUpdates().back().message.find("a checkpoint is pending or already in progress."),
              std::string::npos);
    ASSERT_EQ(order(CkptParms::CKPT_ABORT), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] {
        return run.logText().find("Request to abort checkpoint operation is ignored") != std::string::npos;
    }));
    run.ckptAnswer = -1;
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(brevtest::waitUntil([&] {
        return run.logText().find("cannot be sent to the Startd on node node1.") != std::string::npos;
    })) << run.logText();
    run.ckptAnswer = 1;
    ASSERT_TRUE(brevtest::waitUntil([&] { return events(run).back() == 4; })) << run.logText();
    for (int e : events(run)) EXPECT_NE(e, CkptUpdateData::EVENT_STARTED);
    EXPECT_FALSE(std::filesystem::exists(ckpt + "/ckpt_1"));
    finish();
}

// A step that is not enabled for checkpointing is refused without asking the daemon.
TEST_F(Checkpoint, StepNotEnabledIsRefusedWithoutAskingTheDaemon) {
    start("", StepVars::CKPT_NOT_CHECKPOINTABLE);
    EXPECT_EQ(taskEnv().find("CHECKPOINT=yes"), std::string::npos);
    ASSERT_EQ(order(CkptParms::CKPT_AND_CONTINUE), 1);
    ASSERT_TRUE(run.waitForCkptEvent(CkptUpdateData::EVENT_START_FAILED)) << run.logText();
    EXPECT_EQ(events(run), (std::vector<int>{4}));
    EXPECT_NE(run.ckptUpdates().back().message.find("checkpointing is not enabled for the job step."),
              std::string::npos);
    finish();
}

}  // namespace
