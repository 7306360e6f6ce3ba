// A scale-across step at the real scheduler daemon of the main cluster alpha: its central
// manager (a fake) names the clusters (173), hands over their buffers (108) and orders the
// start (110); the central managers of beta and gamma (played over TLS with their clusters'
// keys from their configured addresses) send the machines they assigned (109). Beta's and
// gamma's inbound hosts are fakes that take the distributing copies; the machines of both
// clusters are fake execution daemons that record the start orders.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqScaleAcrossClusters.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "wire/BvStream.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/SslFileDesc.h"

using namespace sqtest;
using namespace sqtest::sa;

namespace {

struct ScaleAcross : ::testing::Test {
    brevtest::Munged mb;
    ScaleAcrossClusters t;
    void SetUp() override {
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
    }
};

}  // namespace

// Alpha, beta and gamma each with its own central manager, and beta's and gamma's inbound
// hosts with their own scheduler daemons: a scale-across job submitted in alpha is distributed
// by alpha's central manager to beta and gamma, whose central managers match the distributing
// copies on their own machines and send them to alpha's daemon; the step starts on both.
TEST_F(ScaleAcross, AJobSubmittedInTheMainClusterStartsOnTheMembersMachinesThroughTheirCentralManagers) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
    const char* user = "bvrsa_t1";
    if (!brevtest::ensureUser(user, "/tmp", "/bin/sh")) BREV_SKIP_UNLESS_CI("cannot create the test user");
    ScaleAcrossClusters three(1);
    three.realManagers = true;
    ASSERT_EQ("", three.start());
    ASSERT_TRUE(three.reportMachines());
    std::string job = three.submit(user, "class = small\nexecutable = /bin/true\n");
    ASSERT_FALSE(job.empty()) << three.a->logText();
    std::string step = job + ".0";
    auto logs = [&] {
        std::string t = three.a->logText() + "\n--- alpha's central manager\n" + three.alphaCmLog();
        for (auto& r : three.remotes)
            t += "\n--- " + r->name + "\n" + r->setup->logText() + "\n--- its central manager\n" + r->negotiatorLog();
        return t;
    };
    // Each member took its copy, announced it to its central manager and deleted it.
    for (auto& r : three.remotes)
        ASSERT_TRUE(r->setup->logHas("SA: delete the distributing SA job " + job, 60)) << r->name << "\n" << logs();
    // One start order per cluster, each with its own buffers; the first cluster's tree first
    // (alpha's central manager names no master machine: the first machine leads).
    ASSERT_TRUE(three.orders.waitFor(2)) << logs();
    std::vector<SeenOrder> seen = three.orders.seen();
    ASSERT_EQ(2u, seen.size());
    const char* names[] = {"beta", "gamma"};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(names[i]);
        RemoteCluster& r = three.remote(names[i]);
        EXPECT_EQ(r.machines[0], seen[i].at);
        EXPECT_EQ(r.machines, seen[i].destinations);
        EXPECT_EQ("step=" + step + " cluster=" + names[i] + " part=" + std::to_string(i + 1) + " of=2", seen[i].jobMap);
        EXPECT_EQ(std::string("cluster=") + names[i] + " owner=" + user, seen[i].credMap);
        EXPECT_TRUE(brevtest::TestCluster::waitForText(r.setup->cluster.dir() + "/NegotiatorLog",
                                                       "SA: Sending 1 machines of cluster " + std::string(names[i]) +
                                                           " for step " + step))
            << logs();
    }
    EXPECT_TRUE(brevtest::TestCluster::waitForText(three.a->cluster.dir() + "/NegotiatorLog",
                                                   "SA: Distributing job " + job + " to 2 clusters."));
    EXPECT_TRUE(three.a->waitStepState(step, "Pending(new)")) << logs();
}

TEST_F(ScaleAcross, DistributeJobServesTheConfiguredClustersAndReportsTheOthers) {
    ASSERT_EQ("", t.start());
    std::string job = t.submit();
    ASSERT_FALSE(job.empty()) << t.a->logText();
    // An unconfigured cluster is reported with 183 (reason 0); beta and gamma get distributing
    // copies (flag 1, no executable); the answer is 0.
    EXPECT_EQ(0, t.distribute(job, {"delta", "beta", "gamma"}));
    ASSERT_TRUE(brevtest::waitUntil([&] { return t.failCount() >= 1; }));
    ASSERT_TRUE(brevtest::waitUntil([&] { return t.remote("beta").inbound->taken >= 1 && t.remote("gamma").inbound->taken >= 1; })) << t.a->logText();
    {
        std::lock_guard<std::mutex> g(t.mu);
        EXPECT_EQ(stepOf(job), t.fails[0].stepId.str());
        EXPECT_EQ("delta", t.fails[0].cluster.str());
        EXPECT_EQ(0, t.fails[0].reason);
    }
    EXPECT_EQ(std::vector<int>{1}, t.remote("beta").inbound->flags);
    EXPECT_EQ(std::vector<std::string>{job}, t.remote("beta").inbound->jobs);
    EXPECT_EQ(std::vector<int>{1}, t.remote("gamma").inbound->flags);
    // A job alpha does not hold: 1, and nothing goes anywhere. The next report shows that none
    // came before it.
    EXPECT_EQ(1, t.distribute("a1.9999", {"delta", "beta"}));
    EXPECT_EQ(0, t.distribute(job, {"epsilon"}));
    ASSERT_TRUE(brevtest::waitUntil([&] { return t.failCount() >= 2; }));
    {
        std::lock_guard<std::mutex> g(t.mu);
        EXPECT_EQ(2u, t.fails.size());
        EXPECT_EQ("epsilon", t.fails[1].cluster.str());
    }
    EXPECT_EQ(1u, t.remote("beta").inbound->received());
    EXPECT_EQ(1u, t.remote("gamma").inbound->received());
    // The buffers go only to a step cluster the job has.
    EXPECT_EQ(1, t.jobMap(job, "beta"));
    EXPECT_EQ(0, t.jobMap(job, "delta"));
    EXPECT_EQ(0, t.jobMap("a1.9999", "beta"));
}

TEST_F(ScaleAcross, TheStepStartsOnBothClustersMasterFirstEachWithItsOwnBuffers) {
    ASSERT_EQ("", t.start());
    std::string job = distributedJob(t);
    ASSERT_FALSE(job.empty()) << t.a->logText();
    std::string step = stepOf(job);
    // Only a central manager of the cluster the request names sends its machines: beta's
    // central manager naming gamma, and beta's inbound host naming beta, are refused.
    EXPECT_EQ(-1, t.resources(t.remote("beta").cm(), *t.remote("beta").tls, job, "gamma", kDispatch, t.remote("beta").machines));
    EXPECT_EQ(-1, t.resources(t.remote("beta").gateway(), *t.remote("beta").tls, job, "beta", kDispatch, t.remote("beta").machines));
    // A step that cannot be read takes nothing and is answered -1.
    EXPECT_EQ(-1, t.resources(t.remote("beta").cm(), *t.remote("beta").tls, job, "beta", kDispatch, t.remote("beta").machines, true));
    // Gamma's machines first, before the order.
    EXPECT_EQ(1, t.fromGamma(job));
    // Gamma again for the same dispatch: refused, the first machines stay.
    EXPECT_EQ(-1, t.fromGamma(job));
    EXPECT_TRUE(t.a->logHas("2 machines have already been received from cluster gamma."));
    // The order waits for beta; beta's machines start the step.
    EXPECT_EQ(1, t.dispatch(job, {"beta", "gamma"}, t.remote("gamma").machines[1].c_str()));
    EXPECT_TRUE(t.orders.seen().empty());
    EXPECT_EQ(1, t.fromBeta(job));
    ASSERT_TRUE(t.orders.waitFor(2)) << t.a->logText();
    std::vector<SeenOrder> seen = t.orders.seen();
    // The master machine's cluster first, its tree rooted at the master machine.
    EXPECT_EQ(t.remote("gamma").machines[1], seen[0].at);
    EXPECT_EQ((std::vector<std::string>{t.remote("gamma").machines[1], t.remote("gamma").machines[0]}), seen[0].destinations);
    EXPECT_EQ("JM-gamma", seen[0].jobMap);
    EXPECT_EQ("CM-gamma", seen[0].credMap);
    EXPECT_EQ(t.remote("beta").machines[0], seen[1].at);
    EXPECT_EQ((std::vector<std::string>{t.remote("beta").machines[0], t.remote("beta").machines[1]}), seen[1].destinations);
    EXPECT_EQ("JM-beta", seen[1].jobMap);
    EXPECT_EQ("CM-beta", seen[1].credMap);
    EXPECT_TRUE(t.a->waitStepState(step, "Pending(new)"));
    EXPECT_TRUE(t.a->cm->waitFor(transNumber(Trans::JobPending)));
}

TEST_F(ScaleAcross, AStepWithoutAllItsMachinesInTimeOrWithAnotherDispatchTimeIsVacated) {
    ASSERT_EQ("", t.start(2));
    std::string job = distributedJob(t);
    ASSERT_FALSE(job.empty()) << t.a->logText();
    std::string step = stepOf(job);
    EXPECT_EQ(1, t.fromGamma(job));
    // Two orders while beta never answers: one time-out, one vacate.
    EXPECT_EQ(1, t.dispatch(job, {"beta", "gamma"}));
    EXPECT_EQ(1, t.dispatch(job, {"beta", "gamma"}));
    ASSERT_TRUE(t.a->logHas("Step " + step + " timed out waiting for resources.", 30)) << t.a->logText();
    EXPECT_TRUE(t.a->cm->waitFor(transNumber(Trans::JobVacated)));
    // The step's other clusters hear the vacate too (177; the step is back in the queue by
    // then, its dispatch time cleared, as in the report to alpha's central manager).
    for (const char* c : {"beta", "gamma"}) {
        FakeRemoteCM& cm = *t.remote(c).centralManager;
        ASSERT_TRUE(cm.waitFor(1)) << c << "\n" << t.a->logText();
        EXPECT_EQ(std::to_string(transNumber(Trans::RemoteJobVacated)) + " " + step + " 0", cm.got()[0]) << c;
    }
    // Back in the queue: no machines are held any more, so gamma's come again; gamma's
    // dispatch time is unknown, beta's the step's. The order vacates the step.
    EXPECT_EQ(1, t.fromGamma(job, 0));
    EXPECT_EQ(1, t.fromBeta(job));
    EXPECT_EQ(-1, t.dispatch(job, {"beta", "gamma"}));
    EXPECT_TRUE(t.a->logHas("Dispatch time (UNKNOWN) sent by cluster gamma for step " + step +
                            " is inconsistent with the step dispatch time (" + brev::dispatchTimeText(kDispatch) + ")."));
    EXPECT_TRUE(t.a->cm->waitFor(transNumber(Trans::JobVacated), 2));
    EXPECT_TRUE(t.orders.seen().empty());
    std::string log = t.a->logText();
    size_t n = 0;
    for (size_t at = log.find("timed out waiting for resources."); at != std::string::npos;
         at = log.find("timed out waiting for resources.", at + 1))
        n++;
    EXPECT_EQ(1u, n);
}

TEST_F(ScaleAcross, ARestartedDaemonKeepsTheClustersWithAJobMapWithTheirMachines) {
    ASSERT_EQ("", t.start());
    // Only beta got its buffers: gamma takes no part after a restart.
    std::string job = distributedJob(t, {"beta"});
    ASSERT_FALSE(job.empty()) << t.a->logText();
    std::string step = stepOf(job);
    EXPECT_EQ(1, t.fromBeta(job));
    t.a->schedd().stop(SIGTERM);
    ASSERT_EQ("", t.restart());
    // Beta's machines came back with the step; gamma is no step cluster any more.
    EXPECT_EQ(-1, t.fromBeta(job));
    EXPECT_TRUE(t.a->logHas("2 machines have already been received from cluster beta."));
    EXPECT_EQ(-1, t.fromGamma(job));
    EXPECT_TRUE(t.a->logHas("Step cluster, gamma, not found for step " + step + "."));
    // Beta's dispatch time came back too: the order starts the step at once.
    EXPECT_EQ(1, t.dispatch(job, {"beta"}));
    ASSERT_TRUE(t.orders.waitFor(1)) << t.a->logText();
    EXPECT_EQ("JM-beta", t.orders.seen()[0].jobMap);
}

// The step runs and completes on both clusters' machines: the central managers of its
// clusters hear Pending, then Running (175) and Completed (178), each with the step's
// dispatch time.
TEST_F(ScaleAcross, TheStepClustersCentralManagersHearTheStepRunAndComplete) {
    t.reportingMachines = true;
    ASSERT_EQ("", t.start());
    std::string job = distributedJob(t);
    ASSERT_FALSE(job.empty()) << t.a->logText();
    std::string step = stepOf(job);
    ASSERT_EQ(1, t.fromGamma(job));
    ASSERT_EQ(1, t.dispatch(job, {"beta", "gamma"}));
    ASSERT_EQ(1, t.fromBeta(job));
    ASSERT_TRUE(t.orders.waitFor(2)) << t.a->logText();
    std::vector<std::string> all = t.remote("beta").machines;
    all.insert(all.end(), t.remote("gamma").machines.begin(), t.remote("gamma").machines.end());
    // Each report is answered before it is acted on: each state is waited for.
    struct {
        int code;
        const char* state;
    } steps[] = {{2, "->Starting(new)"}, {4, "->Running(new)"}, {11, "->Completed(new)"}};
    for (const auto& st : steps) {
        for (const std::string& m : all)
            EXPECT_TRUE(accepted(report(m.c_str(), t.a->port, step, kDispatch, st.code))) << m << " " << st.code;
        ASSERT_TRUE(t.a->waitStepState(step, st.state)) << t.a->logText();
    }
    std::string d = " " + step + " " + std::to_string(kDispatch);
    auto n = [](Trans x) { return std::to_string(transNumber(x)); };
    std::vector<std::string> want = {n(Trans::RemoteJobPending) + d, n(Trans::RemoteJobStarted) + d,
                                     n(Trans::RemoteCMCompletion) + d};
    for (const char* c : {"beta", "gamma"}) {
        SCOPED_TRACE(c);
        FakeRemoteCM& cm = *t.remote(c).centralManager;
        EXPECT_TRUE(cm.waitFor(want.size())) << t.a->logText();
        EXPECT_EQ(want, cm.got());
    }
}

// Another cluster's central manager fetches its share again (181): only the jobs with a step
// cluster of its own, each with only that cluster's machines and its buffers, then the count.
TEST_F(ScaleAcross, RemoteSendAllJobsGivesBetasCentralManagerOnlyBetasShare) {
    ASSERT_EQ("", t.start());
    std::string job = distributedJob(t);
    ASSERT_FALSE(job.empty()) << t.a->logText();
    ASSERT_EQ(1, t.fromGamma(job));
    ASSERT_EQ(1, t.dispatch(job, {"beta", "gamma"}, t.remote("gamma").machines[1].c_str()));
    ASSERT_EQ(1, t.fromBeta(job));
    ASSERT_TRUE(t.orders.waitFor(2)) << t.a->logText();
    // A job of gamma alone is no share of beta's.
    std::string other = t.submit();
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(0, t.distribute(other, {"gamma"}));

    RemoteCluster& beta = t.remote("beta");
    auto fetch = [&](const std::string& from, const char* cluster, bw::RemoteJobListAnswer& a) {
        int fd = brev::connectInetFd(kA1, t.pa, false, 5, from.c_str());
        if (fd < 0) return false;
        SslFileDesc conn(fd);
        std::string error;
        if (beta.tls->startClient(conn, "test:a1:" + from, "alpha", 5, error) != 0) return false;
        conn.setReadTimeout(30);
        BvStream s(&conn, false);
        s.encode();
        s.setRouteWord(routeWord(BV_NEGOTIATOR, BV_SCHEDD, transNumber(Trans::RemoteSendAllJobs)));
        if (!s.routeHeader() || !bw::RemoteSendAllJobsRequest{string(cluster)}.encode(s) || !s.endofrecord(TRUE))
            return false;
        s.decode();
        return a.decode(s) != 0;
    };
    bw::RemoteJobListAnswer a;
    ASSERT_TRUE(fetch(beta.cm(), "beta", a)) << t.a->logText();
    ASSERT_EQ(1, a.count);
    ASSERT_EQ(1u, a.jobs.size());
    Job* j = dynamic_cast<Job*>(a.jobs[0].job);
    ASSERT_TRUE(j && j->firstStep());
    EXPECT_EQ(job, j->id().str());
    std::vector<std::string> on;
    for (const StepMachine& sm : j->firstStep()->machines())
        if (sm.machine) on.push_back(sm.machine->name().str());
    EXPECT_EQ(beta.machines, on);
    EXPECT_EQ("JM-beta", std::string(a.jobs[0].jobMap.begin(), a.jobs[0].jobMap.end()));
    EXPECT_EQ("CM-beta", std::string(a.jobs[0].credMap.begin(), a.jobs[0].credMap.end()));
    EXPECT_TRUE(t.a->logHas("RemoteSendAllJobs completed, sent 1 jobs.")) << t.a->logText();
    // Beta's inbound host is no central manager of beta: refused, nothing sent.
    bw::RemoteJobListAnswer refused;
    EXPECT_FALSE(fetch(beta.gateway(), "beta", refused));
    EXPECT_EQ(0, refused.count);
}

// The owner tells the central managers of the step's other clusters what becomes of the step,
// with the step id and the step's dispatch time: a cluster the start order drops hears Removed
// (176), the others Pending (179) when it starts; late machines for the started step reset
// that central manager (180), and machines for a step the owner does not hold get Removed
// with dispatch time 0.
TEST_F(ScaleAcross, TheStepClustersCentralManagersHearWhatBecomesOfTheStep) {
    ASSERT_EQ("", t.start());
    std::string job = distributedJob(t);
    ASSERT_FALSE(job.empty()) << t.a->logText();
    std::string step = stepOf(job);
    ASSERT_EQ(1, t.fromGamma(job));
    ASSERT_EQ(1, t.dispatch(job, {"gamma"}, t.remote("gamma").machines[1].c_str()));
    ASSERT_TRUE(t.orders.waitFor(1)) << t.a->logText();
    EXPECT_TRUE(t.a->logHas("Sending REMOVED status to cluster beta for step " + step + "."));
    EXPECT_EQ(-1, t.fromBeta(job));
    EXPECT_EQ(-1, t.fromBeta("a1.999"));
    std::string d = " " + step + " " + std::to_string(kDispatch);
    auto n = [](Trans x) { return std::to_string(transNumber(x)); };
    struct {
        const char* cluster;
        std::vector<std::string> want;
    } cases[] = {
        {"beta", {n(Trans::RemoteCMJobStatus) + d, n(Trans::RemoteResetCM), n(Trans::RemoteCMJobStatus) + " localhost.999.0 0"}},
        {"gamma", {n(Trans::RemoteJobPending) + d}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cluster);
        FakeRemoteCM& cm = *t.remote(c.cluster).centralManager;
        EXPECT_TRUE(cm.waitFor(c.want.size())) << t.a->logText();
        EXPECT_EQ(c.want, cm.got());
    }
}
