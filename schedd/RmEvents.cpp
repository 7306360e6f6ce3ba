/*
 * Manages the references that add and update events hold on their job or step, and passes raised
 * events on. queueEvent counts an event by kind, then hands it over under the delivery's lock;
 * without a delivery it deletes or keeps it.
 */
#include "schedd/RmEvents.h"

#include "schedd/RmEventDelivery.h"

#include "model/Job.h"
#include "model/Step.h"

AddJobRmEvent::~AddJobRmEvent() {
    if (_job) _job->rel_ref("void AddJobRmEvent::job(Job*)");
}

void AddJobRmEvent::job(Job* j) {
    // Taking the new reference first keeps the job alive when the same one is set again.
    if (j) j->get_ref("void AddJobRmEvent::job(Job*)");
    if (_job) _job->rel_ref("void AddJobRmEvent::job(Job*)");
    _job = j;
}

UpdateStepRmEvent::~UpdateStepRmEvent() {
    if (_step) _step->rel_ref("void UpdateStepRmEvent::step(Step*)");
}

void UpdateStepRmEvent::step(Step* s) {
    if (s) s->get_ref("void UpdateStepRmEvent::step(Step*)");
    if (_step) _step->rel_ref("void UpdateStepRmEvent::step(Step*)");
    _step = s;
}

void SchedulerRegistrationManager::queueEvent(RmEvent* e) {
    if (!e) return;
    _raised[e->kind]++;
    if (delivery) {
        // Sent to every registered scheduler (nothing is sent while none is).
        delivery->lock();
        delivery->deliver(e);
        delivery->unlock();
        return;
    }
    if (_registrations == 0) {
        delete e;
        return;
    }
    _queue.emplace_back(e);
}
