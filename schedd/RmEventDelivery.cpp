#include "schedd/RmEventDelivery.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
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

// One event to one registration: the event's object type and fields; the receiver answers
// one int.
class RmEventOutboundTransaction : public OutboundTransAction {
public:
    RmEventOutboundTransaction(std::shared_ptr<RmEvent> ev, std::vector<Job*> jobs, string addressee)
        : OutboundTransAction(Trans::RmApiEvent, BV_SOCK_STREAM), ev_(std::move(ev)), jobs_(std::move(jobs)),
          addressee_(std::move(addressee)) {
        senderKind = BV_SCHEDD;
        receiverKind = BV_RESOURCE_MGR;
        for (Job* j : jobs_) j->get_ref("RmEventOutboundTransaction");
    }
    ~RmEventOutboundTransaction() override {
        for (Job* j : jobs_) j->rel_ref("RmEventOutboundTransaction");
    }
    // A receiver that cannot be reached gets every job again when it registers again.
    _reinit_rc reInit(int attempt) override { return attempt < 3 ? REINIT_RETRY : REINIT_GIVE_UP; }
    // Events come several to a job: the connection stays open for the next ones.
    int lingerMs() const override { return kBusyLingerMs; }

    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        RmApiEvent body = RmApiEvent::of(ev_ ? objectType(*ev_) : RmApiEvent::ALL_JOBS);
        body.addressee = addressee_;
        body.writeObject = &writeHeld;
        int ok = fill(body);
        ok = ok && body.encode(s) && s.endofrecord(TRUE);
        brev::wire::RmReply ack;
        if (ok) {
            s.decode();
            ok = ack.decode(s);
            // The rest of the answer's record goes, so that the next answer is read from its own.
            s.skiprecord();
        }
        if (!ok) dprintfx(D_ALWAYS, "Cannot send the resource manager event %d.\n", body.objectType);
        status = ok;
    }

private:
    int fill(RmApiEvent& body) {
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
    string addressee_;
};

}  // namespace

ScheddRegistrations::ScheddRegistrations() : lock_(1, 0, "scheduler_registrations") {}

ScheddRegistrations::~ScheddRegistrations() { destroySchedulerRegistrations(); }

void ScheddRegistrations::destroySchedulerRegistrations() {
    for (Entry& e : entries_)
        if (e.queue) e.queue->rel_ref("ScheddRegistrations");
    entries_.clear();
}

void ScheddRegistrations::addSchedulerRegistration(const SchedulerRegistrationEntry& r) {
    // A registration of the same id is replaced.
    removeSchedulerRegistration(r.id);
    Entry e;
    e.reg = r;
    e.queue = new MachineStreamQueue(r.hostname.c_str(), r.port);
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
            if (entries_[i].queue) entries_[i].queue->rel_ref("ScheddRegistrations");
            entries_.erase(entries_.begin() + i);
            return;
        }
    }
}

void ScheddRegistrations::send(Entry& e, const std::shared_ptr<RmEvent>& ev, const std::vector<Job*>& jobs) {
    if (!e.queue || !e.reg.enabled) return;
    e.queue->enQueue(new RmEventOutboundTransaction(ev, jobs, e.reg.id), nullptr);
}

int ScheddRegistrations::queueAllJobsEvent(const string& id) {
    std::vector<Job*> jobs = allJobs ? allJobs() : std::vector<Job*>();
    int n = (int)jobs.size();
    for (Entry& e : entries_)
        if (e.reg.id == id && n > 0) send(e, nullptr, jobs);
    for (Job* j : jobs) j->rel_ref(nullptr);
    return n;
}

void ScheddRegistrations::deliver(RmEvent* raw) {
    std::shared_ptr<RmEvent> ev(raw);
    if (!ev) return;
    // The resource manager's own registration (empty id) mirrors every job; a scheduler's
    // registration gets the events of its jobs.
    for (Entry& e : entries_)
        if (e.reg.id.empty() || ev->schedulerId.empty() || ev->schedulerId == e.reg.id)
            send(e, ev, {});
}
