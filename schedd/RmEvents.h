#pragma once
// Events for the outside schedulers registered through the resource manager: a job added, a
// step's state changed, a job deleted, a step updated. The daemon queues each event with
// SchedulerRegistrationManager::queueEvent under the lock "scheduler_registrations"; an
// event nobody is registered for is dropped at once.
#include <deque>
#include <memory>
#include <vector>

#include "core/String.h"
#include "model/DispatchUsage.h"

class Job;
class Step;

class RmEvent {
public:
    enum Kind { ADD_JOB, JOB_STATE_CHANGE, DELETE_JOB, UPDATE_STEP, JOB_ID_CHANGED };
    explicit RmEvent(Kind k) : kind(k) {}
    virtual ~RmEvent() = default;
    Kind kind;
    string schedulerId;
};

class AddJobRmEvent : public RmEvent {
public:
    AddJobRmEvent() : RmEvent(ADD_JOB) {}
    ~AddJobRmEvent() override;
    // Holds a reference on the job.
    void job(Job* j);
    Job* job() const { return _job; }

private:
    Job* _job = nullptr;
};

class JobStateChangeRmEvent : public RmEvent {
public:
    JobStateChangeRmEvent() : RmEvent(JOB_STATE_CHANGE) {}
    string stepResmgrId;
    int state = 0;
    string rejectMachine;
    int flags = 0;           // bit 0: back to Idle after that machine rejected the step
    int completionTime = 0;
    int exitStatus = 0;
    int stepFlags = 0;       // the step's flag word after the change
    bool hasUsage = false;
    rusage64 usage;
};

class DeleteJobRmEvent : public RmEvent {
public:
    DeleteJobRmEvent() : RmEvent(DELETE_JOB) {}
    string jobName;  // the job's global name: identifier "@" owning host
};

// A job taken over by another scheduler daemon (a spool move): its resource-manager
// identifiers ("<id>@<scheduler host>") before and after, its new scheduler host, and its
// steps' before and after, in the job's step order.
class JobIdChangedRmEvent : public RmEvent {
public:
    JobIdChangedRmEvent() : RmEvent(JOB_ID_CHANGED) {}
    string oldJobId, newJobId, newJobMgr;
    std::vector<string> oldStepIds, newStepIds;
};

class UpdateStepRmEvent : public RmEvent {
public:
    UpdateStepRmEvent() : RmEvent(UPDATE_STEP) {}
    ~UpdateStepRmEvent() override;
    // Holds a reference on the step.
    void step(Step* s);
    Step* step() const { return _step; }

private:
    Step* _step = nullptr;
};

class ScheddRegistrations;

class SchedulerRegistrationManager {
public:
    // Where events go once schedulers are registered (the daemon's registrations).
    ScheddRegistrations* delivery = nullptr;
    // Takes the event over: queued for every registered scheduler, or dropped when none is.
    void queueEvent(RmEvent* e);
    int registrations() const { return _registrations; }
    int queued() const { return (int)_queue.size(); }
    // Events queued so far, by kind (what the daemon raised, kept or not).
    int raised(RmEvent::Kind k) const { return _raised[k]; }

private:
    int _registrations = 0;
    std::deque<std::unique_ptr<RmEvent>> _queue;
    int _raised[5] = {0, 0, 0, 0, 0};
};
