// Checkpoints of a running serial step through the real daemons, ordered by the step's owner
// as the owner's application orders them: a checkpoint that is to end the step ends it at
// once, and the step then takes the road its order names.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "config/CmdParms.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

// Checkpoint-and-vacate: the step leaves its machine as soon as its checkpoint is taken, long
// before its program would end, goes back to Idle and runs once more (the program sees its
// earlier run and ends); checkpoint-and-terminate: the step is removed as soon as its
// checkpoint is taken. Each checkpoint file is written, as the owner, in the step's
// checkpoint directory.
TEST(Checkpoint, ACheckpointThatEndsTheStepEndsItAtOnceAndTheStepGoesItsOrdersWay) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string sched = m.log("SchedLog");
    std::string ckptDir = m.jobDir() + "/ckpt";
    ASSERT_EQ(mkdir(ckptDir.c_str(), 0755), 0);
    struct passwd* pw = getpwnam(OneMachine::jobUser().c_str());
    ASSERT_NE(pw, nullptr);
    uid_t owner = pw->pw_uid;
    ASSERT_EQ(chown(ckptDir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    struct Case {
        int order;
        std::string end;   // the step's last state change
        std::string runs;  // what its runs wrote
    } cases[] = {
        {CkptParms::CKPT_AND_VACATE, "Starting(old)->Running(cur)->Completed(new)", "run\nagain\n"},
        {CkptParms::CKPT_AND_TERMINATE, "Running(old)->Remove Pending(cur)->Removed(new)", "run\n"},
    };
    std::vector<std::string> steps;
    int n = 0;
    for (const Case& c : cases) {
        std::string runs = m.jobDir() + "/runs" + std::to_string(n++);
        std::string out;
        std::string id = m.submit("if [ -s " + runs + " ]; then echo again >> " + runs + "; exit 0; fi\necho run >> " +
                                      runs + "\nsleep 300\necho done >> " + runs + "\n",
                                  out, {"checkpoint = yes", "ckpt_dir = " + ckptDir});
        ASSERT_FALSE(id.empty()) << out;
        steps.push_back(id + ".0");
        ASSERT_TRUE(TestCluster::waitForText(sched, "Step " + steps.back() + ": state change Pending(old)->Starting(cur)->Running(new)", 60))
            << TestCluster::readFile(sched);
        ASSERT_TRUE(waitUntil([&] { return TestCluster::readFile(runs) == "run\n"; }, std::chrono::seconds(30)));
        ASSERT_TRUE(m.ckptOrder(steps.back(), c.order));
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        // Well before the program's own end.
        EXPECT_TRUE(TestCluster::waitForText(sched, "Step " + steps[i] + ": state change " + cases[i].end, 60))
            << TestCluster::readFile(sched);
        EXPECT_EQ(TestCluster::readFile(m.jobDir() + "/runs" + std::to_string(i)), cases[i].runs) << steps[i];
        struct stat st;
        std::string file = ckptDir + "/" + steps[i] + ".ckpt/ckpt_1";
        ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, owner);
    }
}

// The tasks of a checkpointable step are told that it is and where its checkpoint lies (so
// that a restarted program finds it); those of any other step are told that it is not.
TEST(Checkpoint, TheTasksOfAStepAreToldWhetherAndWhereItIsCheckpointed) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string ckptDir = m.jobDir() + "/ckpt";
    ASSERT_EQ(mkdir(ckptDir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(ckptDir.c_str(), 0777), 0);
    struct Case {
        std::vector<std::string> extra;
        std::string env;  // {step} stands for the step's id
    } cases[] = {
        {{"checkpoint = yes", "ckpt_dir = " + ckptDir}, "BREV_CKPT_FILE=" + ckptDir + "/{step}.ckpt\nMP_CHECKPOINT=yes\n"},
        {{"checkpoint = yes", "ckpt_dir = " + ckptDir, "ckpt_file = /tmp/elsewhere"},
         "BREV_CKPT_FILE=/tmp/elsewhere\nMP_CHECKPOINT=yes\n"},
        {{"checkpoint = no"}, "MP_CHECKPOINT=no\n"},
        {{}, "MP_CHECKPOINT=no\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string seen = m.jobDir() + "/env" + std::to_string(n++);
        std::string out;
        std::string id = m.submit("env | grep -E '^(MP_CHECKPOINT|BREV_CKPT_FILE|MP_CKPTDIR)=' | sort > " + seen +
                                      ".part\nmv " + seen + ".part " + seen + "\n",
                                  out, c.extra);
        ASSERT_FALSE(id.empty()) << out;
        std::string want = c.env;
        size_t at = want.find("{step}");
        if (at != std::string::npos) want.replace(at, 6, id + ".0");
        EXPECT_TRUE(waitUntil([&] { return TestCluster::readFile(seen) == want; }, std::chrono::seconds(60)))
            << id << ": " << TestCluster::readFile(seen);
    }
}
