// Scale-across between clusters, with the real central manager of a member cluster: what it
// asks of the main cluster's scheduler daemon (played by alpha's gateway a1) when it starts
// and when that daemon resets it.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "daemon/SocketUtil.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

constexpr const char* kBcm = "127.0.7.2";

// Beta, a member of scale-across whose main cluster is alpha: only its central manager runs
// (on bcm); alpha's scheduler daemon on a1 is the test's listener.
struct MemberCentralManager {
    brevtest::TestCluster alpha, beta;
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    std::unique_ptr<AlphaGatewayListener> a1;
    brevtest::Daemon negotiator;
    int pa = brevtest::freePort(kA1), sslPort = brevtest::freePort(kBcm), port = brevtest::freePort(kBcm);
    std::string log() const { return brevtest::TestCluster::readFile(beta.dir() + "/NegotiatorLog"); }

    std::string start() {
        signal(SIGPIPE, SIG_IGN);
        ka = std::make_unique<brevtest::ClusterKeys>(alpha.dir(), "alpha");
        kb = std::make_unique<brevtest::ClusterKeys>(beta.dir(), "beta");
        const std::string alphaStanza = "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nSCHEDD_SSL_PORT = " +
                                        std::to_string(pa) + "\nADDRESSES = a1=" + kA1 + "\n";
        const std::string betaStanza = "[cluster beta]\nSCALE_ACROSS = true\nCENTRAL_MANAGER_LIST = bcm\n"
                                       "NEGOTIATOR_SSL_PORT = " + std::to_string(sslPort) + "\nADDRESSES = bcm=" + kBcm +
                                       "\n";
        for (auto& kv : ka->settings()) alpha.set(kv.first, kv.second);
        alpha.set("MULTICLUSTER", "true");
        alpha.set("SCALE_ACROSS_MAIN", "alpha");
        alpha.machine("a1", kA1);
        alpha.appendText(alphaStanza + betaStanza);
        alpha.write();
        for (auto& kv : kb->settings()) beta.set(kv.first, kv.second);
        beta.set("MULTICLUSTER", "true");
        beta.set("SCALE_ACROSS_MAIN", "alpha");
        beta.set("CENTRAL_MANAGER_LIST", "bcm");
        beta.set("LOG", beta.dir());
        beta.set("SPOOL", beta.dir());
        beta.set("NEGOTIATOR_LOG", beta.dir() + "/NegotiatorLog");
        beta.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_MUSTER");
        beta.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        beta.set("NEGOTIATOR_SSL_PORT", std::to_string(sslPort));
        beta.machine("bcm", kBcm);
        beta.appendText(betaStanza + alphaStanza);
        beta.write();
        std::string why = ka->make(alpha.masterFile(), "a1");
        if (why.empty()) why = kb->make(beta.masterFile(), "bcm");
        if (!why.empty()) return why;
        ka->authorize(*kb);
        kb->authorize(*ka);
        a1 = std::make_unique<AlphaGatewayListener>(ka->key, ka->cert, ka->authorized, pa);
        a1->answersJobFetch = true;
        if (!a1->ready()) return "alpha's gateway cannot listen";
        if (!negotiator.start("Brev_negotiator", {"-f"}, beta.env("bcm"), beta.dir() + "/negotiator.out"))
            return "the central manager did not start";
        if (!brevtest::TestCluster::waitForText(beta.dir() + "/NegotiatorLog", "listening for other clusters on port"))
            return "the central manager does not listen for other clusters:\n" + log();
        return "";
    }

    // RemoteResetCM from a1 to beta's central manager over TLS.
    bool resetFromAlpha() {
        SslSecurity tls;
        std::string error;
        if (tls.initializeSsl(ka->key, ka->cert, ka->authorized, error) != 0) return false;
        int fd = brev::connectInetFd(kBcm, sslPort, false, 5, kA1);
        if (fd < 0) return false;
        SslFileDesc conn(fd);
        if (tls.startClient(conn, "test:bcm", "beta", 5, error) != 0) return false;
        BvStream s(&conn, false);
        s.encode();
        s.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::RemoteResetCM));
        return s.routeHeader() && s.endofrecord(TRUE);
    }
};

}  // namespace

TEST(ScaleAcrossMember, ItsCentralManagerFetchesItsShareAtItsStartAndAgainAfterTheOwnersReset) {
    MemberCentralManager m;
    ASSERT_EQ("", m.start());
    // At its start: the share of the main cluster's inbound scheduler daemon, then the queue.
    ASSERT_TRUE(m.a1->waitForRequests(Trans::RemoteSendAllJobs, 1)) << m.log();
    EXPECT_EQ("beta", m.a1->fetchedFor());
    ASSERT_TRUE(m.a1->waitForRequests(Trans::RemoteEnableNegotiatorQueue, 1)) << m.log();
    // The owner's reset: the same again.
    ASSERT_TRUE(m.resetFromAlpha());
    ASSERT_TRUE(m.a1->waitForRequests(Trans::RemoteSendAllJobs, 2)) << m.log();
    ASSERT_TRUE(m.a1->waitForRequests(Trans::RemoteEnableNegotiatorQueue, 2)) << m.log();
    EXPECT_NE(m.log().find("SA: Reset from a1 of cluster alpha."), std::string::npos) << m.log();
}
