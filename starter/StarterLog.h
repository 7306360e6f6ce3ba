#pragma once
// The prefix of the starter's log lines: the step's identifier, "<Uninitialized Job>" until the
// starter knows its step.
#include "core/String.h"

struct StarterLog {
    static string step_id;
};
