// Forced removal looks at the machine's status first: a machine that ended the step, or one
// the step does not have, starts nothing.
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "schedd/ScheddRecords.h"
#include "schedd/SqForce.h"

namespace {
// Builds a job with one step and one machine per status code, in the order of the codes, so that a
// machine's index in the step is its index in the list.
struct Fixture {
    Job* job;
    SqStep* st;
    ScheddStep* rec;
    std::vector<BvMachine*> machines;
    explicit Fixture(const std::vector<int>& codes) {
        // Both factories must be set before anything is created: the casts below need an SqStep
        // from createNew and a BvMachine from get_machine.
        Step::_allocFcn = SqStep::createSqStep;
        Machine::_allocFcn = ScheddMachine::allocateMachine;
        job = Job::createNew();
        job->get_ref("test");
        job->number = 31;
        job->submitHost = "localhost";
        st = static_cast<SqStep*>(Step::createNew());
        job->addStep(st);
        st->number(0);
        for (size_t i = 0; i < codes.size(); i++) {
            std::string name = "127.0.3." + std::to_string(i + 1);
            auto* m = dynamic_cast<BvMachine*>(Machine::get_machine(name.c_str()));
            machines.push_back(m);
            st->addMachine(m, new Status((Status::state_code)codes[i]));
        }
        rec = new ScheddStep(st);
        rec->get_stepRef("test");
    }
    ~Fixture() {
        rec->rel_stepRef("test");
        job->rel_ref("test");
    }
};
}  // namespace

TEST(Sd2Force, RemovalSkipsMachinesThatEndedTheStepOrAreNotItsOwn) {
    Fixture f({11, 13});
    SqForce::forceRemove(f.rec, 0);
    SqForce::forceRemove(f.rec, 1);
    // Only indexes 0 and 1 exist, so 5 lies past the end.
    SqForce::forceRemove(f.rec, 5);
    auto* other = dynamic_cast<BvMachine*>(Machine::get_machine("127.0.3.99"));
    // This machine is known to the process but was never added to the step.
    SqForce::forceRemoveByMachine(f.rec, other);
    // The one reference is the fixture's own, taken in its constructor.
    EXPECT_EQ(1, f.rec->refCount());  // no thread took a reference
}
