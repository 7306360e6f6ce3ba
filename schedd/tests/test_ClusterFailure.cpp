// Clusters that fail and come back, at the scheduler daemon: the central manager's word that a
// cluster stopped answering (its steps vacated), that it answers again (its central manager
// reset over TLS), and another cluster's central manager fetching its share of the jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/StepVars.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqRoadSupport.h"
#include "wire/BvStream.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/Transactions.h"

using namespace sqtest;
namespace bw = brev::wire;

namespace {

// A request of the central manager at `cm`; its one-int answer, or -99 when none came.
template <class Body>
int fromCentralManager(const char* cm, int port, Trans number, const Body& body) {
    int answer = -99;
    sendFrom(
        cm, port, BV_NEGOTIATOR, transNumber(number), [&](BvStream& s) { return body.encode(s) != 0; },
        [&](BvStream& s) {
            bw::RecoveryAck a{-99};
            if (!a.decode(s)) return false;
            answer = a.value;
            return true;
        });
    return answer;
}

// This cluster, alpha, takes part in a multicluster configuration with gamma; its scheduler
// daemon is no gateway (no TLS needed for what the central manager tells it).
std::vector<std::pair<std::string, std::string>> multicluster() {
    return {{"MULTICLUSTER", "true"}, {"CLUSTER_NAME", "alpha"}, {"SCHEDD_DEBUG", "D_ALWAYS D_MUSTER D_JOB"}};
}

}  // namespace

TEST(ClusterFailure, TheClusterGoesDownAndTheNamedStepsAreVacatedAfterTheAnswer) {
    RoadSetup t(multicluster());
    t.cluster.appendText(std::string("[cluster alpha]\nINBOUND_HOSTS = ") + kExec2 +
                         "\n[cluster gamma]\nCENTRAL_MANAGER_LIST = gcm\nINBOUND_HOSTS = g1\n"
                         "ADDRESSES = gcm=127.0.2.2 g1=127.0.2.3\n");
    t.cluster.write();
    ASSERT_TRUE(t.run()) << t.logText();
    std::string step = runningStep(t, 4000);
    ASSERT_FALSE(step.empty()) << t.logText();

    bw::ClusterFailureRequest r{string("gamma"), {string("localhost.999.0"), string(step.c_str())}};
    EXPECT_EQ(1, fromCentralManager(kCm, t.port, Trans::ClusterFailure, r));
    EXPECT_TRUE(t.logHas("Cluster gamma is marked down.")) << t.logText();
    EXPECT_TRUE(t.logHas("Could not find corresponding ScheddStep for localhost.999.0.")) << t.logText();
    ASSERT_TRUE(t.orders.waitFor(transNumber(Trans::VacateJob))) << t.logText();
    EXPECT_TRUE(t.logHas("Found corresponding ScheddStep for " + step + ".")) << t.logText();

    // A cluster that is not configured changes no flag; its steps are vacated all the same, and
    // an empty list ends the thread at once.
    bw::ClusterFailureRequest none{string("nowhere"), {}};
    EXPECT_EQ(1, fromCentralManager(kCm, t.port, Trans::ClusterFailure, none));
    // Only this cluster's central manager says so.
    EXPECT_EQ(-99, fromCentralManager(kStranger, t.port, Trans::ClusterFailure, r));
    EXPECT_TRUE(t.logHas("refused: only the central manager may send it")) << t.logText();
}

namespace {

// Beta's real scheduler daemon with alpha, which takes part in scale-across, as the other
// cluster; alpha's gateway a1 plays its central manager. Beta is the main scale-across
// cluster, so its daemon asks alpha for its central manager when it starts.
struct ClusterReturn : ::testing::Test, RemoteClusters {
    void SetUp() override {
        alphaCentralManager = true;
        configureBeta = [](ScheddSetup& b) {
            b.cluster.set("SCALE_ACROSS_MAIN", "beta");
            b.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        };
        std::string why = start("SCALE_ACROSS = true\n");
        ASSERT_EQ("", why);
        ASSERT_TRUE(a1->waitForRequests(Trans::RemoteCMContact, 1)) << beta->logText();
        ASSERT_TRUE(beta->logHas("The central manager of cluster alpha is a1.")) << beta->logText();
    }
    const char* betaCm() { return "127.0.7.2"; }
};

}  // namespace

TEST_F(ClusterReturn, ARefetchMarksTheListedClusterUpAndResetsItsCentralManager) {
    // Down first, as a ClusterFailure leaves it.
    bw::ClusterFailureRequest down{string("alpha"), {}};
    ASSERT_EQ(1, fromCentralManager(betaCm(), beta->port, Trans::ClusterFailure, down));
    ASSERT_TRUE(beta->logHas("Cluster alpha is marked down.")) << beta->logText();

    struct {
        const char* what;
        bw::RefetchJobsRequest request;
        int resets, contacts;  // what a1 has had after it
    } cases[] = {
        // A list without alpha leaves it alone.
        {"a list naming another cluster", {bw::RefetchJobsRequest::Listed, {string("gamma")}}, 0, 1},
        // Up again: asked for its central manager again, then reset.
        {"a list naming alpha", {bw::RefetchJobsRequest::Listed, {string("alpha")}}, 1, 2},
        // Every other cluster that takes part in scale-across, is up and has a known manager.
        {"all clusters", {bw::RefetchJobsRequest::AllClusters, {}}, 2, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(1, fromCentralManager(betaCm(), beta->port, Trans::RefetchJobsTx, k.request));
        if (k.resets > 0) {
            EXPECT_TRUE(a1->waitForRequests(Trans::RemoteResetCM, k.resets)) << beta->logText();
            EXPECT_TRUE(beta->logHas("Queuing reset to cluster alpha.")) << beta->logText();
        }
        EXPECT_TRUE(a1->waitForRequests(Trans::RemoteCMContact, k.contacts)) << beta->logText();
        EXPECT_EQ(k.resets, a1->requests(Trans::RemoteResetCM));
    }
    EXPECT_TRUE(beta->logHas("Cluster alpha is marked up.")) << beta->logText();
}

TEST_F(ClusterReturn, RemoteSendAllJobsIsTakenOnlyFromTheCentralManagerOfTheClusterItNames) {
    auto ask = [&](const char* cluster, bw::RemoteJobListAnswer& a) {
        return sendFromAlpha(
            Trans::RemoteSendAllJobs, BV_NEGOTIATOR,
            [&](BvStream& s) { return bw::RemoteSendAllJobsRequest{string(cluster)}.encode(s) != 0; },
            [&](BvStream& s) { return a.decode(s) != 0; });
    };
    // Alpha's central manager for alpha: no scale-across job has a step cluster of alpha.
    bw::RemoteJobListAnswer a;
    ASSERT_TRUE(ask("alpha", a)) << beta->logText();
    EXPECT_EQ(0, a.count);
    EXPECT_TRUE(beta->logHas("RemoteSendAllJobs completed, sent 0 jobs.")) << beta->logText();
    // The jobs of another cluster than the certificate's: no answer.
    bw::RemoteJobListAnswer b;
    EXPECT_FALSE(ask("beta", b));
    EXPECT_TRUE(beta->logHas("Cluster alpha asked for the jobs of cluster beta; refused.")) << beta->logText();
    // Beta's own central manager is no central manager of another cluster.
    int got = -99;
    sendFrom(
        betaCm(), beta->port, BV_NEGOTIATOR, transNumber(Trans::RemoteSendAllJobs),
        [&](BvStream& s) { return bw::RemoteSendAllJobsRequest{string("beta")}.encode(s) != 0; },
        [&](BvStream& s) { return s.route(got) != 0; });
    EXPECT_EQ(-99, got);
    EXPECT_TRUE(beta->logHas("refused: only a central manager of another cluster over TLS may send it"))
        << beta->logText();
}
