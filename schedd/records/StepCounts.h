#pragma once
// The daemon's step counts by state (running, starting, pending, idle, state 15, held,
// removed, remove pending, completed, not run). The caller holds count_lock; this class
// only does the arithmetic.
namespace sq {

struct StepCounts {
    enum Index { RUNNING, STARTING, PENDING, IDLE, STATE15, HELD, REMOVED, REMOVE_PENDING,
                 COMPLETED, NOT_RUN, COUNT };
    int n[COUNT] = {};

    // The count of a step state, or -1 when the state is not counted.
    static int indexOf(int stepState);
    // A held step: hold type 1 (user) or 2.
    static bool held(int holdType) { return holdType == 1 || holdType == 2; }
    // States in which a held step raises the held count.
    static bool holdCounted(int stepState);

    // Leaves the count of the state; a held step also leaves the held count.
    void leave(int stepState, int holdType);
    // Enters the count of the state (and the held count where it applies).
    void enter(int stepState, int holdType);
    // A step deleted with its job: it leaves the counts of the states that follow live steps
    // (0-3, 6, 15 and the held count); the totals of final states stay.
    void forget(int stepState, int holdType);
    // Running, starting, pending and remove pending are all 0 (nothing holds a drain back).
    bool idleForDrain() const {
        return n[RUNNING] == 0 && n[STARTING] == 0 && n[PENDING] == 0 && n[REMOVE_PENDING] == 0;
    }
};

}  // namespace sq
