#pragma once
// SchedulerRegistrationCmd: the resource manager passes the scheduler daemon the
// registrations of outside schedulers (and its own, with an empty id), to which the daemon
// queues its job events. Body: the registrations and the action (0 replace all, 1 add,
// 2 remove), brev::wire::SchedulerRegistrationCmd. No answer. Taken only from the resource
// manager the daemon knows (the command table's rule).
#include <vector>

#include "core/String.h"
#include "daemon/TransAction.h"
#include "wire/ResMgrMessages.h"

using SchedulerRegistrationEntry = brev::wire::SchedulerRegistration;

// What the handler changes in the scheduler daemon; the daemon installs its own at start.
// Every call is made with the lock "scheduler_registrations" held for writing, and before it
// the daemon's job tree for reading (lockJobs): the tree's lock comes before the registrations'
// in the daemon's lock order (a job leaves the tree and queues its delete event under both).
class SchedulerRegistrationTarget {
public:
    virtual ~SchedulerRegistrationTarget() = default;
    virtual void lockJobs() {}
    virtual void unlockJobs() {}
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void destroySchedulerRegistrations() = 0;
    virtual void addSchedulerRegistration(const SchedulerRegistrationEntry& r) = 0;
    virtual void removeSchedulerRegistration(const string& id) = 0;
    // Queues one all-jobs event for the registration with the jobs whose scheduler id is
    // empty, equal to `id`, or every job when `id` is empty. Returns the number of jobs
    // (0: no event queued). No job enters or leaves the tree between the list and the event.
    virtual int queueAllJobsEvent(const string& id) = 0;
};

class SchedulerRegistrationInboundTransaction : public InboundTransAction {
public:
    SchedulerRegistrationInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

    static SchedulerRegistrationTarget* target;
    static const char* actionName(int action);
};
