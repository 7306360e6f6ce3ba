// CompleteJob and ExtendWallClockLimits as an execution daemon receives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "daemon/MachineQueue.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqStepOrders.h"
#include "tests/support/FakePeer.h"

// Queues two orders for a fake startd on the loopback address and compares the bodies it decodes
// with the step's values. Each handler reads the fields in wire order into a string of the test,
// and those strings are compared only after both orders were waited for.
TEST(StepOrders, CompleteJobAndWallClockBodies) {
    brevtest::FakePeer startd("127.0.0.1");
    std::string got89, got35;
    startd.on(89, [&](int, BvStream& s) {
        string id;
        s.route(id);
        got89 = id.str();
        s.encode();
        // Order 89 is answered: the stream is turned round to send an int 1 and close the record.
        // The handler for 35 only reads.
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    startd.on(35, [&](int, BvStream& s) {
        string id;
        long long sec = 0;
        int hard = 0, soft = 0;
        s.route(id) && s.route(sec) && s.route(hard) && s.route(soft);
        got35 = id.str() + " " + std::to_string(sec) + " " + std::to_string(hard) + " " + std::to_string(soft);
    });
    // Both factories must be in place before createNew and get_machine, because the casts below
    // rely on the schedd's own types coming back.
    Step::_allocFcn = SqStep::createSqStep;
    Machine::_allocFcn = ScheddMachine::allocateMachine;
    Job* job = Job::createNew();
    job->get_ref("test");
    job->number = 41;
    job->submitHost = "localhost";
    auto* st = static_cast<SqStep*>(Step::createNew());
    job->addStep(st);
    st->number(0);
    auto* m = dynamic_cast<BvMachine*>(Machine::get_machine("127.0.0.1"));
    st->addMachine(m, new Status(Status::STATE_RUNNING));
    auto* rec = new ScheddStep(st);
    rec->get_stepRef("test");
    queueTransaction(m, "startd", startd.port(), new CompleteJobOutboundTransaction(rec, 0), BV_SOCK_STREAM);
    queueTransaction(m, "startd", startd.port(),
                        new ExtendWallClockLimitsOutboundTransaction(rec, 1LL << 33, 60, 30, "127.0.0.1"),
                        BV_SOCK_STREAM);
    ASSERT_TRUE(startd.waitFor(89));
    ASSERT_TRUE(startd.waitFor(35));
    EXPECT_EQ(st->id().str(), got89);
    // The limit 1LL << 33 is 8589934592, which needs more than 32 bits; a field cut to an int
    // would arrive as 0.
    EXPECT_EQ(st->id().str() + " 8589934592 60 30", got35);
    m->cancelTransactions();
    rec->rel_stepRef("test");
    job->rel_ref("test");
}
