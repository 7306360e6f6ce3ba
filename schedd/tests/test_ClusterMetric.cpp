// The choice of a cluster by the cluster_metric installation exit: what a run of the exit
// chose, and, on alpha's real scheduler daemon a1, the exit's arguments and identity, each
// failure as the submitter hears it, and the two ways out of the cluster: through a1 itself
// when it is an outbound daemon for the chosen cluster, else handed on (ForwardRemoteJob 138)
// to alpha's outbound daemon a2, a second real daemon, which sends the job to beta's inbound
// daemon (played by this process with beta's keys, SqRemoteJobSupport.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "model/ClusterInfo.h"
#include "schedd/SqClusterMetric.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"

using namespace sqtest;

TEST(ClusterMetricChoice, OnlyAnExitThatEndedWellNamesTheClusterWithTheFirstLineOfItsOutput) {
    const std::string longLine(9000, 'x');
    struct Case {
        const char* what;
        std::string out;
        int status;
        bool inTime;
        int readError;
        bool failed;
        int code;
        std::string cluster;
    } cases[] = {
        {"one line", "beta\n", 0, true, 0, false, 0, "beta"},
        {"several lines", "beta\ngamma\n", 0, true, 0, false, 0, "beta"},
        {"no newline", "beta", 0, true, 0, false, 0, "beta"},
        {"begins with a newline", "\nbeta\n", 0, true, 0, false, 0, ""},
        {"silent", "", 0, true, 0, false, 0, ""},
        {"longer than what is read", longLine, 0, true, 0, false, 0, longLine.substr(0, sqmetric::kAnswerRead)},
        {"exit 3", "beta\n", 3 << 8, true, 0, true, 3, ""},
        {"exit 128", "beta\n", 128 << 8, true, 0, true, 128, ""},
        {"exit 255", "beta\n", 255 << 8, true, 0, true, -1, ""},
        // A name written before the end by a signal, at the time limit or not, is no answer.
        {"killed by a signal", "beta\n", SIGKILL, true, 0, true, 0, ""},
        {"stopped at the time limit", "beta\n", SIGKILL, false, 0, true, 0, ""},
        // Nor is what came before a read of the output failed.
        {"output not read", "beta\n", 0, true, EIO, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sqmetric::ExitRun run;
        run.out = c.out;
        run.status = c.status;
        run.inTime = c.inTime;
        run.readError = c.readError;
        sqmetric::Choice got = sqmetric::choiceOf(run);
        EXPECT_EQ(got.failed, c.failed);
        EXPECT_EQ(got.code, c.code);
        if (!c.failed) {
            EXPECT_EQ(got.cluster, c.cluster);
        }
    }
}

TEST(ClusterMetricChoice, TheChoiceWaitsForTheJobsReadersAndLeavesOnlyTheChosenCluster) {
    auto* job = static_cast<SqJob*>(SqJob::createSqJob());
    job->get_ref("test");
    auto* ci = new ClusterInfo;
    ci->metricRequest = 1;
    ci->clusterList = {string("beta"), string("gamma")};
    job->clusterInfo(ci);
    auto* sj = new ScheddJob(job);
    sj->get_ref("test");
    // A reader holds the record (an exchange encoding the job): the choice waits for it.
    sj->ShareLock("test");
    auto recorded = std::async(std::launch::async, [&] { sqmetric::recordChoice(sj, ci, "gamma", "alpha"); });
    EXPECT_EQ(recorded.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_EQ(ci->metricRequest, 1);
    ASSERT_EQ(ci->clusterList.size(), 2u);
    sj->UnLock("test");
    recorded.get();
    EXPECT_EQ(ci->metricRequest, 0);
    EXPECT_EQ(ci->schedulingCluster.str(), "gamma");
    EXPECT_EQ(ci->submittingCluster.str(), "alpha");
    EXPECT_EQ(ci->sendingCluster.str(), "alpha");
    ASSERT_EQ(ci->clusterList.size(), 1u);
    EXPECT_EQ(ci->clusterList[0].str(), "gamma");
    sj->rel_ref("test");
    job->rel_ref("test");
}

// ---------------------------------------------------------------- on alpha's real daemons

namespace {

// The administrator account of the test configurations (BrevUserid's default).
constexpr const char* kAdmin = "brev";
constexpr const char* kA2 = "127.0.6.4";

struct ClusterMetric : ::testing::Test {
    brevtest::Munged mb;
    RemoteJobClusters c;
    std::string exitPath, seen;
    // More of a1's configuration.
    std::function<void(ScheddSetup&)> moreAlpha;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
        if (geteuid() != 0 || !brevtest::ensureUser(kAdmin)) BREV_SKIP_UNLESS_CI("cannot make the test user");
    }
    // Alpha's daemon a1, with CLUSTER_METRIC naming exitPath when `withExit`; `outbound` is
    // alpha's OUTBOUND_HOSTS.
    void start(bool withExit, const std::string& outbound = "a1") {
        c.alphaOutbound = outbound;
        c.configureAlpha = [this, withExit](ScheddSetup& a) {
            // The administrator account runs the exit: it must reach it and write what it saw.
            chmod(a.cluster.dir().c_str(), 0755);
            exitPath = a.cluster.dir() + "/metric";
            seen = a.cluster.dir() + "/seen";
            mkdir(seen.c_str(), 0777);
            chmod(seen.c_str(), 0777);
            if (withExit) a.cluster.set("CLUSTER_METRIC", exitPath);
            a.cluster.set("CLUSTER_EXIT_TIMEOUT", "3");
            if (moreAlpha) moreAlpha(a);
        };
        ASSERT_EQ(c.start(), "");
    }
    void script(const std::string& body, mode_t mode = 0755) {
        unlink(exitPath.c_str());
        std::ofstream(exitPath) << "#!/bin/sh\n" << body;
        chmod(exitPath.c_str(), mode);
    }
    // A job of a1 that leaves the choice among `clusters` to the exit.
    std::string submit(ReportPort& reports, const std::vector<std::string>& clusters = {"beta"}) {
        return c.submitFor(&reports, false, [&](ClusterInfo* ci) {
            ci->metricRequest = 1;
            ci->clusterList.clear();
            for (const std::string& n : clusters) ci->clusterList.push_back(string(n.c_str()));
        });
    }
    // The job was taken out of a1: its spool files and its record.
    void expectGone(const std::string& id) {
        EXPECT_TRUE(brevtest::waitUntil([&] { return !c.spoolHolds(id); }, std::chrono::seconds(30))) << c.a->logText();
        EXPECT_TRUE(c.a->logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << c.a->logText();
    }
};

std::string fill(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

}  // namespace

TEST_F(ClusterMetric, EachFailureOfTheExitIsToldToTheSubmitterAndTheJobIsRemoved) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    const std::string k827 =
        "bvsubmit: 2539-827 The job %J requested cluster_metric decision, but an error occurred invoking the "
        "cluster_metric installation exit.\n";
    struct Case {
        const char* what;
        std::string body;
        mode_t mode;
        std::string text;
    } cases[] = {
        {"not executable", "echo beta\n", 0644,
         "bvsubmit: 2539-826 The Schedd cannot access the cluster_metric installation exit %P. errno=13 [Permission "
         "denied].\n"},
        {"exit 3", "echo beta\nexit 3\n", 0755, k827},
        {"killed by a signal after its answer", "echo beta\nkill -9 $$\n", 0755, k827},
        {"past the time limit", "echo beta\nexec sleep 600\n", 0755, k827},
        {"an empty first line", "echo\necho beta\n", 0755,
         "bvsubmit:  The cluster_metric installation exit returned NULL cluster name.\n"},
        {"no outbound daemon for the answer", "echo C\n", 0755,
         "bvsubmit: 2512-256 An outbound schedd for cluster \"C\" is not configured.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        script(k.body, k.mode);
        ReportPort reports;
        std::string id = submit(reports);
        ASSERT_NE(id, "") << c.a->logText();
        ASSERT_TRUE(reports.waitFor(1, 60)) << c.a->logText();
        auto r = reports.reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].text, fill(fill(k.text, "%J", id), "%P", exitPath));
        EXPECT_EQ(r[0].rc, -1);
        EXPECT_EQ(r[0].type, 1);
        EXPECT_EQ(r[0].jobId, id);
        expectGone(id);
    }
}

TEST_F(ClusterMetric, WithoutTheSettingTheJobIsRefusedAsNotConfigured) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    ReportPort reports;
    std::string id = submit(reports);
    ASSERT_NE(id, "") << c.a->logText();
    ASSERT_TRUE(reports.waitFor(1)) << c.a->logText();
    auto r = reports.reports();
    EXPECT_EQ(r[0].text, "bvsubmit: 2539-828 The job " + id +
                             " requested cluster_metric decision, but the cluster is not configured for CLUSTER_METRIC.\n");
    EXPECT_EQ(r[0].rc, -1);
    EXPECT_EQ(r[0].cmd, transNumber(Trans::JobArrived));
    expectGone(id);
}

TEST_F(ClusterMetric, TheExitGetsEachValueAsOneWordAsTheAdministratorAndTheJobLeavesThroughThisOutboundDaemon) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    FakeInbound b1(kJobB1, c.pb, c.kb.get());
    ASSERT_GE(b1.fd, 0);
    script("{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; id -un; } > " + seen +
           "/args\necho beta\necho gamma\n");
    const std::string odd = "$(id) `id` 'q' \"d\" ;x *";
    ReportPort reports;
    std::string id = submit(reports, {"gam ma", "beta", odd});
    ASSERT_NE(id, "") << c.a->logText();
    ASSERT_TRUE(reports.waitFor(2)) << c.a->logText();
    auto r = reports.reports();
    EXPECT_EQ(r[0].text, "Job " + id + " assigned to local outbound Schedd a1.\n");
    EXPECT_EQ(r[1].text, "Job " + id + " assigned to remote inbound Schedd b1.\n");
    EXPECT_EQ(brevtest::TestCluster::readFile(seen + "/args"),
              "5\n[" + id + "]\n[3]\n[gam ma]\n[beta]\n[" + odd + "]\n" + kAdmin + "\n");
    ASSERT_EQ(b1.received(), 1u);
    EXPECT_EQ(b1.jobs[0], id);
    EXPECT_EQ(b1.routes[0], "alpha via a1");
    expectGone(id);
}

TEST_F(ClusterMetric, AJobForAClusterThisDaemonIsNoOutboundDaemonForIsHandedOnAndSentOnByTheOutboundDaemon) {
    // a2: alpha's outbound daemon, a real one beside a1, with a configuration of its own.
    Layout l = clusterLayout("a", "127.0.6", false);
    l.own = "a2";
    l.ownAddress = kA2;
    l.others = {{"a1", kJobA1}};
    ScheddSetup a2(l);
    moreAlpha = [&](ScheddSetup& a) { a.cluster.addLines("a2", {"SCHEDD_STREAM_PORT = " + std::to_string(a2.port)}); };
    ASSERT_NO_FATAL_FAILURE(start(true, "a2"));
    a2.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
    a2.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
    a2.cluster.set("MULTICLUSTER", "true");
    a2.cluster.set("SCHEDD_SSL_PORT", std::to_string(brevtest::freePort(kA2)));
    for (const auto& [k, v] : c.ka->settings()) a2.cluster.set(k, v);
    a2.cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a2\n[cluster beta]\nINBOUND_HOSTS = b1\n"
                          "OUTBOUND_HOSTS = b1\nSCHEDD_SSL_PORT = " +
                          std::to_string(c.pb) + "\nADDRESSES = b1=" + kJobB1 + "\n");
    a2.cluster.write();
    ASSERT_TRUE(a2.start() && a2.started()) << a2.logText();
    ASSERT_TRUE(a2.logHas("TLS between clusters is set up for cluster alpha")) << a2.logText();
    FakeInbound b1(kJobB1, c.pb, c.kb.get());
    ASSERT_GE(b1.fd, 0);
    script("echo beta\n");
    ReportPort reports;
    std::string id = submit(reports, {"beta", "gamma"});
    ASSERT_NE(id, "") << c.a->logText();
    ASSERT_TRUE(reports.waitFor(2, 90)) << c.a->logText() << a2.logText();
    auto r = reports.reports();
    // Told by a2, which took the job as a submission and sent it to beta.
    EXPECT_EQ(r[0].text, "Job " + id + " assigned to local outbound Schedd a2.\n");
    EXPECT_EQ(r[1].text, "Job " + id + " assigned to remote inbound Schedd b1.\n");
    EXPECT_TRUE(c.a->logHas("(MUSTER) ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd a2."));
    ASSERT_EQ(b1.received(), 1u);
    EXPECT_EQ(b1.jobs[0], id);
    EXPECT_EQ(b1.routes[0], "alpha via a2");
    // Neither of alpha's daemons keeps it.
    expectGone(id);
    EXPECT_TRUE(a2.logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << a2.logText();
    EXPECT_EQ(reports.reports().size(), 2u);
}
