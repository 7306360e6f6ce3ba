// The jobs of a lost scheduler machine taken over by another through bvrmovespool, as an
// administrator does it: the machine dies whole, it is fenced, and its spool is moved to the
// scheduler daemon of a machine that can read it. The moved jobs live on there, and once the
// lost machine comes back its scheduler daemon finds none of them in its spool. A move that
// is refused leaves every job where it was, and listed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/NetnsCluster.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {
// ma holds the managers and a scheduler daemon, mb a scheduler daemon, mc an execution daemon.
NetnsCluster::Layout twoSchedulers() {
    NetnsCluster::Layout l;
    l.centralManagers = {"ma"};
    l.resourceManagers = {"ma"};
    l.scheddOn = {"ma", "mb"};
    l.startdOn = {"mc"};
    return l;
}

// The lost machine mb's spool moved to ma's scheduler daemon by ma's administrator. The
// managers learn of mb's fence from the configuration they read again, so the move is tried
// until it has gone through whole (30 s): a try made while they read it moves the jobs of mb
// that the central manager already takes as fenced, and the next try the rest. `out` gets what
// every try said; false with what was seen when the move never went through.
::testing::AssertionResult spoolOfMbMovedToMa(NetnsCluster& c, std::string& out) {
    const std::string spool = c.machine("mb").base + "/spool";
    int rc = -1;
    out.clear();
    if (waitUntil(
            [&] {
                std::string once;
                rc = c.runCommandAs(c.machine("ma"), {"bvrmovespool", "-d", spool, "-h", "ma"}, once, false, {});
                out += once;
                return rc == 0;
            },
            std::chrono::seconds(30)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << rc << "\n" << out << c.logs();
}
}  // namespace

TEST(SpoolMove, JobsMovedFromALostMachineRunOnceAndAreNotTakenBackWhenItReturns) {
    NetnsCluster c({"ma", "mb", "mc"}, twoSchedulers());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    const std::string d = c.jobDir();
    std::string out;
    ASSERT_EQ(c.submitOn("mb", "echo held ran >> " + d + "/held.runs\n", out, {"hold = user"}), "mb.1")
        << out << c.logs();
    ASSERT_EQ(c.submitOn("mb", "echo run >> " + d + "/job.runs\nwhile [ ! -f " + d + "/go ]; do sleep 0.1; done\n",
                         out),
              "mb.2")
        << out << c.logs();
    ASSERT_TRUE(TestCluster::waitForText(d + "/job.runs", "run", 60)) << c.logs();
    // The resource manager has heard of both jobs before mb goes: the news of a job that is
    // still on its way to it goes with the machine.
    NetnsCluster::Machine& ma = c.machine("ma");
    ASSERT_TRUE(waitUntil([&] {
        c.runCommand(ma, {"bvrq"}, out);
        return out.find("mb.1.0") != std::string::npos && out.find("mb.2.0") != std::string::npos;
    }, std::chrono::seconds(60)))
        << out << c.logs();

    c.killMachine("mb");
    c.cluster().addLines("mb", {"SCHEDD_FENCED = true"});
    c.cluster().write();
    ASSERT_EQ(kill(ma.master, SIGHUP), 0);
    ASSERT_TRUE(spoolOfMbMovedToMa(c, out));
    EXPECT_NE(out.find("The records for job mb.1@ma were successfully transferred."), std::string::npos) << out;
    EXPECT_NE(out.find("The records for job mb.2@ma were successfully transferred."), std::string::npos) << out;

    // The running step ends at its new scheduler daemon.
    std::ofstream(d + "/go") << "go\n";
    ASSERT_TRUE(TestCluster::waitForText(c.log("ma", "SchedLog"), "->Completed", 60)) << c.logs();

    // The lost machine comes back: its spool holds nothing of the moved jobs.
    ASSERT_TRUE(c.startMaster("mb")) << c.logs();
    ASSERT_TRUE(TestCluster::waitForCount(c.log("mb", "SchedLog"), "jobs recovered from the job queue.", 2, 60))
        << c.logs();
    EXPECT_EQ(TestCluster::countOf(c.log("mb", "SchedLog"), "0 jobs recovered from the job queue."), 2) << c.logs();
    sleep(3);  // a job taken back would be matched and started within this time
    EXPECT_EQ(TestCluster::countOf(d + "/job.runs", "run"), 1) << c.logs();
    EXPECT_EQ(TestCluster::readFile(d + "/held.runs"), "");
    c.runCommand(ma, {"bvrq"}, out);
    EXPECT_NE(out.find("mb.1.0@ma"), std::string::npos) << out;
    EXPECT_NE(out.find("1 job step(s) in queue"), std::string::npos) << out;
}

TEST(SpoolMove, AMoveFromAnUnfencedDaemonIsRefusedAndItsJobsStayListed) {
    NetnsCluster c({"ma", "mb", "mc"}, twoSchedulers());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    std::string out;
    ASSERT_EQ(c.submitOn("mb", "echo held\n", out, {"hold = user"}), "mb.1") << out << c.logs();
    NetnsCluster::Machine& ma = c.machine("ma");
    auto listed = [&] {
        c.runCommand(ma, {"bvrq"}, out);
        return out.find("mb.1.0@mb") != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(listed, std::chrono::seconds(30))) << out;
    // mb is lost but not fenced: its jobs stay its own, and the resource manager lists them.
    c.killMachine("mb");
    int rc = c.runCommandAs(ma, {"bvrmovespool", "-d", c.machine("mb").base + "/spool", "-h", "ma"}, out, false, {});
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("2512-730 The Brev_schedd on host mb is not fenced."), std::string::npos) << out;
    EXPECT_NE(out.find("The records for job mb.1 were not transferred."), std::string::npos) << out;
    sleep(2);  // a job event of the refusal would have reached the resource manager by now
    EXPECT_TRUE(listed()) << out;
    EXPECT_NE(out.find("1 job step(s) in queue"), std::string::npos) << out;
}

// The resource manager never heard of mb's job: it was down while the job came, and mb was
// lost before it was back. The central manager knows the job and lets the move go through;
// the resource manager, told of a job it does not hold changing hands, asks the new
// scheduler daemon for its jobs, and lists the moved one until it ends.
TEST(SpoolMove, AMovedJobTheResourceManagerNeverHeardOfIsListedAtItsNewSchedulerDaemon) {
    NetnsCluster c({"ma", "mb", "mc"}, twoSchedulers());
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    ASSERT_TRUE(c.start()) << c.logs();
    NetnsCluster::Machine& ma = c.machine("ma");
    const std::string resdLog = c.log("ma", "ResourceMgrLog");
    const char* const kListOfMa = "the job list of 0 jobs was read";
    ASSERT_TRUE(TestCluster::waitForText(resdLog, kListOfMa, 60)) << c.logs();
    const int listsBefore = TestCluster::countOf(resdLog, kListOfMa);

    // ma's master is held, so that the resource manager stays down until it is let go.
    const pid_t resd = c.daemonOf(ma, "Brev_resource_mgr");
    ASSERT_GT(resd, 1) << c.logs();
    ASSERT_EQ(kill(ma.master, SIGSTOP), 0);
    ASSERT_EQ(kill(resd, SIGKILL), 0);
    auto gone = [resd] {
        std::string st = TestCluster::readFile("/proc/" + std::to_string(resd) + "/stat");
        size_t at = st.rfind(") ");
        return at == std::string::npos || st.compare(at + 2, 1, "Z") == 0;
    };
    ASSERT_TRUE(waitUntil(gone, std::chrono::seconds(30)));
    const std::string d = c.jobDir();
    std::string out;
    ASSERT_EQ(c.submitOn("mb", "echo run >> " + d + "/job.runs\nwhile [ ! -f " + d + "/go ]; do sleep 0.1; done\n",
                         out),
              "mb.1")
        << out << c.logs();
    // Running: the central manager has it.
    ASSERT_TRUE(TestCluster::waitForText(d + "/job.runs", "run", 60)) << c.logs();

    c.killMachine("mb");
    c.cluster().addLines("mb", {"SCHEDD_FENCED = true"});
    c.cluster().write();
    ASSERT_EQ(kill(ma.master, SIGCONT), 0);
    ASSERT_EQ(kill(ma.master, SIGHUP), 0);
    // The new resource manager holds ma's jobs (none) before the move.
    ASSERT_TRUE(TestCluster::waitForCount(resdLog, kListOfMa, listsBefore + 1, 60)) << c.logs();
    c.runCommand(ma, {"bvrq"}, out);
    EXPECT_EQ(out.find("mb.1.0"), std::string::npos) << out;

    ASSERT_TRUE(spoolOfMbMovedToMa(c, out));
    EXPECT_NE(out.find("The records for job mb.1@ma were successfully transferred."), std::string::npos) << out;
    ASSERT_TRUE(waitUntil(
        [&] {
            c.runCommand(ma, {"bvrq"}, out);
            return out.find("mb.1.0@ma") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << out << c.logs();

    // The job ends at ma, and the resource manager lets it go.
    std::ofstream(d + "/go") << "go\n";
    ASSERT_TRUE(TestCluster::waitForText(c.log("ma", "SchedLog"), "->Completed", 60)) << c.logs();
    EXPECT_TRUE(waitUntil(
        [&] {
            c.runCommand(ma, {"bvrq"}, out);
            return out.find("There is currently no job status to report.") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << out;
}
