#include "schedd/RmEventDelivery.h"

#include "core/Log.h"
#include "model/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/BvStream.h"
#include "net/MachineQueue.h"
#include "net/TransAction.h"
#include "model/JobStepsReadLock.h"

namespace {

// Object types of the events on the wire.
int objectType(const RmEvent& e) {
    switch (e.kind) {
    case RmEvent::ADD_JOB: return 187;
    case RmEvent::DELETE_JOB: return 188;
    case RmEvent::JOB_STATE_CHANGE: return 189;
    case RmEvent::UPDATE_STEP: return 203;
    }
    return 0;
}

int eventType(int objType) {
    switch (objType) {
    case 187: return 0;
    case 188: return 1;
    case 189: return 2;
    case 197: return 10;
    case 203: return 12;
    default: return -1;
    }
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

    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        int type = ev_ ? objectType(*ev_) : 197;
        int evType = eventType(type);
        string addressee = addressee_;
        int ok = s.route(type) && s.route(evType) && s.route(addressee);
        if (ok) ok = fields(s, type);
        ok = ok && s.endofrecord(TRUE);
        int ack = -1;
        if (ok) {
            s.decode();
            ok = s.route(ack);
            // The rest of the answer's record goes, so that the next answer is read from its own.
            s.skiprecord();
        }
        if (!ok) brevlog(1, "Cannot send the resource manager event %d.\n", type);
        status = ok;
    }

private:
    int fields(BvStream& s, int type) {
        switch (type) {
        case 187: {
            Job* j = static_cast<AddJobRmEvent*>(ev_.get())->job();
            if (!j) return 0;
            JobStepsReadLock held(j);
            Element* e = j;
            return s.route(e);
        }
        case 188: {
            string id = static_cast<DeleteJobRmEvent*>(ev_.get())->jobName;
            return s.route(id);
        }
        case 189: {
            auto* c = static_cast<JobStateChangeRmEvent*>(ev_.get());
            string id = c->stepResmgrId;
            int st = c->state, when = c->completionTime, ex = c->exitStatus;
            return s.route(id) && s.route(st) && s.route(when) && s.route(ex);
        }
        case 203: {
            Step* st = static_cast<UpdateStepRmEvent*>(ev_.get())->step();
            if (!st) return 0;
            JobStepsReadLock held(st);
            Element* e = st;
            return s.route(e);
        }
        case 197: {
            int n = (int)jobs_.size();
            if (!s.route(n)) return 0;
            for (Job* j : jobs_) {
                JobStepsReadLock held(j);
                Element* e = j;
                if (!s.route(e)) return 0;
            }
            return 1;
        }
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
