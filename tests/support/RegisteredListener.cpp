#include "tests/support/RegisteredListener.h"

#include <chrono>

#include "model/BvAdapter.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/QueryMachine.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "wire/ResMgrMessages.h"

namespace brevtest {

RegisteredListener::RegisteredListener(const char* address) {
    // Machines of events come as the machine answer writes them.
    ContextFactory::add_context_allocator(BV_TYPE_MACHINE, &QueryMachine::allocate);
    peer_ = std::make_unique<FakePeer>(address);
    peer_->on(203, [this](int, BvStream& s) { serve(s); });
}

RegisteredListener::~RegisteredListener() {
    {
        std::lock_guard<std::mutex> g(mu_);
        ending_ = true;
    }
    cv_.notify_all();
    peer_.reset();
}

int RegisteredListener::port() const { return peer_->port(); }

void RegisteredListener::setReading(bool on) {
    {
        std::lock_guard<std::mutex> g(mu_);
        reading_ = on;
    }
    cv_.notify_all();
}

void RegisteredListener::serve(BvStream& s) {
    {
        std::unique_lock<std::mutex> lk(mu_);
        if (!reading_) {
            // Hangs with the event unread until told to read again or ended.
            cv_.wait(lk, [this] { return ending_ || reading_; });
            return;
        }
    }
    brev::wire::RmApiEvent ev;
    if (!ev.decode(s)) return;
    Event e;
    e.objectType = ev.objectType;
    e.eventType = ev.eventType;
    e.addressee = ev.addressee.str();
    e.machineName = ev.machineName.str();
    for (const brev::wire::Held& h : ev.machines)
        if (Machine* m = dynamic_cast<Machine*>(h.get())) {
            e.machines.push_back(m->name().str());
            if (BvMachine* b = dynamic_cast<BvMachine*>(m))
                for (BvAdapter* a : b->interfaceAdapters())
                    e.interfaces.push_back(m->name().str() + " " + a->interfaceName().str() + " " +
                                           adapterStateName(a->adapterConnectionStateValue()));
        }
    for (const brev::wire::Held& h : ev.jobs)
        if (Job* j = dynamic_cast<Job*>(h.get())) e.jobs.push_back(j->id().str());
    e.jobId = ev.jobId.str();
    e.stepId = ev.change.stepId.str();
    e.newJobId = ev.newJobId.str();
    e.newJobMgr = ev.newJobMgr.str();
    for (const string& id : ev.oldStepIds) e.oldStepIds.push_back(id.str());
    for (const string& id : ev.newStepIds) e.newStepIds.push_back(id.str());
    e.state = ev.change.state;
    s.encode();
    brev::wire::RmReply ack;
    ack.encode(s);
    s.endofrecord(TRUE);
    {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(e);
    }
    cv_.notify_all();
}

std::vector<RegisteredListener::Event> RegisteredListener::events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

std::vector<RegisteredListener::Event> RegisteredListener::events(int objectType) {
    std::vector<Event> out;
    for (const Event& e : events())
        if (e.objectType == objectType) out.push_back(e);
    return out;
}

bool RegisteredListener::waitFor(int objectType, int n, int seconds) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] {
        int c = 0;
        for (const Event& e : events_)
            if (objectType == 0 || e.objectType == objectType) c++;
        return c >= n;
    });
}

}  // namespace brevtest
