#pragma once
// The scheduler daemon's registrations of outside schedulers (the resource manager's own
// among them, with an empty id) and the delivery of its job events to each of them as
// transaction 203, one queue per registration so that each receiver gets the events in the
// order they were raised (daemon/RmEventQueue.h). The 210 handler changes the registrations through this class.
#include <functional>
#include <memory>
#include <vector>

#include "daemon/RmEventQueue.h"
#include "schedd/RmEvents.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "thread/Semaphore.h"

class Job;
class MachineQueue;

class ScheddRegistrations : public SchedulerRegistrationTarget {
public:
    ScheddRegistrations();
    ~ScheddRegistrations() override;

    // The daemon's job tree, for reading (the lock order: before "scheduler_registrations").
    void lockJobs() override {
        if (jobTreeLock) jobTreeLock->pr();
    }
    void unlockJobs() override {
        if (jobTreeLock) jobTreeLock->v();
    }
    // "scheduler_registrations"
    void lock() override { lock_.p(); }
    void unlock() override { lock_.v(); }
    void destroySchedulerRegistrations() override;
    void addSchedulerRegistration(const SchedulerRegistrationEntry& r) override;
    void removeSchedulerRegistration(const string& id) override;
    int queueAllJobsEvent(const string& id) override;

    // The daemon's jobs (each with a reference the caller releases), for the all-jobs event;
    // called with the job tree held (lockJobs), so it takes no lock of the tree itself.
    std::function<std::vector<Job*>()> allJobs;
    // The lock of the daemon's job tree (none: the registrations alone are locked).
    Semaphore* jobTreeLock = nullptr;
    // The limits of each registration's queue (daemon/RmEventQueue.h).
    RmEventQueue::Limits limits;
    // Told when a registration's queue gives its process up (the daemon sends 225).
    std::function<void(const SchedulerRegistrationEntry&)> disabled;

    // Sends the event to every registration (or to the one it names); takes it over.
    // Callers hold the lock.
    void deliver(RmEvent* e);
    int count() const { return (int)entries_.size(); }
    // Whether the peer is the host of a registered outside scheduler (a registration with an
    // id; the resource manager's own has none). Takes the lock.
    bool outsideSchedulerHost(Machine* peer);

private:
    struct Entry {
        SchedulerRegistrationEntry reg;
        std::shared_ptr<RmEventQueue> queue;
    };
    void send(Entry& e, const std::shared_ptr<const RmEventPayload>& payload);
    Semaphore lock_;
    std::vector<Entry> entries_;
};
