#pragma once
// What the scheduler daemon's step and job records, its outbound transactions and the threads
// they start use of the daemon. The daemon makes it once, when it is made, and each record gets
// it when it enters the trees (ScheddStep::services, ScheddJob::services); the references stay
// valid for the daemon's life.
#include <ctime>
#include <functional>

#include "core/String.h"
#include "model/Status.h"

class BvMachine;
class OutboundTransAction;
class RmEvent;
class ScheddStep;
class Step;

struct ScheddServices {
    // The daemon's process object (its BvNetProcess): what a hierarchical payload it makes
    // records as its owner, so that the payload's failure handler reaches the daemon as a
    // command handler does, through the process.
    void* process = nullptr;

    // A state the step reached on the machine at `index`, as if its execution daemon had
    // reported it; the caller holds the step's lock.
    std::function<int(ScheddStep*, int state, int index)> updateJobStatus;
    // The state machine on a fresh report of a machine of the step; the caller holds the lock.
    std::function<void(BvMachine*, ScheddStep*)> jobStatus;
    // The record of a step id, with a reference of the caller's; null when unknown.
    std::function<ScheddStep*(const string& id, const char* label)> findStep;
    // The central manager's name, and a ResetCM to it once a report to it gave up.
    std::function<string()> cmName;
    std::function<void()> resetCM;
    // This machine's name as the daemon's configuration gives it.
    std::function<string()> localName;
    // CompleteJob of a job and its submission time (0: any); 0 done, else -1.
    std::function<int(const string& jobId, time_t submitted)> completeJob;
    // Writes a step's record to the job queue; negative when there is no queue or it failed.
    std::function<int(Step& step)> storeStepRecord;
    // The central manager's FAIR_SHARE_INTERVAL, from its answer to the machine record.
    std::function<void(int interval, const char* label)> fairShareInterval;
    // The step's new state through the state counts and queues (logged when it changes), and
    // the step's leaving and re-entering them around a change of its hold bits; the caller
    // holds the step's lock.
    std::function<void(ScheddStep*, int newState)> requeueStep;
    std::function<void(ScheddStep*)> dequeueStep;
    std::function<void(ScheddStep*)> enqueueStep;
    // Writes the step's new state to the job queue (synced); negative when it failed.
    std::function<int(ScheddStep*, const char* label)> storeStep;
    // The step's end in `state` (the completion part); the caller holds the lock.
    std::function<void(ScheddStep*, int state)> completeStep;
    // The step rejected on the machine at `index`; the caller holds the lock.
    std::function<void(ScheddStep*, int index)> rejectStep;
    // Queues a report to the central manager (kept while none is known).
    std::function<int(OutboundTransAction*)> queueToCm;
    // Queues an event for the registered schedulers.
    std::function<void(RmEvent*, const char* label)> queueRmEvent;

    // The machine at `index` made idle, or made to reject the step, by force.
    int purgeIdle(ScheddStep* s, int index) const { return updateJobStatus(s, Status::STATE_BACK_TO_IDLE, index); }
    int purgeReject(ScheddStep* s, int index) const { return updateJobStatus(s, Status::STATE_REJECTED, index); }
};
