/*
 * Serves the command that replaces, adds or removes registrations of outside schedulers. The whole
 * body is decoded and logged before anything changes, so a broken message or an unknown action
 * leaves the registrations as they were. The changes go through the installed target under its two
 * locks, and each added registration is followed at once by its list of jobs.
 */
#include "schedd/SchedulerRegistrationInboundTransaction.h"

#include "core/Log.h"
#include "wire/BvStream.h"

SchedulerRegistrationTarget* SchedulerRegistrationInboundTransaction::target = nullptr;

const char* SchedulerRegistrationInboundTransaction::actionName(int action) {
    switch (action) {
    case 0: return "SCHEDULER_REGISTRATIONS_REPLACE";
    case 1: return "SCHEDULER_REGISTRATIONS_ADD";
    case 2: return "SCHEDULER_REGISTRATIONS_REMOVE";
    default: return "SCHEDULER_REGISTRATIONS_UNKNOWN";
    }
}

void SchedulerRegistrationInboundTransaction::do_command() {
    static const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_ALWAYS, "Receive SchedulerRegistrationInbound.\n");
    dprintfx(D_TRANSACTION, "@@@ SchedulerRegistrationCmd\n");
    stream.decode();
    brev::wire::SchedulerRegistrationCmd body;
    // Lies outside 0 to 2, so an action that was never read is logged as unknown.
    body.action = -1;
    bool ok = body.decode(stream);
    const std::vector<SchedulerRegistrationEntry>& list = body.list.registrations;
    int action = body.action;
    if (!ok && !body.listRead)
        dprintfx(D_ALWAYS, "%s: unable to receive the list of SchedulerRegistration objects\n", fn);
    else if (!ok)
        dprintfx(D_ALWAYS, "%s: unable to receive _scheduler_registrations_action\n", fn);
    for (auto& r : list)
        dprintfx(D_ALWAYS, "SchedulerRegistration = <%s, %s, %d>, action = %s\n", r.id.c_str(), r.hostname.c_str(),
                 r.port, actionName(action));
    if (!ok) {
        status = 0;
        return;
    }
    if (action < 0 || action > 2) {
        dprintfx(D_ALWAYS, "%s: ERROR: unrecognized scheduler_registrations_action = %d\n", fn, action);
        return;
    }
    SchedulerRegistrationTarget* t = target;
    if (!t) {
        dprintfx(D_ALWAYS, "%s: no registration store; the registrations are not kept.\n", fn);
        return;
    }
    // Both locks stay held over the whole list, so no other job event gets between adding a
    // registration and queueing its jobs.
    t->lockJobs();
    t->lock();
    if (action == 2) {
        for (auto& r : list) t->removeSchedulerRegistration(r.id);
    } else {
        // A replace with an empty list therefore leaves no registrations.
        if (action == 0) t->destroySchedulerRegistrations();
        for (auto& r : list) {
            t->addSchedulerRegistration(r);
            int n = t->queueAllJobsEvent(r.id);
            if (n > 0)
                dprintfx(D_ALWAYS, "Send BVR_ALL_JOBS_EVENT to the new registered process, job cont is %d.\n", n);
        }
    }
    t->unlock();
    t->unlockJobs();
}
