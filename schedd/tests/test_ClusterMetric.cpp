// The choice of a cluster by the cluster_metric installation exit: what a run of the exit
// chose, and, on alpha's real scheduler daemon a1, the exit's arguments and identity, each
// failure as the submitter hears it, and the two ways out of the cluster: through a1 itself
// when it is an outbound daemon for the chosen cluster, else handed on (ForwardRemoteJob 138)
// to alpha's outbound daemon a2, a second real daemon, which sends the job to beta's inbound
// daemon (played by this process with beta's keys, SqRemoteJobSupport.h).
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "config/BvConfig.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Step.h"
#include "schedd/SqClusterMetric.h"
#include "schedd/SqDaemon.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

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

TEST(ClusterMetricStart, AMetricThreadThatCannotStartRefusesTheJobAndGivesItsReferenceBack) {
    brevtest::TestCluster cluster;
    const std::string exitPath = cluster.dir() + "/metric";
    std::ofstream(exitPath) << "#!/bin/sh\necho beta\n";
    chmod(exitPath.c_str(), 0755);
    cluster.set("CLUSTER_METRIC", exitPath);
    cluster.write();
    setenv("BREV_CFG", cluster.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "localhost", 1);
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    static SqDaemon* d = new SqDaemon(1);
    auto* job = static_cast<SqJob*>(SqJob::createSqJob());
    job->get_ref("test");
    job->submitHost = "a1";
    job->number = 7;
    auto* ci = new ClusterInfo;
    ci->metricRequest = 1;
    job->clusterInfo(ci);
    auto* sj = new ScheddJob(job);
    sj->get_ref("test");
    auto refs = [&] {
        int n = sj->get_ref("peek");
        sj->rel_ref("peek");
        return n - 1;
    };
    const int before = refs();
    // No thread may start: one runs, and the limit is one.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> running;
    ASSERT_GE(Thread::startFn([released, &running] {
                  running.set_value();
                  released.wait();
              },
                              "blocker"),
              0);
    running.get_future().wait();
    Thread::setMaxThreads(Thread::activeThreadCount());
    string message;
    EXPECT_EQ(d->processClusterMetric(sj, message), 3);
    Thread::setMaxThreads(0);
    release.set_value();
    EXPECT_EQ(message.str(), "bvsubmit: 2539-827 The job a1.7 requested cluster_metric decision, but an error "
                             "occurred invoking the cluster_metric installation exit.\n");
    EXPECT_EQ(refs(), before);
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
    // a2: alpha's outbound daemon, a real one beside a1, with a configuration of its own. The
    // first outbound host, "gone", is no machine of a1's configuration: its queue refuses the
    // hand-on, and a2, the next, gets it.
    Layout l = clusterLayout("a", "127.0.6", false);
    l.own = "a2";
    l.ownAddress = kA2;
    l.others = {{"a1", kJobA1}};
    ScheddSetup a2(l);
    moreAlpha = [&](ScheddSetup& a) { a.cluster.addLines("a2", {"SCHEDD_STREAM_PORT = " + std::to_string(a2.port)}); };
    ASSERT_NO_FATAL_FAILURE(start(true, "gone a2"));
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
    EXPECT_TRUE(c.a->logHas("(MUSTER) RemoteJobOutboundTransaction: Failed to send remote job " + id +
                            " to Schedd on gone, "));
    EXPECT_TRUE(c.a->logHas("(MUSTER) ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd a2."));
    ASSERT_EQ(b1.received(), 1u);
    EXPECT_EQ(b1.jobs[0], id);
    EXPECT_EQ(b1.routes[0], "alpha via a2");
    // Neither of alpha's daemons keeps it.
    expectGone(id);
    EXPECT_TRUE(a2.logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << a2.logText();
    EXPECT_EQ(reports.reports().size(), 2u);
}

// ---------------------------------------------------------------- the job runs in beta

namespace {

// Alpha's gateway a1 (where the exit runs, no outbound daemon) and its outbound daemon a2 run
// real scheduler daemons beside fake central managers; beta is a whole one-machine cluster
// (node1 on 127.0.0.1, its inbound and outbound daemon).
struct ClusterMetricRoad : ::testing::Test {
    std::unique_ptr<brevtest::OneMachine> beta;
    std::unique_ptr<ScheddSetup> a1, a2;
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    std::string exitPath;
    // Set before SetUp: beta's cluster_user_mapper exit maps alpha's job user to this user.
    std::string mapTo;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        if (brevtest::OneMachine::jobUser().empty() || !brevtest::ensureUser(kAdmin)) BREV_SKIP_UNLESS_CI("no job user");
        int pa1 = brevtest::freePort(kJobA1), pa2 = brevtest::freePort(kA2), pb = brevtest::freePort("127.0.0.1");
        beta = std::make_unique<brevtest::OneMachine>();
        a1 = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
        Layout l = clusterLayout("a", "127.0.6", false);
        l.own = "a2";
        l.ownAddress = kA2;
        l.others = {{"a1", kJobA1}};
        a2 = std::make_unique<ScheddSetup>(l);
        ka = std::make_unique<brevtest::ClusterKeys>(a1->cluster.dir(), "alpha");
        kb = std::make_unique<brevtest::ClusterKeys>(beta->dir(), "beta");
        auto gateway = [](brevtest::TestCluster& c, const brevtest::ClusterKeys& k, int ownSsl) {
            c.set("MUNGE_SOCKET", brevtest::testMungeSocket());
            c.set("MULTICLUSTER", "true");
            c.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
            for (const auto& [key, v] : k.settings()) c.set(key, v);
        };
        // Beta's reports go back through a2, the outbound daemon the job passed.
        const std::string alphaStanzas = "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a2\n[cluster beta]\n"
                                         "INBOUND_HOSTS = node1\nOUTBOUND_HOSTS = node1\nSCHEDD_SSL_PORT = " +
                                         std::to_string(pb) + "\nADDRESSES = node1=127.0.0.1\n";
        gateway(a1->cluster, *ka, pa1);
        a1->cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        chmod(a1->cluster.dir().c_str(), 0755);
        exitPath = a1->cluster.dir() + "/metric";
        std::ofstream(exitPath) << "#!/bin/sh\necho beta\n";
        chmod(exitPath.c_str(), 0755);
        a1->cluster.set("CLUSTER_METRIC", exitPath);
        a1->cluster.addLines("a2", {"SCHEDD_STREAM_PORT = " + std::to_string(a2->port)});
        a1->cluster.appendText(alphaStanzas);
        a1->cluster.write();
        gateway(a2->cluster, *ka, pa2);
        a2->cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        a2->cluster.appendText(alphaStanzas);
        a2->cluster.write();
        brevtest::TestCluster& bc = beta->cluster();
        gateway(bc, *kb, pb);
        bc.set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_MUSTER");
        if (!mapTo.empty()) {
            // The administrator account runs the exit: it must reach it.
            chmod(beta->dir().c_str(), 0755);
            const std::string mapper = beta->dir() + "/mapper";
            std::ofstream(mapper) << "#!/bin/sh\ncase \"$1\" in " << brevtest::OneMachine::jobUser() << ") echo " << mapTo
                                  << " ;; esac\n";
            chmod(mapper.c_str(), 0755);
            bc.set("CLUSTER_USER_MAPPER", mapper);
        }
        bc.appendText("[cluster beta]\nINBOUND_HOSTS = node1\nOUTBOUND_HOSTS = node1\n[cluster alpha]\n"
                      "INBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a2\nSCHEDD_SSL_PORT = " + std::to_string(pa2) +
                      "\nADDRESSES = a1=" + kJobA1 + " a2=" + kA2 + "\n");
        bc.write();
        ASSERT_EQ(ka->make(a1->cluster.masterFile(), "a1"), "");
        ASSERT_EQ(kb->make(bc.masterFile(), "node1"), "");
        brev::setCredentialSocket(brevtest::testMungeSocket());
        ka->authorize(*kb);
        kb->authorize(*ka);
        ASSERT_TRUE(a1->start() && a1->started()) << a1->logText();
        ASSERT_TRUE(a2->start() && a2->started()) << a2->logText();
        ASSERT_TRUE(beta->start());
    }

    // Submits at a1 (from a2's address, a machine of alpha: 127.0.0.1 is beta's gateway in this
    // layout) a job of alpha's job user that leaves the choice between gamma and beta to the
    // exit and runs `script`; its number, 0 when the submission failed.
    int submit(ReportPort& reports, const std::string& script) {
        const std::string user = brevtest::OneMachine::jobUser();
        brev::wire::JobIdAnswer given{"", -2, ""};
        if (!sendFrom(kA2, a1->port, 8, transNumber(Trans::GetJobid), nullptr,
                      [&](BvStream& s) { return given.decode(s) != 0; }) ||
            given.number <= 0)
            return 0;
        int n = given.number;
        Job* j = makeJob(n, user, 1, "a1");
        auto* ci = new ClusterInfo;
        ci->metricRequest = 1;
        ci->clusterList = {string("gamma"), string("beta")};
        ci->submittingCluster = "alpha";
        ci->submittingUser = string(user.c_str());
        ci->submittingScheddHost = "a1";
        ci->reportPort = reports.peer.port();
        j->clusterInfo(ci);
        const std::string exe = a1->cluster.dir() + "/job.sh", jcf = a1->cluster.dir() + "/job.cmd";
        std::ofstream(exe) << "#!/bin/sh\n" << script;
        std::ofstream(jcf) << "executable = /bin/true\n";
        int first = 0, second = 0;
        bool ok = sqtest::arriveFrom(kA2, a1->port, j, {exe}, jcf, &first, &second);
        j->rel_ref("test");
        return ok && first == 1 && second == 1 ? n : 0;
    }
    std::string betaLog() { return brevtest::TestCluster::readFile(beta->log("SchedLog")); }
    // The job went through a2 to beta, and its step completed there once.
    void expectRunInBeta(ReportPort& reports, const std::string& id) {
        EXPECT_TRUE(reports.told("Job " + id + " assigned to local outbound Schedd a2.\n"))
            << a1->logText() << a2->logText();
        EXPECT_TRUE(reports.told("Job " + id + " has been submitted to cluster \"beta\"\n")) << a2->logText() << betaLog();
        const std::string step = id + ".0";
        EXPECT_TRUE(brevtest::waitUntil([&] { return brevtest::OneMachine::completions(betaLog())[step] == 1; },
                                        std::chrono::seconds(180)))
            << betaLog();
    }
};

}  // namespace

TEST_F(ClusterMetricRoad, AJobWhoseExitChoosesBetaIsHandedOnToAlphasOutboundDaemonAndRunsToItsEndInBeta) {
    ReportPort reports;
    int n = submit(reports, "exit 0\n");
    ASSERT_GT(n, 0) << a1->logText();
    const std::string id = "a1." + std::to_string(n);
    expectRunInBeta(reports, id);
    // Neither of alpha's daemons keeps anything of it.
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", n);
    auto holds = [&](const std::string& spool) {
        bool found = false;
        DIR* d = opendir(spool.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
        if (d) closedir(d);
        return found;
    };
    EXPECT_TRUE(brevtest::waitUntil([&] { return !holds(a1->spool); }, std::chrono::seconds(60)));
    EXPECT_TRUE(a1->logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << a1->logText();
    EXPECT_TRUE(a2->logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << a2->logText();
}

namespace {

constexpr const char* kMapped = "brevmapped";

// Beta's cluster_user_mapper exit maps alpha's job user to kMapped.
struct MappedClusterMetricRoad : ClusterMetricRoad {
    void SetUp() override {
        if (geteuid() != 0 || !brevtest::ensureUser(kMapped)) BREV_SKIP_UNLESS_CI("cannot make the test user");
        mapTo = kMapped;
        ClusterMetricRoad::SetUp();
    }
};

}  // namespace

TEST_F(MappedClusterMetricRoad, AJobOfAlphasUserRunsToItsEndInBetaAsTheUserBetasMapperNames) {
    // The job writes whom it runs as where every user may write.
    const std::string who = beta->dir() + "/who";
    ASSERT_EQ(mkdir(who.c_str(), 0777), 0);
    ASSERT_EQ(chmod(who.c_str(), 01777), 0);
    ReportPort reports;
    int n = submit(reports, "id -un > " + who + "/ran\n");
    ASSERT_GT(n, 0) << a1->logText();
    expectRunInBeta(reports, "a1." + std::to_string(n));
    EXPECT_EQ(brevtest::TestCluster::readFile(who + "/ran"), std::string(kMapped) + "\n") << betaLog();
}
