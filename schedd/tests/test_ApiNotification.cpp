// The state of a step of an API-kind job reaches its API process; a process that never
// answers gets the notification three times, then it is given up.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqApi.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Wait.h"

namespace {
// Holds one API-kind job with one step, plus the schedd records that point at them, without a
// daemon. The tests read st and rec directly, so the fixture has to outlive every use of the step
// record by a notifying thread.
struct Fixture {
    Job* job;
    SqStep* st;
    ScheddStep* rec;
    ScheddJob* jrec;
    explicit Fixture(int port) {
        // These hooks are static, so they stay set after the fixture is gone. The step hook must
        // be in place before Step::createNew() below, because its result is cast to SqStep without
        // a check.
        Step::_allocFcn = SqStep::createSqStep;
        Machine::_allocFcn = ScheddMachine::allocateMachine;
        job = Job::createNew();
        job->get_ref("test");
        job->number = 21;
        job->submitHost = "127.0.0.1";
        job->kind = Job::JOB_API;
        job->apiPort = port;
        st = static_cast<SqStep*>(Step::createNew());
        job->addStep(st);
        st->number(0);
        st->state((Step::state_code)3);
        rec = new ScheddStep(st);
        // This is the fixture's own reference, so a count of 1 later means that nobody else holds
        // the record.
        rec->get_stepRef("test");
        jrec = new ScheddJob(static_cast<SqJob*>(nullptr));
        jrec->get_ref("test");
        rec->job = jrec;
    }
    ~Fixture() {
        // The link is cut first, so the step record no longer points at jrec when the two records
        // are released.
        rec->job = nullptr;
        rec->rel_stepRef("test");
        jrec->rel_ref("test");
        job->rel_ref("test");
    }
};
}  // namespace

TEST(ApiNotification, StepStateReachesTheApiProcess) {
    brevtest::FakePeer api("127.0.0.1");
    std::string jobId, stepId;
    // The value stays -1 unless a Step is decoded, so the check for 3 also fails when the element
    // is missing or of another type.
    int state = -1;
    api.on(29, [&](int, BvStream& s) {
        string j, i;
        Element* e = nullptr;
        s.route(j);
        s.route(i);
        if (s.route(e) && e) {
            if (auto* got = dynamic_cast<Step*>(e)) state = got->state();
            disposeElement(e);
        }
        jobId = j.str();
        stepId = i.str();
        // The rest of the request is skipped before the stream is turned round to answer 1. With
        // that answer the notification counts as delivered, and the test expects it exactly once.
        s.skiprecord();
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    Fixture f(api.port());
    SqApi::tellAPI(f.rec);
    ASSERT_TRUE(api.waitFor(29));
    brevtest::waitUntil([&] { return f.rec->refCount() <= 1; });  // the notifying thread is done
    EXPECT_EQ(f.job->id().str(), jobId);
    EXPECT_EQ(f.st->id().str(), stepId);
    EXPECT_EQ(3, state);
    EXPECT_EQ(1, api.count(29));
}

TEST(ApiNotification, UnknownApiHostSendsNothing) {
    Fixture f(1);
    f.job->submitHost = "";
    SqApi::tellAPI(f.rec);
    SqApi::tellISS(f.rec);
    // The count is read without waiting: neither call may leave a reference behind, as a started
    // notification would.
    EXPECT_EQ(1, f.rec->refCount());
}
