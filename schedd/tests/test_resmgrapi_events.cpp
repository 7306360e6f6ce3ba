// The scheduler daemon's job events reach each registration as 203, in the order raised.
#include <gtest/gtest.h>

#include <mutex>

#include <unistd.h>

#include "config/BvConfig.h"
#include "wire/FileDesc.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "schedd/RmEventDelivery.h"
#include "tests/support/FakePeer.h"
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
    brevtest::FakePeer rm("127.0.0.1");
    std::mutex mu;
    std::vector<std::string> seen;
    rm.on(203, [&](int, BvStream& s) {
        brev::wire::RmApiEvent ev;
        if (!ev.decode(s)) return;
        std::string what = std::to_string(ev.objectType) + ":";
        for (const brev::wire::Held& h : ev.jobs)
            if (Job* j = dynamic_cast<Job*>(h.get())) what += " " + j->id().str();
        if (ev.objectType == brev::wire::RmApiEvent::DELETE_JOB) what += " " + ev.jobId.str();
        if (ev.objectType == brev::wire::RmApiEvent::STATE_CHANGE)
            what += " " + ev.change.stepId.str() + " " + std::to_string(ev.change.state);
        s.encode();
        brev::wire::RmReply ack;
        ack.encode(s);
        s.endofrecord(TRUE);
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(what);
    });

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
    ASSERT_TRUE(rm.waitFor(203, 4));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"197: s1.1 s1.2", "187: s1.1", "189: s1.1.0 8", "188: s1.1@s1"}));
    a->rel_ref("test");
    b->rel_ref("test");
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
