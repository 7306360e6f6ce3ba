// Checkpoints of a checkpoint/restart product step through the real Brev_startd and the real
// Brev_master of the step's launcher host (this machine): the order handed to the master, the
// product's checkpoint program it runs, the start and end that reach the scheduler daemon, and
// the abort of an interactive parallel step's checkpoint at its soft time limit.
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "StartdRig.h"
#include "config/CkptOrders.h"
#include "config/CmdParms.h"
#include "tests/support/ProductRoot.h"
#include "tests/support/TempDir.h"

using namespace startdrig;

namespace {

struct ProductRig {
    CkptBin bin{"bvckptstarter", "bv_swcr-checkpoint"};
    int masterPort = brevtest::freePort();
    Rig r;
    brevtest::ProductRoot product{r.tc.dir()};
    Updates up;
    brevtest::Daemon master;
    std::string ckptDir = r.tc.dir() + "/ckpt";

    ProductRig()
        : r({{"STARTER", bin.starter},
             {"MASTER_STREAM_PORT", std::to_string(masterPort)},
             {"MASTER", std::string(BREV_BIN_DIR) + "/Brev_master"},
             {"BIN", BREV_BIN_DIR},
             // Named for the master's checks; it starts none of them (-n).
             {"STARTD", std::string(BREV_BIN_DIR) + "/Brev_startd"},
             {"SCHEDD", std::string(BREV_BIN_DIR) + "/Brev_schedd"},
             {"BREV_ADMIN", "root"},
             {"RESOURCE_MGR_LIST", "cm1"},
             {"MASTER_DEBUG", "D_ALWAYS D_CKPT D_FULLDEBUG"}}) {
        up.listen(r.schedd);
        r.tc.set("MASTER_LOG", r.tc.dir() + "/log/MasterLog");
        r.tc.set("SCHEDD_LOG", r.tc.dir() + "/log/ScheddLog");
        r.tc.write();
        // The master refuses to run without its administrator in the password database; root
        // is there on every machine.
        std::ofstream(r.tc.masterFile(), std::ios::app) << "BrevUserid = root\nBrevGroupid = root\n";
        ::chmod(r.tc.dir().c_str(), 0755);
        ::chmod(r.comm.c_str(), 0777);  // the master wants every user to reach it
        std::filesystem::create_directories(ckptDir + "/job");
        for (const std::string& d : {ckptDir, ckptDir + "/job"}) ::chmod(d.c_str(), 0777);
    }
    ~ProductRig() { master.stop(SIGTERM, 30); }
    std::string masterLog() { return brevtest::TestCluster::readFile(r.tc.dir() + "/log/MasterLog"); }
    bool start() {
        std::map<std::string, std::string> env = r.tc.env("node1");
        env["BREV_PRODUCT_ROOT"] = product.path();
        return master.start("Brev_master", {"-f", "-n"}, env, r.tc.dir() + "/log/master.out") && r.start();
    }
    // A running product step of this machine's launcher; interactive jobs come from an API.
    bool startStep(bool interactive, long long softLimit = -1) {
        size_t before = r.schedd.codes().size();
        return jobStart(r.port, kDispatch, 0, [&](Step* s) {
                   s->stepVars()->checkpoint = 1;
                   s->stepVars()->flags |= StepVars::SV_SNAPWELL;
                   s->stepVars()->ckptDir = ckptDir;
                   s->stepVars()->ckptFile = "job";
                   s->stepVars()->ckptTimeLimit.soft = softLimit;
                   s->stepVars()->ckptTimeLimit.hard = softLimit > 0 ? softLimit + 600 : -1;
                   s->snapwellJobId = "swjob.9";
                   s->pexaHost = "node1";
                   s->stepType = Step::STEP_PARALLEL;
                   if (interactive) s->job()->kind = Job::JOB_API;
               }) == 1 &&
               waitUntil([&] {
                   auto c = r.schedd.codes();
                   return c.size() > before && c.back() == Status::STATE_RUNNING;
               });
    }
    int order(int type) {
        CkptParms p;
        p.stepId() = string(kStep);
        p.ckptType = type;
        return request(
            r.port, "127.0.0.6", 94,
            [&](BvStream& s) {
                Element* e = &p;
                return s.route(e) != 0;
            },
            nullptr);
    }
};

}  // namespace

// The order goes to the master, which runs the program as the owner on "<dir>/job/ckpt_1" (the
// checkpoint file in the checkpoint directory, as the starter and a restart take it); the
// start and the end with the program's exit code and output reach the scheduler daemon.
TEST(MasterCkptRoad, ProductStepIsCheckpointedByTheLaunchersMaster) {
    ProductRig rig;
    ASSERT_TRUE(rig.start()) << rig.masterLog();
    ASSERT_TRUE(rig.startStep(false)) << rig.r.log();
    std::ofstream(rig.ckptDir + "/job/swcr.ctl") << "exit 3 the product reports trouble\n";
    ASSERT_EQ(rig.order(CkptParms::CKPT_AND_TERMINATE), 1);
    EXPECT_TRUE(rig.r.logged(std::string("Send CkptOrder to Brev_master on node1 for job step ") + kStep + "."));
    Update started, ended;
    ASSERT_TRUE(rig.up.waitFor(CkptUpdateData::EVENT_STARTED, &started)) << rig.masterLog() << rig.r.log();
    ASSERT_TRUE(rig.up.waitFor(CkptUpdateData::EVENT_COMPLETED, &ended)) << rig.masterLog() << rig.r.log();
    EXPECT_EQ(ended.returnCode, 3);
    EXPECT_EQ(ended.message, "the product reports trouble\n");
    EXPECT_TRUE(rig.product.waitForCall("bv_swcr-checkpoint uid=65534 swjob.9 " + rig.ckptDir + "/job/ckpt_1 -k"))
        << rig.masterLog();
    // The starter was not asked: the product's master took the checkpoint.
    EXPECT_FALSE(exists(rig.r.tc.dir() + "/ckptorder.2"));
}

// The soft checkpoint limit of an interactive parallel product step aborts the checkpoint at
// the master instead of telling the starter; the program's exit 1 is reported with the soft
// limit's text.
TEST(MasterCkptRoad, SoftLimitAbortsTheCheckpointAtTheMaster) {
    ProductRig rig;
    ASSERT_TRUE(rig.start()) << rig.masterLog();
    ASSERT_TRUE(rig.startStep(true, 1)) << rig.r.log();
    std::ofstream(rig.ckptDir + "/job/swcr.ctl") << "hang\n";
    ASSERT_EQ(rig.order(CkptParms::CKPT_AND_CONTINUE), 1);
    EXPECT_TRUE(rig.r.logged(std::string("Sending CKPT_ABORT order for step ") + kStep + " to master on node1."))
        << rig.r.log();
    Update ended;
    ASSERT_TRUE(rig.up.waitFor(CkptUpdateData::EVENT_COMPLETED, &ended)) << rig.masterLog() << rig.r.log();
    EXPECT_EQ(ended.returnCode, 1);
    EXPECT_NE(ended.message.find(": Soft checkpoint time limit exceeded. Soft limit 1, Hard limit 601"),
              std::string::npos)
        << ended.message;
    EXPECT_TRUE(brevtest::TestCluster::waitForText(rig.r.tc.dir() + "/log/MasterLog",
                                                   std::string("CKPT: ABORT checkpoint for step ") + kStep));
    EXPECT_FALSE(exists(rig.r.tc.dir() + "/limit.5.0")) << "no JobLimit goes to the starter";
}
