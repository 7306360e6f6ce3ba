// The road of a checkpoint through the real programs: Brev_startd runs the real Brev_starter
// for a checkpointable serial step of a fake scheduler daemon; an order of that scheduler
// daemon ends in the checkpoint starter program run as the owner, and its start and end come
// back to the scheduler daemon.
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "StartdRig.h"
#include "config/CmdParms.h"
#include "daemon/StatusFile.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "wire/NetFile.h"

using namespace startdrig;

namespace {

// Starts a checkpointable step, orders a checkpoint twice in a row and follows the outcome through
// the updates (93) that reach the scheduler daemon. The handler appends each decoded update to a
// list under a mutex, and the test polls copies of that list for the event it wants. The step must
// be running before the first order, and the second order must find the first checkpoint still in
// progress. Last, the checkpoint file and the step's status file are compared with the updates.
struct Update {
    // Event -1 marks an update that never came, and wallClockUsed starts at -1 so that an unfilled
    // one fails the check for at least 0.
    int event = -1, returnCode = 0, wallClockUsed = -1, startTime = 0;
    std::string message;
};

TEST(CkptRoad, OrderOfTheSchedulerEndsInACheckpointOfTheOwnersStep) {
    std::string user = brevtest::OneMachine::jobUser();
    struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
    if (!pw) BREV_SKIP_UNLESS_CI("needs root and a job user");
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    Rig r({{"STARTER", std::string(BREV_BIN_DIR) + "/Brev_starter"}});
    std::string iwd = r.tc.dir() + "/iwd", base = r.tc.dir() + "/ckpt", path = base + "/job";
    // Made by root, so each directory is handed to the job user, as whom the step and the
    // checkpoint program run.
    for (const std::string& d : {iwd, base, path}) {
        std::filesystem::create_directories(d);
        ::chown(d.c_str(), uid, gid);
    }
    // exec replaces the shell, so the step stays alive as a sleeping process while the checkpoints
    // are ordered.
    std::string script = "#!/bin/sh\nenv > " + iwd + "/task.env\nexec sleep 60\n";
    std::ofstream(iwd + "/prog") << script;
    ::chmod((iwd + "/prog").c_str(), 0755);
    ::chown((iwd + "/prog").c_str(), uid, gid);
    // An earlier checkpoint numbered 0: the next must be written as ckpt_1 and be given ckpt_0 as
    // well.
    std::ofstream(path + "/ckpt_0") << "old";
    std::ofstream(path + "/bvckptstarter.ctl") << "slow 2\n";

    std::mutex mu;
    std::vector<Update> got;
    r.schedd.peer.on(93, [&](BvStream& s) {
        CkptUpdateData u;
        Element* e = &u;
        if (!Element::route_decode(s, e)) return;
        std::lock_guard<std::mutex> g(mu);
        got.push_back({u.event, u.returnCode, u.wallClockUsed, u.startTime, u.message.str()});
    });
    // The starter fetches the step's executable (59).
    serveExecutable(r, [&] { return script; });
    auto updates = [&] {
        std::lock_guard<std::mutex> g(mu);
        return got;
    };
    // Returns the earliest update with this event, or after 30 seconds a default one, which
    // callers can tell by its event of -1.
    auto first = [&](int event) {
        Update out;
        waitUntil([&] {
            for (auto& u : updates())
                if (u.event == event) return out = u, true;
            return false;
        }, std::chrono::seconds(30));
        return out;
    };
    ASSERT_TRUE(r.start());
    auto serial = [&](Step* step) {
        Job* job = step->job();
        job->owner = string(user.c_str());
        job->uid = (int)uid;
        job->gid = (int)gid;
        StepVars* sv = step->stepVars();
        sv->checkpoint = 1;
        sv->ckptDir = string(base.c_str());
        sv->ckptFile = "job";
        sv->iwd = string(iwd.c_str());
        sv->className = "small";
        brevtest::addMasterTask(step, iwd + "/prog", "", "node1");
    };
    ASSERT_EQ(jobStart(r.port, kDispatch, 0, serial), 1);
    ASSERT_TRUE(r.lastStatusIs(Status::STATE_RUNNING)) << r.log();
    // RUNNING can be reported before the script has written its file, hence the wait. The leading
    // newline keeps a name such as OLDPWD from matching.
    ASSERT_TRUE(waitUntil([&] {
        return brevtest::TestCluster::readFile(iwd + "/task.env").find("\nPWD=") != std::string::npos;
    }));
    EXPECT_NE(brevtest::TestCluster::readFile(iwd + "/task.env").find("\nCHECKPOINT=yes\n"), std::string::npos);

    CkptParms ckpt;
    ckpt.stepId() = string(kStep);
    ckpt.ckptType = CkptParms::CKPT_AND_CONTINUE;
    auto send = [&] {
        return request(r.port, "127.0.0.6", 94, [&](BvStream& s) {
            Element* e = &ckpt;
            return s.route(e) != 0;
        }, nullptr);
    };
    ASSERT_TRUE(send());
    Update started = first(CkptUpdateData::EVENT_STARTED);
    ASSERT_EQ(started.event, CkptUpdateData::EVENT_STARTED) << r.log();
    EXPECT_GE(started.wallClockUsed, 0);
    // Sent once the first start is known and before its end is awaited, so it must be refused.
    ASSERT_TRUE(send());
    Update refused = first(CkptUpdateData::EVENT_START_FAILED);
    EXPECT_NE(refused.message.find("a checkpoint is pending or already in progress."), std::string::npos);
    Update ended = first(CkptUpdateData::EVENT_COMPLETED);
    ASSERT_EQ(ended.event, CkptUpdateData::EVENT_COMPLETED) << brevtest::TestCluster::readFile(r.tc.dir() + "/log/StarterLog");
    EXPECT_EQ(ended.returnCode, 0) << ended.message;
    EXPECT_EQ(ended.startTime, started.startTime);

    std::string file = brevtest::TestCluster::readFile(path + "/ckpt_1");
    EXPECT_NE(file.find("argv bvckptstarter " + path + "/ckpt_1 " + path + "/ckpt_err " + path + "/ckpt_0 continue -1\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("uid " + std::to_string(uid) + " euid " + std::to_string(uid)), std::string::npos) << file;
    StatusFile sf(r.exec.c_str(), string(kStep));
    // None of the checks below accepts -9, so a record that restore leaves unset shows up.
    int rec[4] = {-9, -9, -9, -9};
    for (int i = 0; i < 4; ++i) sf.restore(StatusFile::CKPT_IN_PROGRESS + i, &rec[i]);
    EXPECT_EQ(rec[0], 0);
    EXPECT_EQ(rec[1], ended.startTime);
    EXPECT_GT(rec[2], 0);
    EXPECT_EQ(rec[3], 0);

    // The step ends on the scheduler daemon's complete order.
    order(r.port, 89, kStep);
    EXPECT_TRUE(r.lastStatusIs(Status::STATE_COMPLETED)) << r.log();
}

}  // namespace
