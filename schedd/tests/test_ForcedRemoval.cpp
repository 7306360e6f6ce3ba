// Forced removal looks at the machine's status first: a machine that ended the step, or one
// the step does not have, starts nothing.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqForce.h"
#include "schedd/tests/SqStepFixture.h"
#include "tests/support/Wait.h"
#include "thread/Thread.h"

#include <atomic>
#include <unistd.h>

namespace {
struct Fixture : sqtest::StepOnMachines {
    explicit Fixture(const std::vector<int>& codes) : StepOnMachines(codes, 31, "127.0.3.") {}
};
}  // namespace

TEST(ForcedRemoval, RemovalSkipsMachinesThatEndedTheStepOrAreNotItsOwn) {
    // A removal thread holds a reference to the step until it has written its forced status
    // text: while one runs the count is above what the test holds, once it ran the text is there.
    Fixture f({11, 13, Status::STATE_RUNNING});
    const int held = f.rec->refCount();  // the test's and the machine queues' references
    auto removalStarted = [&](int index) {
        return f.rec->refCount() > held || !f.st->statusAt(index)->messageText().empty();
    };
    SqForce::forceRemove(f.rec, 0);
    SqForce::forceRemove(f.rec, 1);
    SqForce::forceRemove(f.rec, 5);
    auto* other = dynamic_cast<BvMachine*>(Machine::get_machine("127.0.3.99"));
    SqForce::forceRemoveByMachine(f.rec, other);
    EXPECT_FALSE(removalStarted(0));
    EXPECT_FALSE(removalStarted(1));

    // The running machine is removed: its thread runs, writes the text and lets the step go.
    SqForce::forceRemove(f.rec, 2);
    ASSERT_TRUE(brevtest::waitUntil([&] {
        return f.rec->refCount() == held && !f.st->statusAt(2)->messageText().empty();
    }));
    EXPECT_NE(std::string(f.st->statusAt(2)->messageText().c_str()).find("forced this job into removed state"),
              std::string::npos);
    EXPECT_FALSE(removalStarted(0));
    EXPECT_FALSE(removalStarted(1));
}

// At the process's thread limit no forcing thread starts, and the step's reference taken for
// it is given back (idle, reject and remove alike).
TEST(ForcedRemoval, AForceRefusedAtTheThreadLimitKeepsNoReference) {
    Fixture f({Status::STATE_RUNNING});
    const int held = f.rec->refCount();
    // One thread of the test's own holds a place, so the limit is reached whatever else runs.
    static std::atomic<bool> release{false};
    ASSERT_GE(Thread::start(Thread::default_attrs, [](void*, void*) { while (!release) usleep(1000); }, nullptr,
                            nullptr, 1, "holder"),
              0);
    Thread::setMaxThreads(Thread::activeThreadCount());
    SqForce::forceIdle(f.rec, 0);
    SqForce::forceReject(f.rec, f.rec->machines[0], "test");
    SqForce::forceRemove(f.rec, 0);
    Thread::setMaxThreads(0);
    release = true;
    EXPECT_EQ(f.rec->refCount(), held);
    EXPECT_TRUE(f.st->statusAt(0)->messageText().empty());
}
