// The real Brev_schedd with a fake central manager and resource manager: start-up, resets,
// machine records, reconfiguration, shutdown, the version line and the filters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "model/Job.h"
#include "wire/BvStream.h"
#include "schedd/tests/SqTestSupport.h"
#include "wire/StepMessages.h"
#include "wire/ManagerMessages.h"

using namespace sqtest;

TEST(ScheddProgram, VersionLine) {
    std::string cmd = std::string(BREV_BIN_DIR) + "/Brev_schedd -v";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(buf, "Brev_schedd      4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n");
}

TEST(ScheddProgram, StartsResetsReportsRereadsAndShutsDown) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    std::string log = t.logText();
    EXPECT_NE(log.find("************************************************\n"), std::string::npos);
    size_t banner = log.find("**          BREV_SCHEDD STARTING UP          **");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_NE(log.find("Setting job key range to 00010000."), std::string::npos);
    // The machine record goes to both managers on every tick.
    EXPECT_TRUE(t.cm->waitFor(19, 2));
    EXPECT_TRUE(t.rm->waitFor(19, 2));
    // The central manager's reset comes before any machine record.
    std::vector<int> cmGot = t.cm->received();
    ASSERT_FALSE(cmGot.empty());
    EXPECT_EQ(cmGot.front(), 22);

    kill(t.schedd().pid(), SIGHUP);
    EXPECT_TRUE(t.logHas("SIGHUP occurred. Rereading configuration files."));
    EXPECT_TRUE(t.logHas("Configuration reread."));

    int st = t.schedd().stop(SIGTERM, 30);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The daemon ends once its notices are sent: the fakes may read them only after that.
    EXPECT_TRUE(t.cm->waitFor(24));
    EXPECT_TRUE(t.rm->waitFor(24));
    EXPECT_EQ(t.cm->count(24), 1);
    EXPECT_EQ(t.rm->count(24), 1);
    EXPECT_NE(t.logText().find("Shutdown completed. Exiting now."), std::string::npos);
}

TEST(ScheddProgram, JobQueueThatCannotBeCreatedEndsTheDaemon) {
    ScheddSetup t;
    // A directory where the database file belongs.
    mkdir((t.spool + "/job_queue.dir").c_str(), 0755);
    mkdir((t.spool + "/job_queue.pag").c_str(), 0755);
    ASSERT_TRUE(t.start());
    int st = t.schedd().waitExit(30);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string log = t.logText();
    EXPECT_NE(log.find("Cannot create job queue."), std::string::npos) << log;
    EXPECT_EQ(log.find("BREV_SCHEDD STARTING UP"), std::string::npos);
}

TEST(ScheddProgram, OrdersAndNoticesOnlyFromTheirSenders) {
    // A second central manager candidate the local master may name.
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{
        {"CENTRAL_MANAGER_LIST", std::string(kCm) + " " + kExec1}});
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();

    // A start order from a machine that is not the central manager does not run.
    string id("localhost.1.0");
    Job* ordered = makeJob(1);
    brev::wire::JobStartRequest order;
    order.stepId = id;
    order.step = ordered->firstStep();
    auto startOrder = [&](BvStream& s) { return order.encode(s) != 0; };
    sendFrom(kStranger, t.port, 3, 3, startOrder);
    EXPECT_TRUE(t.logHas("Transaction 3 (JobStart) from 127.0.0.9 refused: only the central manager may send it."));
    EXPECT_EQ(t.logText().find("JOB_START:  Step localhost.1.0 cannot be found"), std::string::npos);

    // A stranger cannot make itself the central manager.
    string me(kStranger);
    sendFrom(kStranger, t.port, 9, 67, [&](BvStream& s) { return brev::wire::ManagerNotice{me}.encode(s) != 0; });
    EXPECT_TRUE(t.logHas("Transaction 67 (CM_Notify) from 127.0.0.9 refused: only the local master may send it."));
    sendFrom(kStranger, t.port, 3, 3, startOrder);
    // The central manager itself is heard: the step is unknown here, which the daemon reports.
    sendFrom(kCm, t.port, 3, 3, startOrder, [&](BvStream& s) {
        brev::wire::StepAnswer a;
        return a.decode(s) && a.value == -1;
    });
    ordered->rel_ref("test");
    EXPECT_TRUE(t.logHas("JOB_START:  Step localhost.1.0 cannot be found in Schedd."));
    EXPECT_TRUE(t.cm->waitFor(8));

    // Not even the local master names a machine that is no configured candidate.
    sendFrom("127.0.0.1", t.port, 9, 67, [&](BvStream& s) { return s.route(me) != 0; });
    EXPECT_TRUE(t.logHas("CM_NOTIFY: Notice from localhost naming 127.0.0.9 refused: it is no configured central "
                         "manager; the current one is kept."));
    EXPECT_EQ(t.logText().find("Received new central manager 127.0.0.9"), std::string::npos);
    // The local master may name another candidate.
    string cm2(kExec1);
    sendFrom("127.0.0.1", t.port, 9, 67, [&](BvStream& s) { return brev::wire::ManagerNotice{cm2}.encode(s) != 0; });
    EXPECT_TRUE(t.logHas("CM_NOTIFY: Received new central manager 127.0.0.4."));
}

TEST(ScheddProgram, ArrivalReportWaitsForACentralManager) {
    // No central manager in the configuration: the job's announcement is kept until the
    // daemon knows one. A notice naming a machine the configuration does not name is no
    // central manager; the configuration naming one, reread, is.
    ScheddSetup t(std::vector<std::pair<std::string, std::string>>{{"CENTRAL_MANAGER_LIST", ""}});
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.logHas("Setting job key range")) << t.logText();
    ASSERT_TRUE(t.listening());
    ASSERT_GT(submitJob(t), 0) << t.logText();
    EXPECT_TRUE(t.logHas("Cannot find central manager."));
    string cm(kCm);
    sendFrom("127.0.0.1", t.port, 9, 67, [&](BvStream& s) { return brev::wire::ManagerNotice{cm}.encode(s) != 0; });
    EXPECT_TRUE(t.logHas("naming " + std::string(kCm) + " refused: it is no configured central manager"));
    EXPECT_EQ(t.cm->count(7), 0);
    t.cluster.set("CENTRAL_MANAGER_LIST", kCm);
    t.cluster.write();
    kill(t.schedd().pid(), SIGHUP);
    EXPECT_TRUE(t.cm->waitFor(7)) << t.logText();
}

TEST(ScheddProgram, IntervalOutOfRangeTakesTheDefault) {
    for (const char* v : {"3000000", "-5"}) {
        ScheddSetup t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_INTERVAL", v}});
        ASSERT_TRUE(t.start());
        EXPECT_TRUE(t.logHas("init_wakeup_timers: Using default SCHEDD_INTERVAL 120.")) << v;
    }
}
