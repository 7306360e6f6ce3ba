// Forced removal looks at the machine's status first: a machine that ended the step, or one
// the step does not have, starts nothing.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/ScheddRecords.h"
#include "schedd/SqForce.h"
#include "schedd/tests/SqStepFixture.h"

namespace {
struct Fixture : sqtest::StepOnMachines {
    explicit Fixture(const std::vector<int>& codes) : StepOnMachines(codes, 31, "127.0.3.") {}
};
}  // namespace

TEST(ForcedRemoval, RemovalSkipsMachinesThatEndedTheStepOrAreNotItsOwn) {
    Fixture f({11, 13});
    SqForce::forceRemove(f.rec, 0);
    SqForce::forceRemove(f.rec, 1);
    SqForce::forceRemove(f.rec, 5);
    auto* other = dynamic_cast<BvMachine*>(Machine::get_machine("127.0.3.99"));
    SqForce::forceRemoveByMachine(f.rec, other);
    EXPECT_EQ(1, f.rec->refCount());  // no thread took a reference
}
