// A scale-across step at the real scheduler daemon of the main cluster alpha: its central
// manager (a fake) names the clusters (173), hands over their buffers (108) and orders the
// start (110); the central managers of beta and gamma (played over TLS with their clusters'
// keys from their configured addresses) send the machines they assigned (109). Beta's and
// gamma's inbound hosts are fakes that take the distributing copies; the machines of both
// clusters are fake execution daemons that record the start orders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "daemon/HierarchicalCommunique.h"
#include "daemon/SocketUtil.h"
#include "model/ClusterInfo.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/SslFileDesc.h"
#include "wire/StepMessages.h"

using namespace sqtest;
namespace bw = brev::wire;

namespace {

constexpr const char* kA1 = "127.0.6.1";
constexpr const char* kAcm = "127.0.6.2";
constexpr const char* kBcm = "127.0.7.2";
constexpr const char* kB1 = "127.0.7.1";
constexpr const char* kCcm = "127.0.8.2";
constexpr const char* kC1 = "127.0.8.1";
// The machines each cluster's central manager assigns (fake execution daemons).
const std::vector<const char*> kBetaMachines = {"127.0.7.11", "127.0.7.12"};
const std::vector<const char*> kGammaMachines = {"127.0.8.11", "127.0.8.12"};
constexpr int kDispatch = 1767000000;

// A start order as a fake execution daemon got it: where, the tree's destinations and the
// order's buffers.
struct SeenOrder {
    std::string at;
    std::vector<std::string> destinations;
    std::string jobMap, credMap;
    bool hasJobMap = false, hasCredMap = false;
};

class OrderLog {
public:
    void attach(brevtest::FakePeer& p, const std::string& at) {
        onHierarchical(p, [this, at](HierarchicalCommunique& hc) {
            auto* o = dynamic_cast<JobStartOrder*>(hc.data());
            if (!o) return;
            SeenOrder s;
            s.at = at;
            for (const string& d : hc.destinations()) s.destinations.push_back(d.str());
            if (o->scaleAcrossJobMap) s.jobMap = o->scaleAcrossJobMap->str(), s.hasJobMap = true;
            if (o->scaleAcrossCredMap) s.credMap = o->scaleAcrossCredMap->str(), s.hasCredMap = true;
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(s);
        });
    }
    std::vector<SeenOrder> seen() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    bool waitFor(size_t n) {
        return brevtest::waitUntil([&] { return seen().size() >= n; });
    }

private:
    std::mutex mu_;
    std::vector<SeenOrder> seen_;
};

// Alpha's daemon (the main cluster), the configurations and keys of beta and gamma, their
// inbound hosts and their machines.
// The step of a job submitted at a1 (its steps keep the submitting host of makeJob).
std::string stepOf(const std::string& job) { return "localhost." + job.substr(job.rfind('.') + 1) + ".0"; }

struct ScaleAcrossClusters {
    OrderLog orders;  // before the fakes that record into it
    std::unique_ptr<ScheddSetup> a, b, c;
    std::unique_ptr<brevtest::ClusterKeys> ka, kb, kc;
    std::unique_ptr<FakeInbound> b1, c1;
    std::vector<std::unique_ptr<brevtest::FakePeer>> machines;
    std::unique_ptr<SslSecurity> betaTls, gammaTls;
    std::mutex mu;
    std::vector<bw::DistributeFailReport> fails;
    int pa = 0, pb = 0, pc = 0;
    brevtest::TempDir files{"scale-across"};

    std::string start(int timeout = 300) {
        signal(SIGPIPE, SIG_IGN);
        pa = brevtest::freePort(kA1);
        pb = brevtest::freePort(kB1);
        pc = brevtest::freePort(kC1);
        a = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
        b = std::make_unique<ScheddSetup>(clusterLayout("b", "127.0.7", false));
        c = std::make_unique<ScheddSetup>(clusterLayout("c", "127.0.8", false));
        ka = std::make_unique<brevtest::ClusterKeys>(a->cluster.dir(), "alpha");
        kb = std::make_unique<brevtest::ClusterKeys>(b->cluster.dir(), "beta");
        kc = std::make_unique<brevtest::ClusterKeys>(c->cluster.dir(), "gamma");
        ScheddSetup& s = *a;
        s.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
        s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER D_JOB");
        s.cluster.set("MULTICLUSTER", "true");
        s.cluster.set("SCALE_ACROSS_MAIN", "alpha");
        s.cluster.set("SCALE_ACROSS_TIMEOUT", std::to_string(timeout));
        s.cluster.set("SCHEDD_SSL_PORT", std::to_string(pa));
        for (const auto& [k, v] : ka->settings()) s.cluster.set(k, v);
        auto remote = [](const std::string& name, const std::string& p, const char* gw, const char* cm, int port) {
            return "[cluster " + name + "]\nINBOUND_HOSTS = " + p + "1\nOUTBOUND_HOSTS = " + p +
                   "1\nCENTRAL_MANAGER_LIST = " + p + "cm\nSCALE_ACROSS = true\nSCHEDD_SSL_PORT = " +
                   std::to_string(port) + "\nADDRESSES = " + p + "1=" + gw + " " + p + "cm=" + cm + "\n";
        };
        s.cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nSCALE_ACROSS = true\n" +
                             remote("beta", "b", kB1, kBcm, pb) + remote("gamma", "c", kC1, kCcm, pc));
        s.cluster.write();
        for (auto [setup, keys, own] : {std::tuple<ScheddSetup*, brevtest::ClusterKeys*, const char*>{b.get(), kb.get(), "b1"},
                                        std::tuple<ScheddSetup*, brevtest::ClusterKeys*, const char*>{c.get(), kc.get(), "c1"}}) {
            for (const auto& [k, v] : keys->settings()) setup->cluster.set(k, v);
            setup->cluster.set("MULTICLUSTER", "true");
            setup->cluster.appendText("[cluster " + keys->name + "]\nINBOUND_HOSTS = " + own + "\nOUTBOUND_HOSTS = " +
                                      own + "\n[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nADDRESSES = a1=" +
                                      std::string(kA1) + "\n");
            setup->cluster.write();
            std::string why = keys->make(setup->cluster.masterFile(), own);
            if (!why.empty()) return why;
        }
        std::string why = ka->make(a->cluster.masterFile(), "a1");
        if (!why.empty()) return why;
        brev::setCredentialSocket(brevtest::testMungeSocket());
        for (brevtest::ClusterKeys* k : {kb.get(), kc.get()}) {
            ka->authorize(*k);
            k->authorize(*ka);
        }
        b1 = std::make_unique<FakeInbound>(kB1, pb, kb.get());
        c1 = std::make_unique<FakeInbound>(kC1, pc, kc.get());
        int startd = a->exec1->port();
        for (const auto* list : {&kBetaMachines, &kGammaMachines})
            for (const char* m : *list) {
                machines.push_back(std::make_unique<brevtest::FakePeer>(m, startd));
                orders.attach(*machines.back(), m);
            }
        a->cm->on(transNumber(Trans::DistributeFail), [this](int, BvStream& st) {
            bw::DistributeFailReport r;
            bool ok = r.decode(st) != 0;
            st.skiprecord();
            st.encode();
            int one = 1;
            st.route(one);
            st.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            if (ok) fails.push_back(r);
        });
        betaTls = std::make_unique<SslSecurity>();
        gammaTls = std::make_unique<SslSecurity>();
        std::string error;
        if (betaTls->initializeSsl(kb->key, kb->cert, kb->authorized, error) != 0) return error;
        if (gammaTls->initializeSsl(kc->key, kc->cert, kc->authorized, error) != 0) return error;
        return restart();
    }

    std::string restart() {
        if (!a->start() || !a->started()) return "alpha's scheduler daemon did not start:\n" + a->logText();
        if (!a->logHas("TLS between clusters is set up for cluster alpha")) return "no TLS:\n" + a->logText();
        if (!brevtest::TestCluster::waitForText(a->log, "listening for other clusters on port"))
            return "alpha does not listen for other clusters:\n" + a->logText();
        return "";
    }

    size_t failCount() {
        std::lock_guard<std::mutex> g(mu);
        return fails.size();
    }

    // A scale-across job of one step submitted at a1; its id.
    std::string submit() {
        std::string exe = files.path() + "/exe", jcf = files.path() + "/jcf";
        std::ofstream(exe) << "#!/bin/sh\n";
        std::ofstream(jcf) << "# @ queue\n";
        return submitWithFiles(*a, "nobody", exe, jcf, 0, true, [](Job* j) {
            auto* ci = new ClusterInfo;
            ci->submittingCluster = "alpha";
            ci->submittingUser = "nobody";
            ci->submittingScheddHost = "a1";
            j->clusterInfo(ci);
            j->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
        });
    }

    // A request from alpha's central manager; its one-int answer (-99 when none).
    int fromCm(Trans t, const std::function<bool(BvStream&)>& body) {
        int answer = -99;
        sendFrom(kAcm, a->port, BV_NEGOTIATOR, transNumber(t), body,
                 [&](BvStream& s) { return s.route(answer) != 0; });
        return answer;
    }
    int distribute(const std::string& job, const std::vector<std::string>& clusters) {
        bw::DistributeJobRequest r;
        r.jobId = string(job);
        for (const std::string& n : clusters) r.clusters.push_back(string(n));
        return fromCm(Trans::DistributeJobCmd, [&](BvStream& s) { return r.encode(s) != 0; });
    }
    int jobMap(const std::string& job, const std::string& cluster) {
        bw::SendJobMapRequest r{string(cluster), string(job), 1, string("JM-" + cluster), 1, string("CM-" + cluster)};
        return fromCm(Trans::SendJobMapCmd, [&](BvStream& s) { return r.encode(s) != 0; });
    }

    // The step as a central manager sends it: the job's step with its master task on
    // `master`, the scale-across flag, the dispatch time and the given machines.
    static Step* step(const std::string& job, int dispatchTime, const std::vector<const char*>& on,
                      const char* master = nullptr) {
        int n = std::stoi(job.substr(job.rfind('.') + 1));
        Job* j = makeJob(n, "nobody");
        Step* st = j->firstStep();
        st->get_ref("test");
        j->rel_ref("test");
        st->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
        st->dispatchTime = dispatchTime;
        for (const char* m : on)
            st->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(m)), new Status(Status::STATE_PENDING));
        if (master) {
            // The master task's instance runs on the master machine.
            auto* ti = new TaskInstance();
            ti->machineName = master;
            st->masterTask()->addInstance(ti);
        }
        return st;
    }

    int dispatch(const std::string& job, const std::vector<std::string>& clusters, const char* master = nullptr) {
        Step* st = step(job, kDispatch, {}, master);
        bw::ScaleAcrossDispatchRequest r;
        r.stepId = string(stepOf(job));
        for (const std::string& n : clusters) r.clusters.push_back(string(n));
        r.step = st;
        int answer = fromCm(Trans::ScaleAcrossDispatch, [&](BvStream& s) { return r.encode(s) != 0; });
        st->rel_ref("test");
        return answer;
    }

    // LocalResources over TLS from `from` with the keys of `tls`; the answer, -100 when none.
    int resources(const char* from, SslSecurity& tls, const std::string& job, const std::string& cluster,
                  int dispatchTime, const std::vector<const char*>& on, bool corrupt = false) {
        int ack = -100;
        int fd = brev::connectInetFd(kA1, pa, false, 5, from);
        if (fd < 0) return ack;
        auto conn = std::make_unique<SslFileDesc>(fd);
        std::string error;
        if (tls.startClient(*conn, std::string("test:a1:") + from, "alpha", 5, error) != 0) return ack;
        conn->setReadTimeout(30);
        BvStream s(conn.get(), false);
        s.encode();
        s.setRouteWord(routeWord(BV_NEGOTIATOR, BV_SCHEDD, transNumber(Trans::LocalResourcesTx)));
        Step* st = step(job, dispatchTime, on);
        bw::LocalResourcesRequest r{string(stepOf(job)), string(cluster), dispatchTime, st};
        bool sent = s.routeHeader();
        if (sent && corrupt) {
            // A step whose first field holds an element of no type.
            int tag = BV_TYPE_STEP, form = 0, id = BV_STEP_ID, badTag = 9999;
            sent = s.route(r.stepId) && s.route(r.cluster) && s.route(r.dispatchTime) && s.route(tag) && s.route(form) &&
                   s.route(id) && s.route(badTag);
        } else if (sent) {
            s.setRouteWord(bw::kLocalResourcesRoute);
            sent = r.encode(s) != 0;
        }
        sent = sent && s.endofrecord(TRUE);
        st->rel_ref("test");
        s.decode();
        int got = 0;
        if (sent && s.route(got)) ack = got;
        return ack;
    }
    int fromBeta(const std::string& job, int dt = kDispatch) { return resources(kBcm, *betaTls, job, "beta", dt, kBetaMachines); }
    int fromGamma(const std::string& job, int dt = kDispatch) {
        return resources(kCcm, *gammaTls, job, "gamma", dt, kGammaMachines);
    }
};

// The job with its clusters and their buffers, as every test below starts.
std::string distributedJob(ScaleAcrossClusters& t, const std::vector<std::string>& maps = {"beta", "gamma"}) {
    std::string job = t.submit();
    if (job.empty()) return "";
    if (t.distribute(job, {"beta", "gamma"}) != 0) return "";
    for (const std::string& c : maps)
        if (t.jobMap(job, c) != 1) return "";
    return job;
}

struct ScaleAcross : ::testing::Test {
    brevtest::Munged mb;
    ScaleAcrossClusters t;
    void SetUp() override {
        if (!mb.unavailable().empty() || brevtest::testMungeSocket().empty())
            BREV_SKIP_UNLESS_CI("no credential service");
    }
};

}  // namespace

TEST_F(ScaleAcross, DistributeJobServesTheConfiguredClustersAndReportsTheOthers) {
    ASSERT_EQ("", t.start());
    std::string job = t.submit();
    ASSERT_FALSE(job.empty()) << t.a->logText();
    // An unconfigured cluster is reported with 183 (reason 0); beta and gamma get distributing
    // copies (flag 1, no executable); the answer is 0.
    EXPECT_EQ(0, t.distribute(job, {"delta", "beta", "gamma"}));
    ASSERT_TRUE(brevtest::waitUntil([&] { return t.failCount() >= 1; }));
    ASSERT_TRUE(brevtest::waitUntil([&] { return t.b1->taken >= 1 && t.c1->taken >= 1; })) << t.a->logText();
    {
        std::lock_guard<std::mutex> g(t.mu);
        EXPECT_EQ(stepOf(job), t.fails[0].stepId.str());
        EXPECT_EQ("delta", t.fails[0].cluster.str());
        EXPECT_EQ(0, t.fails[0].reason);
    }
    EXPECT_EQ(std::vector<int>{1}, t.b1->flags);
    EXPECT_EQ(std::vector<std::string>{job}, t.b1->jobs);
    EXPECT_EQ(std::vector<int>{1}, t.c1->flags);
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
    EXPECT_EQ(1u, t.b1->received());
    EXPECT_EQ(1u, t.c1->received());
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
    EXPECT_EQ(-1, t.resources(kBcm, *t.betaTls, job, "gamma", kDispatch, kBetaMachines));
    EXPECT_EQ(-1, t.resources(kB1, *t.betaTls, job, "beta", kDispatch, kBetaMachines));
    // A step that cannot be read takes nothing and is answered -1.
    EXPECT_EQ(-1, t.resources(kBcm, *t.betaTls, job, "beta", kDispatch, kBetaMachines, true));
    // Gamma's machines first, before the order.
    EXPECT_EQ(1, t.fromGamma(job));
    // Gamma again for the same dispatch: refused, the first machines stay.
    EXPECT_EQ(-1, t.fromGamma(job));
    EXPECT_TRUE(t.a->logHas("2 machines have already been received from cluster gamma."));
    // The order waits for beta; beta's machines start the step.
    EXPECT_EQ(1, t.dispatch(job, {"beta", "gamma"}, kGammaMachines[1]));
    EXPECT_TRUE(t.orders.seen().empty());
    EXPECT_EQ(1, t.fromBeta(job));
    ASSERT_TRUE(t.orders.waitFor(2)) << t.a->logText();
    std::vector<SeenOrder> seen = t.orders.seen();
    // The master machine's cluster first, its tree rooted at the master machine.
    EXPECT_EQ(kGammaMachines[1], seen[0].at);
    EXPECT_EQ((std::vector<std::string>{kGammaMachines[1], kGammaMachines[0]}), seen[0].destinations);
    EXPECT_EQ("JM-gamma", seen[0].jobMap);
    EXPECT_EQ("CM-gamma", seen[0].credMap);
    EXPECT_EQ(kBetaMachines[0], seen[1].at);
    EXPECT_EQ((std::vector<std::string>{kBetaMachines[0], kBetaMachines[1]}), seen[1].destinations);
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

// Another cluster's central manager fetches its share again (181): only the jobs with a step
// cluster of its own, each with only that cluster's machines and its buffers, then the count.
TEST_F(ScaleAcross, RemoteSendAllJobsGivesBetasCentralManagerOnlyBetasShare) {
    ASSERT_EQ("", t.start());
    std::string job = distributedJob(t);
    ASSERT_FALSE(job.empty()) << t.a->logText();
    ASSERT_EQ(1, t.fromGamma(job));
    ASSERT_EQ(1, t.dispatch(job, {"beta", "gamma"}, kGammaMachines[1]));
    ASSERT_EQ(1, t.fromBeta(job));
    ASSERT_TRUE(t.orders.waitFor(2)) << t.a->logText();
    // A job of gamma alone is no share of beta's.
    std::string other = t.submit();
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(0, t.distribute(other, {"gamma"}));

    auto fetch = [&](const char* from, const char* cluster, bw::RemoteJobListAnswer& a) {
        int fd = brev::connectInetFd(kA1, t.pa, false, 5, from);
        if (fd < 0) return false;
        SslFileDesc conn(fd);
        std::string error;
        if (t.betaTls->startClient(conn, std::string("test:a1:") + from, "alpha", 5, error) != 0) return false;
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
    ASSERT_TRUE(fetch(kBcm, "beta", a)) << t.a->logText();
    ASSERT_EQ(1, a.count);
    ASSERT_EQ(1u, a.jobs.size());
    Job* j = dynamic_cast<Job*>(a.jobs[0].job);
    ASSERT_TRUE(j && j->firstStep());
    EXPECT_EQ(job, j->id().str());
    std::vector<std::string> on;
    for (const StepMachine& sm : j->firstStep()->machines())
        if (sm.machine) on.push_back(sm.machine->name().str());
    EXPECT_EQ((std::vector<std::string>{kBetaMachines[0], kBetaMachines[1]}), on);
    EXPECT_EQ("JM-beta", std::string(a.jobs[0].jobMap.begin(), a.jobs[0].jobMap.end()));
    EXPECT_EQ("CM-beta", std::string(a.jobs[0].credMap.begin(), a.jobs[0].credMap.end()));
    EXPECT_TRUE(t.a->logHas("RemoteSendAllJobs completed, sent 1 jobs.")) << t.a->logText();
    // Beta's inbound host is no central manager of beta: refused, nothing sent.
    bw::RemoteJobListAnswer refused;
    EXPECT_FALSE(fetch(kB1, "beta", refused));
    EXPECT_EQ(0, refused.count);
}
