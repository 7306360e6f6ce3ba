/*
 * Builds a job with one step spread over machines inside the test process, and passes elements
 * through the wire encoding and back. The constructor links job, step, machines and the
 * `ScheddStep` record; the destructor takes the step off the machines' queues before releasing its
 * references.
 */
#include "schedd/tests/SqStepFixture.h"

#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"

namespace sqtest {

StepOnMachines::StepOnMachines(const std::vector<int>& codes, int jobNumber, const std::string& prefix) {
    // The factories are set before anything is created, because the cast to `SqStep` below is
    // unchecked. They are static and stay set after the fixture is gone.
    Step::_allocFcn = SqStep::createSqStep;
    Machine::_allocFcn = ScheddMachine::allocateMachine;
    // The job is the daemon's kind of job even where no daemon object was made.
    Job::_allocFcn = SqJob::createSqJob;
    job = Job::createNew();
    job->get_ref("test");
    job->number = jobNumber;
    job->submitHost = "localhost";
    st = static_cast<SqStep*>(Step::createNew());
    job->addStep(st);
    st->number(0);
    for (size_t i = 0; i < codes.size(); i++) {
        // With prefix "m", codes[0] goes to "m1" and codes[1] to "m2".
        std::string name = prefix + std::to_string(i + 1);
        auto* m = dynamic_cast<BvMachine*>(Machine::get_machine(name.c_str()));
        machines.push_back(m);
        st->addMachine(m, new Status((Status::state_code)codes[i]));
    }
    rec = new ScheddStep(st);
    rec->get_stepRef("test");
}

StepOnMachines::~StepOnMachines() {
    // Orders queue the step on its machines: it leaves them with the test.
    for (int i = 0; i < st->machineCount(); i++) rec->dequeueStep(machines[i], st->statusAt(i));
    rec->rel_stepRef("test");
    job->rel_ref("test");
}

bool wireCopy(Element* in, Element*& into) {
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    if (!out.route(static_cast<Element* const&>(in)) || !out.endofrecord(TRUE)) return false;
    std::vector<char> bytes = out.memoryBytes();
    // `r` points into `bytes`, which must therefore outlive the decoding.
    datum r{bytes.data(), static_cast<int>(bytes.size())};
    BvStream back(&r, XDR_DECODE);
    return Element::route_decode(back, into) != 0;
}

}  // namespace sqtest
