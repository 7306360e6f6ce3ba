#include "schedd/RmEventDelivery.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "daemon/RmEventQueue.h"
#include "daemon/TransAction.h"
#include "model/JobStepsReadLock.h"
#include "wire/ResMgrMessages.h"

namespace {

using brev::wire::RmApiEvent;

// Object types of the events on the wire.
int objectType(const RmEvent& e) {
    switch (e.kind) {
    case RmEvent::ADD_JOB: return RmApiEvent::ADD_JOB;
    case RmEvent::DELETE_JOB: return RmApiEvent::DELETE_JOB;
    case RmEvent::JOB_STATE_CHANGE: return RmApiEvent::STATE_CHANGE;
    case RmEvent::UPDATE_STEP: return RmApiEvent::UPDATE_STEP;
    case RmEvent::JOB_ID_CHANGED: return RmApiEvent::JOB_ID_CHANGED;
    }
    return 0;
}

// A job or a step is written with its steps held for reading.
int writeHeld(BvStream& s, Context* c) {
    Element* e = c;
    if (Job* j = dynamic_cast<Job*>(c)) {
        JobStepsReadLock held(j);
        return s.route(e);
    }
    JobStepsReadLock held(dynamic_cast<Step*>(c));
    return s.route(e);
}

// One job event as the registrations' queues send it: the event's object type and fields
// (the jobs and steps written as they are when it goes out).
class ScheddEventPayload : public RmEventPayload {
public:
    ScheddEventPayload(std::shared_ptr<RmEvent> ev, std::vector<Job*> jobs) : ev_(std::move(ev)), jobs_(std::move(jobs)) {
        for (Job* j : jobs_) j->get_ref("ScheddEventPayload");
    }
    ~ScheddEventPayload() override {
        for (Job* j : jobs_) j->rel_ref("ScheddEventPayload");
    }
    int objectType() const override { return ev_ ? ::objectType(*ev_) : RmApiEvent::ALL_JOBS; }
    bool addressedToEach() const override { return !ev_; }
    // The all-jobs event is the new registration's alone; the others are everyone's.
    int write(BvStream& s, const string& to) const override {
        RmApiEvent body = RmApiEvent::of(objectType());
        if (!ev_) body.addressee = to;
        body.writeObject = &writeHeld;
        return fill(body) && body.encode(s);
    }

private:
    int fill(RmApiEvent& body) const {
        switch (body.objectType) {
        case RmApiEvent::ADD_JOB: {
            Job* j = static_cast<AddJobRmEvent*>(ev_.get())->job();
            if (!j) return 0;
            body.jobs.emplace_back(j);
            return 1;
        }
        case RmApiEvent::DELETE_JOB:
            body.jobId = static_cast<DeleteJobRmEvent*>(ev_.get())->jobName;
            return 1;
        case RmApiEvent::JOB_ID_CHANGED: {
            auto* c = static_cast<JobIdChangedRmEvent*>(ev_.get());
            body.jobId = c->oldJobId;
            body.newJobId = c->newJobId;
            body.newJobMgr = c->newJobMgr;
            body.oldStepIds = c->oldStepIds;
            body.newStepIds = c->newStepIds;
            return 1;
        }
        case RmApiEvent::STATE_CHANGE: {
            auto* c = static_cast<JobStateChangeRmEvent*>(ev_.get());
            body.change.stepId = c->stepResmgrId;
            body.change.state = c->state;
            body.change.completionTime = c->completionTime;
            body.change.exitStatus = c->exitStatus;
            body.change.flags = c->stepFlags;
            return 1;
        }
        case RmApiEvent::UPDATE_STEP: {
            Step* st = static_cast<UpdateStepRmEvent*>(ev_.get())->step();
            if (!st) return 0;
            body.step = brev::wire::Held(st);
            return 1;
        }
        case RmApiEvent::ALL_JOBS:
            for (Job* j : jobs_) body.jobs.emplace_back(j);
            return 1;
        }
        return 0;
    }

    std::shared_ptr<RmEvent> ev_;
    std::vector<Job*> jobs_;
};

}  // namespace

ScheddRegistrations::ScheddRegistrations() : lock_(1, 0, "scheduler_registrations") {}

ScheddRegistrations::~ScheddRegistrations() { destroySchedulerRegistrations(); }

void ScheddRegistrations::destroySchedulerRegistrations() { entries_.clear(); }

void ScheddRegistrations::addSchedulerRegistration(const SchedulerRegistrationEntry& r) {
    // A registration of the same id is replaced.
    removeSchedulerRegistration(r.id);
    Entry e;
    e.reg = r;
    // A queue that gives its process up tells the resource manager (225).
    e.queue = std::make_shared<RmEventQueue>(r, r.hostname, BV_SCHEDD,
                                             [this](const SchedulerRegistrationEntry& reg, const string&) {
                                                 if (disabled) disabled(reg);
                                             },
                                             limits);
    entries_.push_back(e);
}

bool ScheddRegistrations::outsideSchedulerHost(Machine* peer) {
    if (!peer) return false;
    lock();
    bool found = false;
    for (const Entry& e : entries_)
        if (!e.reg.id.empty() && peerIsMachine(peer, e.reg.hostname)) found = true;
    unlock();
    return found;
}

void ScheddRegistrations::removeSchedulerRegistration(const string& id) {
    for (size_t i = 0; i < entries_.size(); i++) {
        if (entries_[i].reg.id == id) {
            entries_.erase(entries_.begin() + i);
            return;
        }
    }
}

void ScheddRegistrations::send(Entry& e, const std::shared_ptr<const RmEventPayload>& payload) {
    if (!e.queue || !e.reg.enabled) return;
    e.queue->queue(payload);
}

int ScheddRegistrations::queueAllJobsEvent(const string& id) {
    std::vector<Job*> jobs = allJobs ? allJobs() : std::vector<Job*>();
    int n = (int)jobs.size();
    // The resource manager's own registration (empty id) gets the list also when it is empty:
    // a daemon that starts with an empty queue tells it so, and the jobs it mirrored for the
    // daemon before (their last events lost in a crash) go.
    for (Entry& e : entries_)
        if (e.reg.id == id && (n > 0 || id.empty())) send(e, std::make_shared<ScheddEventPayload>(nullptr, jobs));
    for (Job* j : jobs) j->rel_ref(nullptr);
    return n;
}

void ScheddRegistrations::deliver(RmEvent* raw) {
    std::shared_ptr<RmEvent> ev(raw);
    if (!ev) return;
    // Every registration gets every job event: the resource manager's own (empty id) mirrors
    // the jobs, and a registered process learns of each job, whichever scheduler schedules it.
    // One payload for all: the event is written once, by the first queue that sends it.
    if (entries_.empty()) return;
    auto payload = std::make_shared<ScheddEventPayload>(ev, std::vector<Job*>());
    for (Entry& e : entries_) send(e, payload);
}
