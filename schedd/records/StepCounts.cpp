/*
 * Does the arithmetic of the step counts: indexOf maps a step state to its slot in n, and its -1
 * makes the other methods leave n alone for a state without a count.
 */
#include "schedd/records/StepCounts.h"

#include "model/Step.h"

namespace sq {

int StepCounts::indexOf(int s) {
    switch (s) {
    case Step::RUNNING: return RUNNING;
    case Step::STARTING: return STARTING;
    case Step::PENDING: return PENDING;
    case Step::IDLE: return IDLE;
    case Step::IDLE_AGAIN: return STATE15;
    case Step::REMOVED: return REMOVED;
    case Step::REMOVE_PENDING: return REMOVE_PENDING;
    case Step::COMPLETED: return COMPLETED;
    case Step::NOT_RUN: return NOT_RUN;
    default: return -1;
    }
}

bool StepCounts::holdCounted(int s) {
    return s == Step::IDLE || s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING ||
           s == Step::REMOVE_PENDING || s == Step::IDLE_AGAIN;
}

void StepCounts::leave(int s, int holdType) {
    int i = indexOf(s);
    if (i >= 0) n[i]--;
    if (held(holdType)) n[HELD]--;
}

void StepCounts::enter(int s, int holdType) {
    int i = indexOf(s);
    if (i >= 0) n[i]++;
    if (holdCounted(s) && held(holdType)) n[HELD]++;
}

void StepCounts::forget(int s, int holdType) {
    // One state test guards both counts: a Running step with hold type 1 takes one off RUNNING and
    // one off HELD, while a Completed step changes nothing.
    if (holdCounted(s)) {
        int i = indexOf(s);
        if (i >= 0) n[i]--;
        if (held(holdType)) n[HELD]--;
    }
}

}  // namespace sq
