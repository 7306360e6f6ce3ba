// Scale-across between clusters, with the real central manager of a member cluster: what it
// asks of the main cluster's scheduler daemon (played by alpha's gateway a1) when it starts
// and when that daemon resets it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/SocketUtil.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/FakePeer.h"
#include "tests/support/MinimalJob.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/Element.h"
#include "wire/ManagerMessages.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;
namespace bw = brev::wire;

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
        beta.machine("b1", kB1);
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
        // Its own stream listener comes up on a thread of its own, apart from that one.
        if (!brevtest::waitForListener(kBcm, port))
            return "the central manager does not listen on its stream port:\n" + log();
        return "";
    }

    // A request from a1 to beta's central manager over TLS: `body` writes it; with `answer`,
    // the one int it is answered with (-100 when none).
    int fromAlpha(Trans t, const std::function<bool(BvStream&)>& body, bool answer) {
        SslSecurity tls;
        std::string error;
        if (tls.initializeSsl(ka->key, ka->cert, ka->authorized, error) != 0) return -100;
        int fd = brev::connectInetFd(kBcm, sslPort, false, 5, kA1);
        if (fd < 0) return -100;
        SslFileDesc conn(fd);
        if (tls.startClient(conn, "test:bcm", "beta", 5, error) != 0) return -100;
        conn.setReadTimeout(30);
        BvStream s(&conn, false);
        s.encode();
        s.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, t));
        if (!s.routeHeader() || !body(s) || !s.endofrecord(TRUE)) return -100;
        if (!answer) return 0;
        s.decode();
        int got = 0;
        return s.route(got) ? got : -100;
    }
    // RemoteResetCM from a1.
    bool resetFromAlpha() { return fromAlpha(Trans::RemoteResetCM, [](BvStream&) { return true; }, false) == 0; }
    // The owner's report of a step (174-179) from a1: its answer.
    int reportFromAlpha(Trans t, const std::string& step) {
        return fromAlpha(
            t,
            [&](BvStream& s) {
                string id(step.c_str());
                int dispatchTime = 1700000100;
                return s.route(id) && s.route(dispatchTime);
            },
            true);
    }

    // Beta's machine bcm reports itself idle with one starter.
    bool machineIdle() {
        brev::wire::MachineReport report{"bcm",
                                         {brev::wire::MachineValue::ofText(25091, string("Idle")),
                                          brev::wire::MachineValue::ofNumber(25087, 1)},
                                         {}};
        return brevtest::sendTransactionFrom(kBcm, port, BV_STARTD, BV_NEGOTIATOR, transNumber(Trans::StartdInfo),
                                             [&](BvStream& s) { return report.encode(s) != 0; });
    }
    // The distributing copy of job a1.<n> of alpha, as beta's inbound daemon b1 took it and
    // announces it; its step id ("" when the announcement was not taken).
    std::string copyArrives(int n) {
        Job* job = brevtest::serialJob(n, "a1", "test");
        job->submitTime = 1700000100;
        job->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTING;
        std::string step = job->firstStep()->id().str();
        bool taken = brevtest::announceJobFrom(kB1, port, job);
        job->rel_ref("test");
        return taken ? step : std::string();
    }
};

}  // namespace

TEST(ScaleAcrossMember, TheDistributingCopysStepGetsMachinesHereWhichGoToTheOwnerAsLocalResources) {
    MemberCentralManager m;
    ASSERT_EQ("", m.start());
    ASSERT_TRUE(m.machineIdle());
    // The copy beta's inbound daemon b1 took and announces: owned by a1 of alpha.
    std::string step = m.copyArrives(4);
    ASSERT_FALSE(step.empty()) << m.log();
    // Its machines go to the owner over TLS, with the dispatch time every cluster gives it.
    ASSERT_TRUE(m.a1->waitForRequests(Trans::LocalResourcesTx, 1)) << m.log();
    EXPECT_EQ("beta " + step + " 1700000100", m.a1->resourcesFor());
    EXPECT_NE(m.log().find("SA: Sending 1 machines of cluster beta for step " + step + " to a1 of cluster alpha."),
              std::string::npos)
        << m.log();
}

// The owner's reports of a step (174-179) are answered 1 and act as the same reports of a
// scheduler daemon of this cluster: a running or pending step keeps its machines, a vacated or
// rejected one gives them back and is matched again, an ended or removed one gives them to the
// next step. Only a gateway of another cluster sends them.
TEST(ScaleAcrossMember, TheOwnersReportsOfAStepKeepOrFreeItsMachinesHere) {
    MemberCentralManager m;
    ASSERT_EQ("", m.start());
    ASSERT_TRUE(m.machineIdle());
    std::string first = m.copyArrives(4);
    ASSERT_FALSE(first.empty()) << m.log();
    ASSERT_TRUE(m.a1->waitForRequests(Trans::LocalResourcesTx, 1)) << m.log();
    ASSERT_EQ(1, m.reportFromAlpha(Trans::RemoteJobStarted, first)) << m.log();
    ASSERT_EQ(1, m.reportFromAlpha(Trans::RemoteJobPending, first)) << m.log();
    // The one starter is still the first step's: the second waits.
    std::string second = m.copyArrives(5);
    ASSERT_FALSE(second.empty()) << m.log();
    // Each report, and the step that gets the machine after it (the one that came first).
    struct {
        Trans report;
        const std::string& step;
        const std::string& next;
    } cases[] = {
        {Trans::RemoteJobVacated, first, first},
        {Trans::RemoteCMCompletion, first, second},
        {Trans::RemoteCMReject, second, second},
    };
    int n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(transaction_name(c.report));
        ASSERT_EQ(1, m.reportFromAlpha(c.report, c.step)) << m.log();
        ASSERT_TRUE(m.a1->waitForRequests(Trans::LocalResourcesTx, ++n)) << m.log();
        EXPECT_EQ("beta " + c.next + " 1700000100", m.a1->resourcesFor());
    }
    // From beta's own inbound host on the plain port the report is refused: the step is not
    // forgotten, so a reject over TLS gives its machine back and it is matched again.
    int answer = -99;
    brevtest::sendTransactionFrom(
        kB1, m.port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::RemoteCMJobStatus),
        [&](BvStream& s) {
            string id(second.c_str());
            int dt = 1700000100;
            return s.route(id) && s.route(dt);
        },
        [&](BvStream& s) { return s.route(answer) != 0; });
    EXPECT_NE(1, answer);
    ASSERT_EQ(1, m.reportFromAlpha(Trans::RemoteCMReject, second)) << m.log();
    ASSERT_TRUE(m.a1->waitForRequests(Trans::LocalResourcesTx, ++n)) << m.log();
    EXPECT_EQ("beta " + second + " 1700000100", m.a1->resourcesFor());
    // Removed: the machine is free for a third copy.
    ASSERT_EQ(1, m.reportFromAlpha(Trans::RemoteCMJobStatus, second)) << m.log();
    std::string third = m.copyArrives(6);
    ASSERT_FALSE(third.empty()) << m.log();
    ASSERT_TRUE(m.a1->waitForRequests(Trans::LocalResourcesTx, ++n)) << m.log();
    EXPECT_EQ("beta " + third + " 1700000100", m.a1->resourcesFor());
}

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

namespace {

constexpr const char* kAcm = "127.0.6.2";

// Alpha, the main cluster: its real central manager on acm, a fake scheduler daemon on a1 that
// owns a scale-across job; beta, a member, is only its inbound gateway b1, played by a listener
// with beta's keys that answers the requests for beta's central manager while it runs.
struct MainCentralManager {
    brevtest::TestCluster alpha, beta;
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    std::unique_ptr<brevtest::FakePeer> schedd;
    std::unique_ptr<AlphaGatewayListener> b1;
    brevtest::Daemon negotiator;
    int pb = brevtest::freePort(kB1), port = brevtest::freePort(kAcm);
    std::mutex mu;
    std::vector<std::string> failures, refetches;  // "cluster: steps" of each 187, the clusters of each 116
    std::string log() const { return brevtest::TestCluster::readFile(alpha.dir() + "/NegotiatorLog"); }

    void gateway() {
        b1 = std::make_unique<AlphaGatewayListener>(kb->key, kb->cert, kb->authorized, pb, kB1);
        b1->centralManager = "bcm";
    }

    std::string start() {
        signal(SIGPIPE, SIG_IGN);
        ka = std::make_unique<brevtest::ClusterKeys>(alpha.dir(), "alpha");
        kb = std::make_unique<brevtest::ClusterKeys>(beta.dir(), "beta");
        schedd = std::make_unique<brevtest::FakePeer>(kA1);
        const std::string stanzas = "[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n"
                                    "[cluster beta]\nSCALE_ACROSS = true\nINBOUND_HOSTS = b1\nCENTRAL_MANAGER_LIST = bcm\n"
                                    "SCHEDD_SSL_PORT = " + std::to_string(pb) + "\nADDRESSES = b1=" + kB1 +
                                    " bcm=" + kBcm + "\n";
        for (auto& kv : ka->settings()) alpha.set(kv.first, kv.second);
        alpha.set("MULTICLUSTER", "true");
        alpha.set("SCALE_ACROSS_MAIN", "alpha");
        alpha.set("CENTRAL_MANAGER_LIST", "acm");
        alpha.set("LOG", alpha.dir());
        alpha.set("SPOOL", alpha.dir());
        alpha.set("NEGOTIATOR_LOG", alpha.dir() + "/NegotiatorLog");
        alpha.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_MUSTER");
        alpha.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        alpha.set("NEGOTIATOR_SSL_PORT", std::to_string(brevtest::freePort(kAcm)));
        alpha.set("NEGOTIATOR_INTERVAL", "1");
        alpha.set("SCHEDD_STREAM_PORT", std::to_string(schedd->port()));
        alpha.set("MASTER_STREAM_PORT", std::to_string(brevtest::freePort()));
        alpha.machine("acm", kAcm);
        alpha.machine("a1", kA1);
        alpha.appendText(stanzas);
        alpha.write();
        for (auto& kv : kb->settings()) beta.set(kv.first, kv.second);
        beta.set("MULTICLUSTER", "true");
        beta.machine("b1", kB1);
        beta.appendText("[cluster beta]\nINBOUND_HOSTS = b1\n[cluster alpha]\nCENTRAL_MANAGER_LIST = acm\n"
                        "ADDRESSES = acm=" + std::string(kAcm) + "\n");
        beta.write();
        std::string why = kb->make(beta.masterFile(), "b1");
        if (why.empty()) why = ka->make(alpha.masterFile(), "acm");
        if (!why.empty()) return why;
        ka->authorize(*kb);
        kb->authorize(*ka);
        gateway();
        if (!b1->ready()) return "beta's gateway cannot listen";
        auto answerOne = [](BvStream& s) {
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
        };
        schedd->on(transNumber(Trans::DistributeJobCmd), [](int, BvStream& s) {
            bw::DistributeJobRequest r;
            r.decode(s);
            s.encode();
            bw::DistributeJobAnswer{bw::DistributeJobAnswer::Distributed}.encode(s);
            s.endofrecord(TRUE);
        });
        schedd->on(transNumber(Trans::SendJobMapCmd), [answerOne](int, BvStream& s) {
            bw::SendJobMapRequest r;
            r.decode(s);
            answerOne(s);
        });
        schedd->on(transNumber(Trans::ScaleAcrossDispatch), [answerOne](int, BvStream& s) {
            bw::ScaleAcrossDispatchRequest r;
            Step* st = Step::createNew();
            r.step = st;
            r.decode(s);
            disposeElement(st);
            answerOne(s);
        });
        schedd->on(transNumber(Trans::ClusterFailure), [this, answerOne](int, BvStream& s) {
            bw::ClusterFailureRequest r;
            if (r.decode(s)) {
                std::string t = r.cluster.str() + ":";
                for (const string& id : r.stepIds) t += " " + id.str();
                std::lock_guard<std::mutex> g(mu);
                failures.push_back(t);
            }
            answerOne(s);
        });
        schedd->on(transNumber(Trans::RefetchJobsTx), [this, answerOne](int, BvStream& s) {
            bw::RefetchJobsRequest r;
            if (r.decode(s)) {
                std::string t;
                for (const string& c : r.clusters) t += c.str();
                std::lock_guard<std::mutex> g(mu);
                refetches.push_back(t);
            }
            answerOne(s);
        });
        if (!negotiator.start("Brev_negotiator", {"-f"}, alpha.env("acm"), alpha.dir() + "/negotiator.out"))
            return "the central manager did not start";
        if (!brevtest::TestCluster::waitForText(alpha.dir() + "/NegotiatorLog", "listening for other clusters on port"))
            return "the central manager does not listen for other clusters:\n" + log();
        return "";
    }

    // A scale-across job of the fake scheduler daemon; its step id.
    std::string arrive() {
        Job* job = brevtest::serialJob(3, "a1", "test");
        job->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
        std::string step = job->firstStep()->id().str();
        bool taken = brevtest::announceJobFrom(kA1, port, job);
        job->rel_ref("test");
        return taken ? step : std::string();
    }
};

}  // namespace

TEST(ScaleAcrossMain, AMemberThatStopsAnsweringIsReportedDownWithItsStepsAndUpAgainWhenItAnswers) {
    MainCentralManager m;
    ASSERT_EQ("", m.start());
    ASSERT_TRUE(m.b1->waitForRequests(Trans::RemoteCMContact, 1)) << m.log();
    std::string step = m.arrive();
    ASSERT_FALSE(step.empty()) << m.log();
    ASSERT_TRUE(m.schedd->waitFor(transNumber(Trans::SendJobMapCmd), 1)) << m.log();
    // Beta's gateway goes away: at the next round of requests beta is down, and the owner of
    // the step it takes part in is told.
    m.b1.reset();
    ASSERT_TRUE(m.schedd->waitFor(transNumber(Trans::ClusterFailure), 1, 90)) << m.log();
    {
        std::lock_guard<std::mutex> g(m.mu);
        EXPECT_EQ("beta: " + step, m.failures[0]);
    }
    // Back: beta is up again.
    m.gateway();
    ASSERT_TRUE(m.b1->ready());
    ASSERT_TRUE(m.schedd->waitFor(transNumber(Trans::RefetchJobsTx), 1, 90)) << m.log();
    std::lock_guard<std::mutex> g(m.mu);
    EXPECT_EQ("beta", m.refetches[0]);
}
