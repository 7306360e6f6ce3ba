#pragma once
// A step record outside the daemon's trees, for tests of what the daemon does with one step
// on its machines.
#include <string>
#include <vector>

#include "schedd/records/ScheddRecords.h"

class Element;
class Job;

namespace sqtest {

// A job of one step on the machines "<prefix>1", "<prefix>2", ... whose statuses hold the
// given codes, and the step's ScheddStep with a reference of the test's.
struct StepOnMachines {
    Job* job = nullptr;
    SqStep* st = nullptr;
    ScheddStep* rec = nullptr;
    std::vector<BvMachine*> machines;

    StepOnMachines(const std::vector<int>& codes, int jobNumber, const std::string& prefix);
    ~StepOnMachines();
};

// Encodes `in` as a record and decodes it into `into` (when null, a new element made by its
// tag); false when either failed.
bool wireCopy(Element* in, Element*& into);

}  // namespace sqtest
