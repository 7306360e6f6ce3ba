// Brev_negotiator as the central manager of the main scale-across cluster, against a fake
// scheduler daemon that owns a scale-across job: the distribution, the maps and the start.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/FakePeer.h"
#include "tests/support/MinimalJob.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/StepMessages.h"
#include "wire/Transactions.h"

using namespace brevtest;
namespace bw = brev::wire;

namespace {

struct MainCluster {
    TestCluster cluster;
    ClusterKeys keys{cluster.dir(), "m"};
    // What the fake scheduler daemon's handlers record: made before it and gone after it, so
    // that a request still in flight when the test ends finds them.
    std::mutex mu;
    std::vector<size_t> ordersBeforeDistribution;  // the orders received before each 173
    std::vector<std::string> distributedTo, mapsFor, startedOn, orders;  // orders: the step of each 110
    std::string distributedJob, mapText, startedStep;
    std::vector<std::vector<std::string>> orderedOn;  // the clusters of each 110
    std::vector<std::string> unstored;  // "job cluster" whose maps the owner does not store
    int startDispatch = -1;
    FakePeer schedd;
    Daemon negotiator;
    int port = freePort();

    // `rejectDefer`: the seconds a rejected step rests before its start is ordered again.
    explicit MainCluster(int rejectDefer = 1) {
        for (auto& kv : keys.settings()) cluster.set(kv.first, kv.second);
        cluster.set("NEGOTIATOR_REJECT_DEFER", std::to_string(rejectDefer));
        cluster.set("CENTRAL_MANAGER_LIST", "cm");
        cluster.set("LOG", cluster.dir());
        cluster.set("SPOOL", cluster.dir());
        cluster.set("NEGOTIATOR_LOG", cluster.dir() + "/NegotiatorLog");
        cluster.set("NEGOTIATOR_DEBUG", "D_ALWAYS D_MUSTER");
        cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(port));
        cluster.set("SCHEDD_STREAM_PORT", std::to_string(schedd.port()));
        cluster.set("MASTER_STREAM_PORT", std::to_string(freePort()));
        cluster.set("NEGOTIATOR_INTERVAL", "1");
        cluster.set("MULTICLUSTER", "true");
        cluster.set("CLUSTER_NAME", "m");
        cluster.set("SCALE_ACROSS_MAIN", "m");
        cluster.machine("cm", "127.0.0.1");
        // Two members take part, one cluster does not.
        cluster.appendText("[cluster m]\nINBOUND_HOSTS = cm2\n"
                           "[cluster b]\nSCALE_ACROSS = true\nINBOUND_HOSTS = b1\nADDRESSES = b1=127.0.8.3\n"
                           "[cluster x]\nINBOUND_HOSTS = x1\nADDRESSES = x1=127.0.9.3\n"
                           "[cluster c]\nSCALE_ACROSS = true\nINBOUND_HOSTS = c1\nADDRESSES = c1=127.0.10.3\n");
        cluster.machine("cm2", "127.0.0.6");
        cluster.write();
        // The central manager is a gateway of its cluster: its TLS files.
        EXPECT_EQ(keys.make(cluster.masterFile(), "cm"), "");
        schedd.on(transNumber(Trans::DistributeJobCmd), [this](int, BvStream& s) {
            bw::DistributeJobRequest r;
            bool ok = r.decode(s);
            {
                std::lock_guard<std::mutex> g(mu);
                distributedJob = r.jobId.str();
                ordersBeforeDistribution.push_back(orders.size());
                for (const string& c : r.clusters) distributedTo.push_back(c.str());
            }
            s.encode();
            bw::DistributeJobAnswer{ok ? (int)bw::DistributeJobAnswer::Distributed : 1}.encode(s);
            s.endofrecord(TRUE);
        });
        schedd.on(transNumber(Trans::SendJobMapCmd), [this](int, BvStream& s) {
            bw::SendJobMapRequest r;
            bool ok = r.decode(s);
            {
                std::lock_guard<std::mutex> g(mu);
                mapsFor.push_back(r.cluster.str());
                for (const std::string& u : unstored)
                    if (u == r.jobId.str() + " " + r.cluster.str()) ok = false;
                if (ok && r.hasJobMap && r.hasCredMap) mapText = r.jobMap.str();
            }
            s.encode();
            bw::SendJobMapAnswer{ok ? 1 : 0}.encode(s);
            s.endofrecord(TRUE);
        });
        schedd.on(transNumber(Trans::ScaleAcrossDispatch), [this](int, BvStream& s) {
            bw::ScaleAcrossDispatchRequest r;
            Step* st = Step::createNew();
            r.step = st;
            bool ok = r.decode(s);
            {
                std::lock_guard<std::mutex> g(mu);
                startedStep = r.stepId.str();
                orders.push_back(startedStep);
                startedOn.clear();
                for (const string& c : r.clusters) startedOn.push_back(c.str());
                orderedOn.push_back(startedOn);
                if (ok) startDispatch = st->dispatchTime;
            }
            disposeElement(st);
            s.encode();
            bw::StepAnswer{ok ? 1 : -1}.encode(s);
            s.endofrecord(TRUE);
        });
        negotiator.start("Brev_negotiator", {"-f"}, cluster.env("cm"), cluster.dir() + "/negotiator.out");
        EXPECT_TRUE(waitUntil([&] {
            FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
            delete f;
            return f != nullptr;
        }));
    }
    std::string logPath() const { return cluster.dir() + "/NegotiatorLog"; }
    std::string log() const { return TestCluster::readFile(logPath()); }

    bool arrive(Job* job) { return announceJobFrom("127.0.0.1", port, job); }
    // A report of the owner about the step (with the machine a reject names, empty here, and
    // no hold of a vacated step).
    bool report(Trans t, const std::string& step) {
        return sendTransaction(
            "127.0.0.1", port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(t),
            [&](BvStream& s) {
                string id(step.c_str()), machine;
                int dt = 0, hold = 0;
                return s.route(id) && s.route(dt) && (t != Trans::CMReject || s.route(machine)) &&
                       (t != Trans::JobVacated || s.route(hold));
            },
            [&](BvStream& s) {
                int a = 0;
                return s.route(a) != 0;
            });
    }
    // The owner's report that the job could not be handed to a cluster.
    bool distributeFail(const std::string& step, const std::string& cluster) {
        return sendTransaction(
            "127.0.0.1", port, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::DistributeFail),
            [&](BvStream& s) {
                return bw::DistributeFailReport{string(step.c_str()), 0, string(cluster.c_str())}.encode(s) != 0;
            },
            [&](BvStream& s) {
                int a = 0;
                return s.route(a) != 0;
            });
    }
};

}  // namespace

TEST(NegotiatorScaleAcross, TheMainClusterDistributesToTheMembersHandsOutMapsAndOrdersTheStartOnceTheyAreStored) {
    MainCluster m;
    Job* job = serialJob(7, "cm", "test");
    job->submitTime = 1700000000;
    job->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
    std::string step = job->firstStep()->id().str();
    ASSERT_TRUE(m.arrive(job)) << m.log();
    job->rel_ref("test");

    // The members that take part, in configuration order; then one map pair each.
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::DistributeJobCmd))) << m.log();
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::SendJobMapCmd), 2)) << m.log() << [&] {
        std::string t = "received:";
        for (int n : m.schedd.received()) t += " " + std::to_string(n);
        return t;
    }();
    {
        std::lock_guard<std::mutex> g(m.mu);
        EXPECT_EQ(m.distributedTo, (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(m.distributedJob, "cm.7");
        EXPECT_EQ(m.mapsFor, (std::vector<std::string>{"b", "c"}));
        EXPECT_NE(m.mapText.find("cluster=c"), std::string::npos) << m.mapText;
    }
    // Not matched here: the start is ordered once both maps are stored; the owner waits for
    // the members' machines itself.
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::ScaleAcrossDispatch))) << m.log();
    {
    std::lock_guard<std::mutex> g(m.mu);
    EXPECT_EQ(m.startedStep, step);
    EXPECT_EQ(m.startedOn, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(m.startDispatch, 1700000000);
    EXPECT_EQ(0, m.schedd.count(transNumber(Trans::JobStart)));
    }
    // A pending step is no new order; a rejected one is ordered again, once, after its rest; a
    // removed one is forgotten, so a reject after it orders nothing.
    ASSERT_TRUE(m.report(Trans::JobPending, step));
    ASSERT_TRUE(m.report(Trans::CMReject, step));
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::ScaleAcrossDispatch), 2)) << m.log();
    ASSERT_TRUE(m.report(Trans::CMJobStatus, step));
    ASSERT_TRUE(m.report(Trans::CMReject, step));
    // The scheduler daemon's next request shows that no third order came before it (the
    // second job's own orders may follow it).
    Job* second = serialJob(8, "cm", "test");
    second->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
    ASSERT_TRUE(m.arrive(second)) << m.log();
    second->rel_ref("test");
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::DistributeJobCmd), 2)) << m.log();
    std::lock_guard<std::mutex> g(m.mu);
    EXPECT_EQ(m.ordersBeforeDistribution, (std::vector<size_t>{0, 2}));
    ASSERT_GE(m.orders.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(m.orders.begin(), m.orders.begin() + 2), (std::vector<std::string>{step, step}));
    for (size_t i = 2; i < m.orders.size(); i++) EXPECT_EQ(m.orders[i], "cm.8.0");
}

// A member the owner could not hand the job to never sends machines for it: the start orders
// leave it out, whether the owner reports it before the maps (its maps are then not stored)
// or after the first order (the step comes back vacated and is ordered on the others alone).
TEST(NegotiatorScaleAcross, AMemberTheJobCouldNotBeHandedToIsLeftOutOfTheStartOrders) {
    MainCluster m;
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.unstored.push_back("cm.7 b");
    }
    Job* early = serialJob(7, "cm", "test");
    early->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
    ASSERT_TRUE(m.arrive(early)) << m.log();
    early->rel_ref("test");
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::DistributeJobCmd))) << m.log();
    ASSERT_TRUE(m.distributeFail("cm.7.0", "b")) << m.log();
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::ScaleAcrossDispatch))) << m.log();
    {
        std::lock_guard<std::mutex> g(m.mu);
        ASSERT_EQ(m.orders, (std::vector<std::string>{"cm.7.0"}));
        EXPECT_EQ(m.orderedOn.back(), (std::vector<std::string>{"c"}));
    }

    Job* late = serialJob(8, "cm", "test");
    late->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
    ASSERT_TRUE(m.arrive(late)) << m.log();
    late->rel_ref("test");
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::ScaleAcrossDispatch), 2)) << m.log();
    {
        std::lock_guard<std::mutex> g(m.mu);
        ASSERT_EQ(m.orders.back(), "cm.8.0");
        EXPECT_EQ(m.orderedOn.back(), (std::vector<std::string>{"b", "c"}));
    }
    ASSERT_TRUE(m.distributeFail("cm.8.0", "b")) << m.log();
    ASSERT_TRUE(m.report(Trans::JobVacated, "cm.8.0"));
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::ScaleAcrossDispatch), 3)) << m.log();
    std::lock_guard<std::mutex> g(m.mu);
    EXPECT_EQ(m.orders.back(), "cm.8.0");
    EXPECT_EQ(m.orderedOn.back(), (std::vector<std::string>{"c"}));
}

// A refused start is not ordered again at once (thousands of orders a second, a mail each):
// the step rests as long as a rejected step rests on its machine. A step no member takes part
// in any more is not ordered again at all.
TEST(NegotiatorScaleAcross, ARejectedStepRestsBeforeItsNextOrderAndOneWithoutMembersStaysIdle) {
    MainCluster m(3600);
    auto order = [&](int number) {
        Job* job = serialJob(number, "cm", "test");
        job->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
        EXPECT_TRUE(m.arrive(job)) << m.log();
        job->rel_ref("test");
    };
    order(7);
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::ScaleAcrossDispatch))) << m.log();
    ASSERT_TRUE(m.report(Trans::CMReject, "cm.7.0"));
    EXPECT_TRUE(TestCluster::waitForText(m.logPath(),
                                         "SA: Step cm.7.0 was rejected; its start is ordered again in 3600 seconds."))
        << m.log();

    order(8);
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::ScaleAcrossDispatch), 2)) << m.log();
    ASSERT_TRUE(m.distributeFail("cm.8.0", "b")) << m.log();
    ASSERT_TRUE(m.distributeFail("cm.8.0", "c")) << m.log();
    ASSERT_TRUE(m.report(Trans::CMReject, "cm.8.0"));
    ASSERT_TRUE(m.report(Trans::JobVacated, "cm.8.0"));
    EXPECT_TRUE(TestCluster::waitForText(m.logPath(),
                                         "SA: No member cluster takes part in step cm.8.0 any more; it stays idle."))
        << m.log();

    // The scheduler daemon's next request shows that no further order came before it.
    order(9);
    ASSERT_TRUE(m.schedd.waitFor(transNumber(Trans::DistributeJobCmd), 3)) << m.log();
    std::lock_guard<std::mutex> g(m.mu);
    EXPECT_EQ(m.ordersBeforeDistribution, (std::vector<size_t>{0, 1, 2}));
}
