// The scheduler daemon's job events reach each registration as 203, in the order raised.
#include <gtest/gtest.h>

#include <mutex>

#include "model/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/BvStream.h"
#include "schedd/RmEventDelivery.h"
#include "tests/peers/FakePeer.h"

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
        int type = 0, evType = 0;
        string addressee, text;
        std::string what;
        if (!(s.route(type) && s.route(evType) && s.route(addressee))) return;
        if (type == 187 || type == 197) {
            int n = 1;
            if (type == 197) s.route(n);
            what = std::to_string(type) + ":";
            for (int i = 0; i < n; i++) {
                Element* e = nullptr;
                Element::route_decode(s, e);
                if (Job* j = dynamic_cast<Job*>(e)) what += " " + j->id().str();
                disposeElement(e);
            }
        } else if (type == 188) {
            s.route(text);
            what = "188: " + text.str();
        } else if (type == 189) {
            int st = 0, when = 0, ex = 0;
            s.route(text) && s.route(st) && s.route(when) && s.route(ex);
            what = "189: " + text.str() + " " + std::to_string(st);
        }
        s.encode();
        int ack = 0;
        s.route(ack);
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
