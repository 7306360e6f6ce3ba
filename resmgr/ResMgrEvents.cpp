/*
 * Builds the events sent to registered processes, writes them out, and handles the notice that a
 * sender has given one of those processes up. An event is filled with a machine record or just a
 * name and then waits in a queue. The machine's figures are read only when the event goes out,
 * under that machine's lock. The notice changes the shared registration store under its write
 * lock.
 */
#include "resmgr/ResMgrEvents.h"

#include <algorithm>

#include "core/Log.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "wire/BvStream.h"
#include "wire/QueryRecords.h"

namespace {

// A machine as the machine answer carries it: its record, its scheduler daemon's figures and
// what the long listings add.
int writeMachine(BvStream& s, Context* c) {
    // A context of another type has no scheduler figures or listing to add, so it is routed as a
    // plain element.
    ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(c);
    if (!r) {
        Element* e = c;
        return s.route(e);
    }
    ReadLock g(r->lock, "ResMgrEventPayload::write");
    brev::wire::ScheddFigures f;
    f.state = r->schedd_state;
    for (int id = BV_MACHINE_SCHEDD_RUNNING; id <= BV_MACHINE_SCHEDD_TOTAL_JOBS; id++)
        *f.field(id) = r->schedd_figures[id - ResMgrMachine::SCHEDD_FIGURES_FIRST];
    // machine_down() leaves the last reported count in place, so the count is used only while the
    // execution daemon is available.
    f.runningTasks = r->flag(ResMgrMachine::STARTD_AVAILABLE) ? std::max(0, r->get_startd_running()) : 0;
    return brev::wire::encodeQueryMachine(s, r, f, &ResMgrMachine::encodeListing);
}

}  // namespace

int ResMgrEventPayload::write(BvStream& s, const string&) const {
    // The writer is set on a copy because this method is const and the queued event must stay as
    // raised.
    brev::wire::RmApiEvent e = ev_;
    e.writeObject = &writeMachine;
    return e.encode(s);
}

brev::wire::RmApiEvent machineEvent(int objectType, const string& machine) {
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(objectType);
    if (brev::wire::RmApiEvent::carriesMachines(objectType)) {
        // An unknown machine gives an event with neither a record nor a name.
        if (Machine* m = Machine::find_machine(machine.c_str(), 1)) {
            e.machines.emplace_back(m);
            m->rel_ref("find_machine");
        }
    } else {
        e.machineName = machine;
    }
    return e;
}

void EventQueueDisabledInboundTransaction::do_command() {
    static const char* fn = "virtual void EventQueueDisabledInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n",
             peer ? peer->name().c_str() : "");
    stream.decode();
    brev::wire::EventQueueDisabled body;
    if (!body.decode(stream)) {
        dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", fn);
        status = 0;
        return;
    }
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    const SchedulerRegistration& got = body.registration;
    RmSchedulerRegistrations& store = d->registrations;
    WriteLock g(store.lock, fn, "scheduler_registrations");
    SchedulerRegistration* r = store.getSchedulerRegistration(got.id);
    if (!r) {
        if (!got.id.empty())
            dprintfx(D_ALWAYS,
                     "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is "
                     "not found in RMD. Possibly, RMD spool is not on NFS.\n",
                     got.id.c_str());
        return;
    }
    // A notice older than the stored registration concerns an earlier one: with 200 stored, 150 is
    // ignored and 200 is acted on. A queue already disabled gets no second farewell event.
    if (got.registrationTime < r->registrationTime || r->enabled == 0) return;
    dprintfx(D_ALWAYS, "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to "
                       "re-establish contact.\n");
    brev::wire::ResourceManagerUpRmEvent up;
    up.addressee = r->id;
    // Queued directly because raiseEvent() takes the store's lock, which is already held here.
    store.queueEventTo(*r, std::make_shared<ResMgrEventPayload>(up));
    r->enabled = 0;
    dprintfx(D_ALWAYS,
             "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
             "disabled.\n",
             r->id.c_str(), r->hostname.c_str());
}
