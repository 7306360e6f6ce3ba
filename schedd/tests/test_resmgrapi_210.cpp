// 210 SchedulerRegistrationCmd at the scheduler daemon: the list and action as the resource
// manager sends them, applied to the daemon's registrations; the listener refuses them from
// other machines.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/BvConfig.h"
#include "model/Machine.h"
#include "daemon/BvNetProcess.h"
#include "wire/BvStream.h"
#include "daemon/CommandDriver.h"
#include "wire/FileDesc.h"
#include "schedd/RmEventDelivery.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "schedd/SqCommandTable.h"
#include "tests/support/FakePeer.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/Wait.h"

namespace {

struct Recorder : SchedulerRegistrationTarget {
    std::vector<std::string> calls;
    void lock() override { calls.push_back("lock"); }
    void unlock() override { calls.push_back("unlock"); }
    void destroySchedulerRegistrations() override { calls.push_back("destroy"); }
    void addSchedulerRegistration(const SchedulerRegistrationEntry& r) override {
        calls.push_back("add " + r.id.str() + "@" + r.hostname.str() + ":" + std::to_string(r.port));
    }
    void removeSchedulerRegistration(const string& id) override { calls.push_back("remove " + id.str()); }
    int queueAllJobsEvent(const string& id) override {
        calls.push_back("alljobs " + id.str());
        return 1;
    }
};

// Writes one 210 request (and, for the listener, the end of the batch) on the client stream.
bool write210(BvStream& client, const std::vector<SchedulerRegistrationEntry>& regs, int action,
              bool endOfBatch) {
    client.encode();
    client.setRouteWord(routeWord(BV_RESOURCE_MGR, BV_SCHEDD, Trans::SchedulerRegistrationCmd));
    brev::wire::SchedulerRegistrationCmd body;
    body.list.registrations = regs;
    body.action = action;
    bool ok = client.routeHeader() && body.encode(client) && client.endofrecord(TRUE);
    if (ok && endOfBatch) {
        client.setRouteWord(routeWord(BV_RESOURCE_MGR, BV_SCHEDD, Trans::EndOfTransmission));
        ok = client.routeHeader() && client.endofrecord(TRUE);
    }
    return ok;
}

// The handler alone, as the driver runs it.
bool send210(Machine* peer, const std::vector<SchedulerRegistrationEntry>& regs, int action) {
    FileDesc *a = nullptr, *b = nullptr;
    if (FileDesc::socketPair(a, b) != 0) return false;
    BvStream client(a, true), server(b, true);
    if (!write210(client, regs, action, false)) return false;
    server.decode();
    if (!server.routeHeader()) return false;
    CommandDriver<SchedulerRegistrationInboundTransaction>::run(server, peer, nullptr);
    return true;
}

// The request as the daemon's listener serves it with the daemon's command table, whose rule
// for 210 is the resource manager the process knows.
bool serve210(Machine* peer, const std::vector<SchedulerRegistrationEntry>& regs, int action) {
    FileDesc *a = nullptr, *b = nullptr;
    if (FileDesc::socketPair(a, b) != 0) return false;
    BvStream client(a, true);
    // The listener serves it as a request between machines: its first header carries the
    // sender's credential.
    client.setCredentialed(true);
    if (!write210(client, regs, action, true)) {
        delete b;
        return false;
    }
    BvNetProcess process;
    std::size_t n = 0;
    const CommandRow* rows = scheddCommandRows(n);
    process.commands().add(rows, n);
    process.resdChange("rm");
    process.serveStreamConnection(b, peer, nullptr);
    return true;
}

class Schedd210 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cluster = new brevtest::TestCluster();
        cluster->set("RESOURCE_MGR_LIST", "rm");
        cluster->machine("rm", "127.0.0.1");
        cluster->machine("s1", "127.0.0.2");
        cluster->write();
        setenv("BREV_CFG", cluster->masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "s1", 1);
        string err;
        ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    }
    // The suite's configuration files go with the suite.
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    static inline brevtest::TestCluster* cluster = nullptr;
    void SetUp() override { SchedulerRegistrationInboundTransaction::target = &rec; }
    void TearDown() override { SchedulerRegistrationInboundTransaction::target = nullptr; }
    Recorder rec;
};

}  // namespace

TEST_F(Schedd210, ActionsApplyTheListInOrder) {
    Machine* rm = Machine::find_machine("rm");
    ASSERT_NE(rm, nullptr);
    ASSERT_TRUE(send210(rm, {{"", "rm", 9618}, {"ext1", "hostx", 7000}}, 0));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"lock", "destroy", "add @rm:9618", "alljobs ", "add ext1@hostx:7000",
                                                   "alljobs ext1", "unlock"}));
    rec.calls.clear();
    ASSERT_TRUE(send210(rm, {{"ext1", "hostx", 7000}}, 2));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"lock", "remove ext1", "unlock"}));
    rec.calls.clear();
    ASSERT_TRUE(send210(rm, {}, 0));  // replace with nothing: no registration is left
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"lock", "destroy", "unlock"}));
    rec.calls.clear();
    ASSERT_TRUE(send210(rm, {{"x", "h", 1}}, 7));  // unknown action: nothing changes
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Schedd210, OnlyTheResourceManagerMayChangeRegistrations) {
    Machine* s1 = Machine::find_machine("s1");
    ASSERT_NE(s1, nullptr);
    ASSERT_TRUE(serve210(s1, {{"evil", "hostx", 7000}}, 1));
    ASSERT_TRUE(serve210(nullptr, {{"evil", "hostx", 7000}}, 1));
    EXPECT_TRUE(rec.calls.empty());
    // The same request from the resource manager goes through.
    Machine* rm = Machine::find_machine("rm");
    ASSERT_NE(rm, nullptr);
    ASSERT_TRUE(serve210(rm, {{"ext1", "hostx", 7000}}, 1));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"lock", "add ext1@hostx:7000", "alljobs ext1", "unlock"}));
}

// A job leaves the daemon's tree (its tree held for writing) and queues its delete event
// while the resource manager registers again: the registration waits for the tree before it
// takes the registrations, so the leaving job's event goes through, and the all-jobs event's
// list is taken with the tree held and no job leaving it. (Taking the registrations first and
// the tree in the list, as a registration once did, stalls the daemon: the leaving job waits
// for the registrations and the registration for the tree.)
TEST_F(Schedd210, ARegistrationTakesTheJobTreeBeforeTheRegistrations) {
    struct Registrations : ScheddRegistrations {
        std::atomic<bool> askedForTree{false};
        void lockJobs() override {
            askedForTree = true;
            ScheddRegistrations::lockJobs();
        }
    } regs;
    Semaphore tree(1, 0, "globalScheddTreeLock");
    regs.jobTreeLock = &tree;
    std::atomic<bool> listing{false}, listedWithTheTree{false}, leaving{false};
    regs.allJobs = [&] {
        listing = true;
        listedWithTheTree = tree.sharedCount() > 0 && !leaving;
        return std::vector<Job*>();
    };
    SchedulerRegistrationInboundTransaction::target = &regs;
    brevtest::RegisteredListener rm("127.0.0.1");
    Machine* peer = Machine::find_machine("rm");
    ASSERT_NE(peer, nullptr);

    tree.p();  // the job leaving the tree
    leaving = true;
    std::thread registration([&] { send210(peer, {{"", "127.0.0.1", rm.port()}}, 0); });
    ASSERT_TRUE(brevtest::waitUntil([&] { return regs.askedForTree || listing; }, std::chrono::seconds(30)));
    EXPECT_FALSE(listing) << "the job list was taken while a job was leaving the tree";
    std::atomic<bool> queued{false};
    std::thread deleteEvent([&] {
        regs.lock();
        auto* del = new DeleteJobRmEvent();
        del->jobName = "s1.1@s1";
        regs.deliver(del);
        regs.unlock();
        queued = true;
    });
    EXPECT_TRUE(brevtest::waitUntil([&] { return queued.load(); }, std::chrono::seconds(30)));
    leaving = false;
    tree.v();
    deleteEvent.join();
    registration.join();
    EXPECT_TRUE(listing);
    EXPECT_TRUE(listedWithTheTree);
    EXPECT_EQ(regs.count(), 1);
    SchedulerRegistrationInboundTransaction::target = &rec;
    peer->rel_ref("find_machine");
}
