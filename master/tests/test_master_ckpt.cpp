// Checkpoint orders (94) at the real master: the product's checkpoint program run as the job's
// owner with its arguments, the start and end updates (93) to the ordering execution daemon,
// the refused orders, the abort and the shutdown's end of a running program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "MasterHarness.h"
#include "config/CkptOrders.h"
#include "config/CmdParms.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "tests/support/ProductRoot.h"
#include "tests/support/Wait.h"

using mastertest::contains;
using mastertest::MasterHarness;

namespace {

struct Update {
    int event = -1, returnCode = 0, startTime = 0;
    std::string stepId, message;
};

// A master whose machine (node1) has a fake execution daemon that keeps the updates, the
// product's checkpoint program beside the configured starter, and the product root.
struct CkptMaster {
    MasterHarness h;
    brevtest::ProductRoot product{h.dir()};
    int startdPort = brevtest::freePort();
    brevtest::FakePeer startd{"127.0.0.1", startdPort};
    std::string ckptDir = h.dir() + "/ckpt";
    std::mutex mu;
    std::vector<Update> got;

    explicit CkptMaster(bool allowRoot = false) {
        ::chmod(h.dir().c_str(), 0755);
        std::filesystem::create_directories(ckptDir);
        ::chmod(ckptDir.c_str(), 0777);
        // The program, run as the owner, writes its trace file beside the master's log.
        std::filesystem::create_directories(h.dir() + "/log");
        ::chmod((h.dir() + "/log").c_str(), 0777);
        std::filesystem::create_symlink(std::string(BREV_BIN_DIR) + "/bv_swcr-checkpoint",
                                        h.dir() + "/bv_swcr-checkpoint");
        h.cluster().set("STARTD_STREAM_PORT", std::to_string(startdPort));
        h.cluster().set("MASTER_DEBUG", "D_ALWAYS D_FULLDEBUG D_CKPT");
        if (allowRoot) h.cluster().set("ALLOW_ROOT_JOBS", "true");
        h.cluster().machine("node2", "127.0.0.2");
        h.extraEnv["BREV_PRODUCT_ROOT"] = product.path();
        h.write();
        startd.on(93, [this](int, BvStream& s) {
            CkptUpdateData u;
            Element* e = &u;
            if (!Element::route_decode(s, e)) return;
            std::lock_guard<std::mutex> g(mu);
            got.push_back({u.event, u.returnCode, u.startTime, u.stepId.str(), u.message.str()});
        });
    }
    bool start() {
        return h.start({"-f", "-n"}) &&
               MasterHarness::waitUntil([&] { return MasterHarness::listening(h.streamPort()); });
    }
    // The order as node1's execution daemon sends it.
    bool order(const std::string& step, int type, const std::string& jobId = "swjob.1", const char* from = "127.0.0.1",
               const std::string& owner = "nobody", int flag = 0) {
        SnapwellCkptParms p;
        p.cmdType = 3;
        p.stepId() = string(step.c_str());
        p.requestingHost() = string("node1");
        p.ckptType = type;
        p.jobId = string(jobId.c_str());
        p.ckptFile = string(ckptDir.c_str());
        p.owner = string(owner.c_str());
        p.flag = flag;
        p.stepLimit.soft = 30;
        p.stepLimit.hard = 60;
        p.stepLimit.setLabels();
        sealCkptParms(&p);
        return brevtest::sendServedFrom(from, h.streamPort(), BV_STARTD, BV_MASTER, 94, [&](BvStream& s) {
            Element* e = &p;
            return s.route(e) != 0;
        });
    }
    // The step's update of the given event, waited for. Each update comes on a connection of
    // its own, and the fake serves connections side by side: the order they are recorded in
    // is not the order they were sent in.
    bool updateOf(const std::string& step, int event, Update& out) {
        return brevtest::waitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            for (const Update& u : got)
                if (u.stepId == step && u.event == event) {
                    out = u;
                    return true;
                }
            return false;
        });
    }
    // The n-th update (0 first) of the step, waited for.
    bool update(const std::string& step, size_t n, Update& out) {
        return brevtest::waitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            size_t seen = 0;
            for (const Update& u : got)
                if (u.stepId == step && seen++ == n) {
                    out = u;
                    return true;
                }
            return false;
        });
    }
    size_t updates() {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
    void control(const std::string& text) { std::ofstream(ckptDir + "/swcr.ctl") << text << "\n"; }
    pid_t hangingPid() {
        pid_t pid = 0;
        brevtest::waitUntil([&] {
            std::ifstream in(ckptDir + "/swcr.pid");
            return (in >> pid) && pid > 0;
        });
        return pid;
    }
};

}  // namespace

// Kinds 0 and 1 checkpoint without "-k", others with it; the target alternates by the tag of
// the directory. Each order gets its start (event 1) and then its end (event 3) with the exit
// code and the program's standard error; the program runs as the owner.
TEST(MasterCkpt, StartOrderRunsTheProgramAsTheOwnerAndReportsStartAndEnd) {
    NEED_ROOT();
    CkptMaster m;
    ASSERT_TRUE(m.start()) << m.h.masterLog();
    uid_t nobody = 65534;
    struct Case {
        std::string step;
        int type;
        std::string ctl;  // the program's control line, empty: a normal checkpoint
        std::string args;
        int rc;
        std::string message;
        bool readOnly = false;  // the checkpoint path is not the owner's to write, and empty
    } cases[] = {
        {"s.1.0", 1, "", "swjob.1 " + m.ckptDir + "/ckpt_1", 0, ""},
        // ckpt_1 now exists and is the newest: the next goes to ckpt_0.
        {"s.2.0", 2, "", "swjob.1 " + m.ckptDir + "/ckpt_0 -k", 0, ""},
        {"s.3.0", 0, "exit 5 no space left for the checkpoint", "", 5, "no space left for the checkpoint\n"},
        {"s.4.0", 1, "", "swjob.1 " + m.ckptDir + "/ckpt_1", 1,
         "bv_swcr-checkpoint: cannot make the checkpoint " + m.ckptDir + "/ckpt_1: Permission denied\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        std::filesystem::remove(m.ckptDir + "/swcr.ctl");
        if (!c.ctl.empty()) m.control(c.ctl);
        if (c.readOnly) {
            std::filesystem::remove_all(m.ckptDir + "/ckpt_0");
            std::filesystem::remove_all(m.ckptDir + "/ckpt_1");
            ::chmod(m.ckptDir.c_str(), 0555);
        }
        ASSERT_TRUE(m.order(c.step, c.type));
        Update started, ended;
        ASSERT_TRUE(m.updateOf(c.step, CkptUpdateData::EVENT_STARTED, started)) << m.h.masterLog();
        EXPECT_GT(started.startTime, 0);
        ASSERT_TRUE(m.updateOf(c.step, CkptUpdateData::EVENT_COMPLETED, ended)) << m.h.masterLog();
        EXPECT_EQ(ended.returnCode, c.rc);
        EXPECT_EQ(ended.message, c.message);
        EXPECT_EQ(ended.startTime, started.startTime);
        if (!c.args.empty()) {
            EXPECT_TRUE(m.product.waitForCall("bv_swcr-checkpoint uid=" + std::to_string(nobody) + " " + c.args))
                << m.h.masterLog();
        }
    }
    EXPECT_TRUE(contains(m.h.masterLog(), "CKPT: Invoking \"" + m.h.dir() + "/bv_swcr-checkpoint swjob.1 " +
                                              m.ckptDir + "/ckpt_0 -k\"."))
        << m.h.masterLog();
    EXPECT_TRUE(contains(m.h.masterLog(), "CKPT: bv_swcr-checkpoint exits with rc=5, termsig=0, coredump=0."));
    // With checkpoint tracing on, each program got a trace file of its own: "ckptlog.<its pid>".
    std::vector<std::string> traces;
    for (const auto& f : std::filesystem::directory_iterator(m.h.dir() + "/log"))
        if (f.path().filename().string().rfind("ckptlog.", 0) == 0) traces.push_back(f.path().string());
    ASSERT_EQ(traces.size(), 4u);
    for (const std::string& t : traces) {
        std::string pid = t.substr(t.rfind('.') + 1);
        EXPECT_FALSE(pid.empty());
        EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << t;
    }
    std::string all;
    for (const std::string& t : traces) all += brevtest::TestCluster::readFile(t);
    EXPECT_TRUE(contains(all, "checkpoint swjob.1 " + m.ckptDir + "/ckpt_0\n")) << all;
}

// An order without a product job id is reported failed (event 4, 2512-753); one that comes
// from another machine than the one it names, or for root's job, runs nothing.
TEST(MasterCkpt, RefusedOrdersRunNothing) {
    NEED_ROOT();
    CkptMaster m;
    ASSERT_TRUE(m.start()) << m.h.masterLog();
    ASSERT_TRUE(m.order("s.1.0", 1, ""));
    Update failed;
    ASSERT_TRUE(m.update("s.1.0", 0, failed)) << m.h.masterLog();
    EXPECT_EQ(failed.event, CkptUpdateData::EVENT_START_FAILED);
    EXPECT_TRUE(contains(failed.message, "2512-753 Checkpoint of job step s.1.0 failed due to an internal error "
                                         "(\"Unable to receive Snapwell jobid.\", File: master/MasterCommands, Line:"))
        << failed.message;

    ASSERT_TRUE(m.order("s.2.0", 1, "swjob.2", "127.0.0.2"));
    EXPECT_TRUE(MasterHarness::waitUntil([&] {
        return contains(m.h.masterLog(), "CkptOrder for step s.2.0 from node2 refused: it names node1");
    })) << m.h.masterLog();

    ASSERT_TRUE(m.order("s.3.0", 1, "swjob.3", "127.0.0.1", "root"));
    Update rootRefused;
    ASSERT_TRUE(m.update("s.3.0", 0, rootRefused)) << m.h.masterLog();
    EXPECT_EQ(rootRefused.event, CkptUpdateData::EVENT_START_FAILED);
    EXPECT_TRUE(contains(rootRefused.message, "ALLOW_ROOT_JOBS")) << rootRefused.message;
    EXPECT_EQ(m.updates(), 2u);
    EXPECT_TRUE(m.product.calls().empty());
}

// An abort interrupts the step's running program and sends nothing itself; the program's exit
// 1 is then reported with the soft-limit text when the abort came from a limit, with the
// program's own output otherwise. An abort for a step without a program does nothing.
TEST(MasterCkpt, AbortInterruptsTheRunningProgram) {
    NEED_ROOT();
    CkptMaster m;
    ASSERT_TRUE(m.start()) << m.h.masterLog();
    m.control("hang");
    for (int limit : {1, 0}) {
        SCOPED_TRACE(limit);
        std::string step = "s." + std::to_string(limit) + ".0";
        std::filesystem::remove(m.ckptDir + "/swcr.pid");
        ASSERT_TRUE(m.order(step, 1));
        pid_t pid = m.hangingPid();
        ASSERT_GT(pid, 0) << m.h.masterLog();
        Update started;
        ASSERT_TRUE(m.updateOf(step, CkptUpdateData::EVENT_STARTED, started)) << m.h.masterLog();
        size_t before = m.updates();
        ASSERT_TRUE(m.order(step, CkptParms::CKPT_ABORT, "swjob.1", "127.0.0.1", "nobody", limit));
        Update ended;
        ASSERT_TRUE(m.updateOf(step, CkptUpdateData::EVENT_COMPLETED, ended)) << m.h.masterLog();
        EXPECT_EQ(m.updates(), before + 1);
        EXPECT_EQ(ended.event, CkptUpdateData::EVENT_COMPLETED);
        EXPECT_EQ(ended.returnCode, 1);
        std::string want = limit ? ": Soft checkpoint time limit exceeded. Soft limit 30, Hard limit 60\n"
                                 : "bv_swcr-checkpoint: checkpoint of swjob.1 interrupted\n";
        EXPECT_TRUE(contains(ended.message, want)) << ended.message;
        EXPECT_TRUE(contains(m.h.masterLog(), "CKPT: ABORT checkpoint for step " + step + ". Sending SIGINT to pid " +
                                                  std::to_string(pid) + "."));
    }
    size_t before = m.updates();
    const std::string taken = "CKPT: CkptOrder: step=s.0.0";
    int orders = brevtest::countOf(m.h.masterLog(), taken);
    ASSERT_TRUE(m.order("s.0.0", CkptParms::CKPT_ABORT));
    // Counted once the master has handled the abort.
    EXPECT_TRUE(brevtest::waitUntil([&] { return brevtest::countOf(m.h.masterLog(), taken) == orders + 1; }))
        << m.h.masterLog();
    EXPECT_EQ(m.updates(), before);
}

// SIGTERM to the master ends the checkpoint program it runs.
TEST(MasterCkpt, ShutdownEndsTheRunningProgram) {
    NEED_ROOT();
    CkptMaster m;
    ASSERT_TRUE(m.start()) << m.h.masterLog();
    m.control("hang");
    ASSERT_TRUE(m.order("s.1.0", 1));
    pid_t pid = m.hangingPid();
    ASSERT_GT(pid, 0) << m.h.masterLog();
    m.h.master().stop(SIGTERM, 30);
    EXPECT_TRUE(MasterHarness::waitUntil([&] { return !MasterHarness::alive(pid); })) << m.h.masterLog();
    EXPECT_TRUE(contains(m.h.masterLog(), "Sending SIGTERM to pid " + std::to_string(pid) + "."));
}
