#pragma once
// Every step decoded in the starter is a StarterStep.
#include "model/Step.h"

class StarterStep : public Step {
public:
    StarterStep() = default;
    static Step* createStarterStep() { return new StarterStep(); }
    static void install() { Step::_allocFcn = &StarterStep::createStarterStep; }
};
