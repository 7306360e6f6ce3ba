#pragma once
// Forced state changes: when an execution daemon cannot be reached or a machine failed, the
// step is moved on as if the machine had reported idle (15), rejected (12) or removed (13).
// Each change runs on a thread of its own, under the step's write lock.
#include "core/String.h"

class BvMachine;
class ScheddStep;

class SqForce {
public:
    static void forceIdle(ScheddStep* s, int index);
    static void forceReject(ScheddStep* s, BvMachine* m, const string& reason);
    static void forceRemove(ScheddStep* s, int index);
    static void forceRemoveByMachine(ScheddStep* s, BvMachine* m);
    // The change the step's state calls for when its machine `index` (`m`) cannot be told:
    // a step still starting is rejected with `rejectReason`, one under way is made idle there,
    // one being removed is removed there; a step in any other state is left as it is.
    static void forceByState(ScheddStep* s, int index, BvMachine* m, const string& rejectReason);

    // The thread bodies; each owns the step reference its entry took.
    static void forceIdleThread(void* step, void* machine);
    static void forceRejectThread(int argc, char** argv);
    static void forceRemoveThread(void* step, void* machine);
    // The work of a forced change, on the calling thread (the step locked here).
    static void forceStatus(ScheddStep* s, BvMachine* m, int code, const string& message);
};
