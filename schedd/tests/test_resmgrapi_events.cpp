// The scheduler daemon's job events reach each registration as 203, in the order raised.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

#include "config/BvConfig.h"
#include "wire/FileDesc.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "schedd/RmEventDelivery.h"
#include "daemon/RmEventQueue.h"
#include "tests/support/FakePeer.h"
#include "tests/support/RegisteredListener.h"
#include "tests/support/Wait.h"
#include "wire/ResMgrMessages.h"

namespace {

Job* makeJob(int number) {
    Job* j = Job::createNew();
    j->get_ref("test");
    j->number = number;
    j->submitHost = "s1";
    j->scheddHost = "s1";
    Step* s = Step::createNew();
    j->addStep(s);
    s->number(0);
    return j;
}

}  // namespace

TEST(ScheddRmEvents, EventsArriveInOrderAndAllJobsGoToTheNewRegistration) {
    brevtest::RegisteredListener rm("127.0.0.1");
    Job* a = makeJob(1);
    Job* b = makeJob(2);
    ScheddRegistrations regs;
    regs.allJobs = [&] {
        a->get_ref(nullptr);
        b->get_ref(nullptr);
        return std::vector<Job*>{a, b};
    };
    regs.lock();
    regs.addSchedulerRegistration({"", "127.0.0.1", rm.port()});
    EXPECT_EQ(regs.queueAllJobsEvent(""), 2);
    auto* add = new AddJobRmEvent();
    add->job(a);
    regs.deliver(add);
    auto* change = new JobStateChangeRmEvent();
    change->stepResmgrId = "s1.1.0";
    change->state = Step::COMPLETED;
    regs.deliver(change);
    auto* del = new DeleteJobRmEvent();
    del->jobName = "s1.1@s1";
    regs.deliver(del);
    regs.unlock();
    ASSERT_TRUE(rm.waitFor(0, 4));
    std::vector<std::string> seen;
    for (const auto& e : rm.events()) {
        std::string what = std::to_string(e.objectType) + ":";
        for (const std::string& j : e.jobs) what += " " + j;
        if (e.objectType == brev::wire::RmApiEvent::DELETE_JOB) what += " " + e.jobId;
        if (e.objectType == brev::wire::RmApiEvent::STATE_CHANGE)
            what += " " + e.stepId + " " + std::to_string(e.state);
        seen.push_back(what);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"197: s1.1 s1.2", "187: s1.1", "189: s1.1.0 8", "188: s1.1@s1"}));
    a->rel_ref("test");
    b->rel_ref("test");
}

namespace {

// An event of no content (the queue's own behaviour is what is tested).
struct UpEvent : RmEventPayload {
    int objectType() const override { return brev::wire::RmApiEvent::RESOURCE_MGR_UP; }
    int write(BvStream& s, const string& to) const override {
        brev::wire::ResourceManagerUpRmEvent e;
        e.addressee = to;
        return e.encode(s);
    }
};

struct GiveUps {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> why;
    RmEventQueue::GiveUp hook() {
        return [this](const brev::wire::SchedulerRegistration& r, const string& w) {
            std::lock_guard<std::mutex> g(mu);
            why.push_back(r.id.str() + ": " + w.str());
            cv.notify_all();
        };
    }
    bool waitFor(size_t n, int seconds = 30) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return why.size() >= n; });
    }
};

}  // namespace

// A process that stops reading holds no sender: each delivery has its time limit, the queue
// its bound, and the process is given up once, told to the queue's owner.
TEST(ScheddRmEvents, AQueueGivesUpAProcessThatStopsReading) {
    auto ev = std::make_shared<UpEvent>();
    struct Case {
        const char* what;
        RmEventQueue::Limits limits;
        int events;
        const char* why;
    };
    const Case cases[] = {
        {"failed deliveries", {100, 1, 2, 100}, 1, "ext1: event 193 not delivered after 2 attempts"},
        {"a full queue", {3, 30, 3, 100}, 6, "ext1: 3 events are waiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        brevtest::RegisteredListener listener("127.0.0.1");
        listener.setReading(false);
        GiveUps told;
        RmEventQueue q({"ext1", "127.0.0.1", listener.port(), 5, 1}, "127.0.0.1", BV_SCHEDD, told.hook(), c.limits);
        for (int i = 0; i < c.events; i++) q.queue(ev);
        ASSERT_TRUE(told.waitFor(1));
        EXPECT_TRUE(q.givenUp());
        EXPECT_FALSE(q.queue(ev)) << "a process given up takes no more events";
        // One last event still goes, once the process reads again; the owner is not told twice.
        listener.setReading(true);
        q.queueLast(ev);
        ASSERT_TRUE(listener.waitFor(brev::wire::RmApiEvent::RESOURCE_MGR_UP, 1, 40));
        EXPECT_EQ(listener.events()[0].addressee, "ext1");
        std::lock_guard<std::mutex> g(told.mu);
        EXPECT_EQ(told.why, std::vector<std::string>{c.why});
    }
}

namespace {

// A job deletion that counts how often its body is written.
struct CountedEvent : RmEventPayload {
    explicit CountedEvent(std::string id, std::atomic<int>& writes) : id_(std::move(id)), writes_(writes) {}
    int objectType() const override { return brev::wire::RmApiEvent::DELETE_JOB; }
    int write(BvStream& s, const string&) const override {
        writes_++;
        brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(objectType());
        e.jobId = id_.c_str();
        return e.encode(s);
    }
    std::string id_;
    std::atomic<int>& writes_;
};

std::vector<std::string> jobIds(brevtest::RegisteredListener& l) {
    std::vector<std::string> ids;
    for (const auto& e : l.events(brev::wire::RmApiEvent::DELETE_JOB)) ids.push_back(e.jobId);
    return ids;
}

}  // namespace

// An event raised for several processes is written once: each queue sends the same bytes,
// and each process gets every event once, in the order raised, however many wait.
TEST(ScheddRmEvents, AnEventForSeveralProcessesIsWrittenOnceAndReachesEachInOrder) {
    constexpr int kEvents = 300;
    std::atomic<int> writes{0};
    std::vector<std::unique_ptr<brevtest::RegisteredListener>> listeners;
    std::vector<std::unique_ptr<RmEventQueue>> queues;
    for (int i = 0; i < 3; i++) {
        listeners.push_back(std::make_unique<brevtest::RegisteredListener>("127.0.0.1"));
        queues.push_back(std::make_unique<RmEventQueue>(
            brev::wire::SchedulerRegistration{("ext" + std::to_string(i)).c_str(), "127.0.0.1",
                                              listeners.back()->port(), 5, 1},
            "127.0.0.1", BV_SCHEDD, nullptr));
    }
    std::vector<std::string> raised;
    for (int n = 0; n < kEvents; n++) {
        raised.push_back("s1." + std::to_string(n) + "@s1");
        auto ev = std::make_shared<CountedEvent>(raised.back(), writes);
        for (auto& q : queues) ASSERT_TRUE(q->queue(ev));
    }
    for (auto& l : listeners) {
        ASSERT_TRUE(l->waitFor(brev::wire::RmApiEvent::DELETE_JOB, kEvents, 60));
        EXPECT_EQ(jobIds(*l), raised);
    }
    for (auto& q : queues) EXPECT_EQ(q->waitIdle(10000), 1);
    EXPECT_EQ(writes.load(), kEvents);
}

// A process that goes away in the middle of what was written to it: the events it did not
// answer go again on a new connection, in order, and none that it answered goes twice.
TEST(ScheddRmEvents, EventsNotAnsweredGoAgainInOrderOnANewConnection) {
    std::mutex mu;
    std::vector<std::string> got;
    bool dropped = false, resumed = false;
    brevtest::FakePeer peer("127.0.0.1");
    peer.on(203, [&](int, BvStream& s) {
        brev::wire::RmApiEvent ev;
        if (!ev.decode(s)) return;
        std::string id = ev.jobId.str();
        {
            std::lock_guard<std::mutex> g(mu);
            // What the dropped connection still held is not the process's any more.
            if (dropped && !resumed) {
                if (id != "3") return;
                resumed = true;
            }
            got.push_back(id);
            // The fourth event is read, and the connection ends before it is answered.
            if (id == "3" && !dropped) {
                dropped = true;
                ::shutdown(s.fileDesc()->fd(), SHUT_RDWR);
                return;
            }
        }
        s.encode();
        brev::wire::RmReply ack;
        ack.encode(s);
        s.endofrecord(TRUE);
    });
    std::atomic<int> writes{0};
    RmEventQueue q({"ext1", "127.0.0.1", peer.port(), 5, 1}, "127.0.0.1", BV_SCHEDD, nullptr, {100, 5, 3, 10});
    std::vector<std::string> raised;
    for (int n = 0; n < 10; n++) {
        raised.push_back(std::to_string(n));
        ASSERT_TRUE(q.queue(std::make_shared<CountedEvent>(raised.back(), writes)));
    }
    ASSERT_EQ(q.waitIdle(30000), 1);
    EXPECT_FALSE(q.givenUp());
    std::vector<std::string> want = {"0", "1", "2"};
    want.insert(want.end(), raised.begin() + 3, raised.end());
    want.insert(want.begin() + 3, "3");  // read, not answered: it goes again
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(got, want);
    EXPECT_EQ(writes.load(), 10);
}

// The scheduler daemon's registrations tell the daemon (which sends 225) of a process given up.
TEST(ScheddRmEvents, ARegistrationGivenUpIsToldToTheDaemon) {
    brevtest::RegisteredListener listener("127.0.0.1");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> disabled;
    ScheddRegistrations regs;
    regs.limits.maxQueued = 5;
    regs.disabled = [&](const SchedulerRegistrationEntry& r) {
        std::lock_guard<std::mutex> g(mu);
        disabled.push_back(r.id.str());
        cv.notify_all();
    };
    regs.lock();
    regs.addSchedulerRegistration({"ext1", "127.0.0.1", listener.port(), 5, 1});
    regs.unlock();
    listener.setReading(false);
    // More events than a queue holds: the one that finds it full gives the process up.
    regs.lock();
    for (int i = 0; i < 7; i++) {
        auto* del = new DeleteJobRmEvent();
        del->jobName = "s1.1@s1";
        regs.deliver(del);
    }
    regs.unlock();
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !disabled.empty(); }));
    EXPECT_EQ(disabled, std::vector<std::string>{"ext1"});
}

// The events as this daemon sends them, read by the real resource manager: bvrq then lists
// the job, and no longer once it is deleted.
TEST(ScheddRmEvents, TheResourceManagerMirrorsTheEventsForBvrq) {
    brevtest::TestCluster c;
    int port = brevtest::freePort();
    brevtest::FakePeer master("127.0.0.1");
    c.set("RESOURCE_MGR_LIST", "rm");
    c.set("LOG", c.dir());
    c.set("SPOOL", c.dir());
    c.set("RESOURCE_MGR_LOG", c.dir() + "/ResMgrLog");
    c.set("RESOURCE_MGR_STREAM_PORT", std::to_string(port));
    c.set("MASTER_STREAM_PORT", std::to_string(master.port()));
    c.machine("rm", "127.0.0.1");
    c.machine("s1", "127.0.0.2");
    c.write();
    setenv("BREV_CFG", c.masterFile().c_str(), 1);
    setenv("BREV_HOSTNAME", "s1", 1);
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    brevtest::Daemon rm;
    ASSERT_TRUE(rm.start("Brev_resource_mgr", {"-f"}, c.env("rm"), c.dir() + "/rm.out"));
    ASSERT_TRUE(brevtest::waitUntil([&] {
        FileDesc* f = FileDesc::connectTcp("127.0.0.1", port, 2);
        delete f;
        return f != nullptr;
    }));

    Job* job = makeJob(4);
    job->owner = "alice";
    job->submitTime = 1797847500;
    ScheddRegistrations regs;
    regs.lock();
    regs.addSchedulerRegistration({"", "rm", port});
    auto* add = new AddJobRmEvent();
    add->job(job);
    regs.deliver(add);
    regs.unlock();

    auto bvrq = [&] {
        std::string out = c.dir() + "/bvrq.out";
        unlink(out.c_str());
        brevtest::Daemon q;
        auto env = c.env("rm");
        env["TZ"] = "UTC";
        q.start("bvrq", {}, env, out);
        q.waitExit(60);
        return brevtest::TestCluster::readFile(out);
    };
    std::string listed;
    brevtest::waitUntil([&] { return (listed = bvrq()).find("s1.4.0@s1") != std::string::npos; });
    EXPECT_NE(listed.find("s1.4.0@s1                alice      12/21 10:05 I"), std::string::npos) << listed;

    regs.lock();
    auto* del = new DeleteJobRmEvent();
    del->jobName = "s1.4@s1";
    regs.deliver(del);
    regs.unlock();
    std::string after;
    brevtest::waitUntil([&] { return (after = bvrq()).find("no job status") != std::string::npos; });
    EXPECT_EQ(after, "bvrq: There is currently no job status to report.\n");
    job->rel_ref("test");
}
