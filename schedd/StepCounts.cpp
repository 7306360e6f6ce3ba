#include "schedd/StepCounts.h"

namespace sq {

int StepCounts::indexOf(int s) {
    switch (s) {
    case 3: return RUNNING;
    case 2: return STARTING;
    case 1: return PENDING;
    case 0: return IDLE;
    case 15: return STATE15;
    case 10: return REMOVED;
    case 6: return REMOVE_PENDING;
    case 8: return COMPLETED;
    case 13: return NOT_RUN;
    default: return -1;
    }
}

bool StepCounts::holdCounted(int s) {
    return s == 0 || s == 1 || s == 2 || s == 3 || s == 6 || s == 15;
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
    if (holdCounted(s)) {
        int i = indexOf(s);
        if (i >= 0) n[i]--;
        if (held(holdType)) n[HELD]--;
    }
}

}  // namespace sq
