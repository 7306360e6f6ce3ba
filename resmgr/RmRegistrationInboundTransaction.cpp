/*
 * Handles a request to register or unregister an event scheduler in three stages: decode and check
 * the request, change the registration store, then answer and pass the change on. The reply code
 * starts at -1 and each stage that is reached replaces it; only a stored or removed registration
 * sets the accepted flag. The requester gets its answer before the change is queued to the
 * scheduler daemons, and a refused request stops after the answer.
 */
#include "resmgr/RmRegistrationInboundTransaction.h"

#include "daemon/BvNetProcess.h"
#include "wire/RequestCredential.h"

#include <pwd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/Log.h"
#include "core/UserCache.h"
#include "wire/BvStream.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"
#include "wire/ResMgrMessages.h"
#include "daemon/SenderRule.h"

namespace {

const char* kFn = "virtual void RmRegistrationInboundTransaction::do_command()";

// The name must be a user of this host (and agree with the uid given), never empty.
bool validUser(const string& name, int uid) {
    // An unknown name shows up as a null result with return code 0, hence the two tests below. A
    // uid that isId rejects is not compared: for an account with uid 1001, a request giving 1001
    // passes and 1002 fails.
    if (name.empty()) return false;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return false;
    return !brev::isId(uid) || (uid_t)uid == pw.pw_uid;
}

}  // namespace

void RmRegistrationInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "Got register for events command\n");
    dprintfx(D_TRANSACTION, "@@@ RmRegistrationCmd\n");
    stream.decode();
    CmdParms* parms = new CmdParms(0);
    // This reference keeps the parameters alive through all the checks and log lines,
    // independently of the one the request holds, until the rel_ref after the store has been
    // changed.
    parms->get_ref(kFn);
    brev::wire::RegisterSchedulerRequest request;
    request.parms = brev::wire::Held(parms);
    SchedulerRegistration& reg = request.registration;
    int reply = -1;
    bool accepted = false;
    bool unregister = false;
    bool received = request.decode(stream);
    // The parameters are judged before the registration data so that the log tells which part
    // failed. Both cases leave the reply at -1.
    if (!request.parmsRead || !parms->verify_content()) {
        dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
    } else if (!received) {
        dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
    } else if (!validUser(parms->user, parms->uid)) {
        dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", kFn, parms->user.c_str(), parms->uid);
        // Three conditions must hold together: the named user is an administrator, the sender may
        // act for that user, and the sender's own credential names an administrator.
        reply = 1;
    } else if (!brev::isAdministrator(parms->user.c_str()) || !requestMayActFor(parms->user) ||
               !brev::isAdministrator(brev::requestIdentity().user)) {
        // The user it names is an administrator, and so is its sender by its credential.
        dprintfx(D_ALWAYS, "%s User %s(%d) is not a Brevane administrator.\n", kFn, parms->user.c_str(), parms->uid);
        reply = 2;
    } else if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) {
        // Any nonzero flags value means unregister. If there is no resource manager object this
        // branch is not entered and the reply stays -1.
        unregister = parms->flags != 0;
        RmSchedulerRegistrations& store = d->registrations;
        if (!unregister) {
            // The time also tells one registration from the next: the store's event queues compare
            // it, so registering again in a later second gets a new queue even with the same host
            // and port.
            reg.registrationTime = (int)time(nullptr);
            reg.enabled = 1;
            // Events go to the machine the registration came from (a machine of the cluster,
            // by the command table's rule), whatever host it names.
            string from = peer ? peer->name() : string();
            // With a peer name, the hostname becomes that name in both branches, and only a
            // mismatch is logged. Without one, the hostname the request gave is kept.
            if (!from.empty() && !peerIsMachine(peer, reg.hostname)) {
                dprintfx(D_ALWAYS,
                         "%s Scheduler %s registered from %s names host %s; its events go to %s.\n", kFn,
                         reg.id.c_str(), from.c_str(), reg.hostname.c_str(), from.c_str());
                reg.hostname = from;
            } else if (!from.empty()) {
                reg.hostname = from;
            }
            dprintfx(D_FULLDEBUG, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
                     reg.id.c_str(), reg.hostname.c_str(), reg.port, reg.registrationTime);
            bool stored;
            {
                // The inner block ends the write lock before the event is raised below.
                WriteLock g(store.lock, kFn, "scheduler_registrations");
                stored = store.addSchedulerRegistration(reg);
            }
            if (stored) {
                dprintfx(D_FULLDEBUG, "%s Send BVR_ALL_MACHINES_EVENT.\n", kFn);
                // A new scheduler starts from a full picture: the event lists all the machines
                // known now and is addressed to its id alone, so schedulers registered earlier do
                // not get it again.
                brev::wire::AllMachinesRmEvent all;
                all.addressee = reg.id;
                for (Machine* m : Machine::all_machines()) all.machines.emplace_back(m);
                d->raiseEvent(all);
                reply = 0;
                accepted = true;
            } else {
                // Nothing was stored: the scheduler is told so rather than waiting for events
                // that would never come.
                dprintfx(D_ALWAYS, "%s Request to register scheduler failed. Scheduler ID \"%s\" could not be stored.\n",
                         kFn, reg.id.c_str());
                reply = 3;
            }
        } else {
            // Only the id matters for a removal; the host and port in the request are not compared
            // with the stored ones.
            bool removed = false;
            {
                WriteLock g(store.lock, kFn, "scheduler_registrations");
                removed = store.removeSchedulerRegistration(reg.id);
            }
            if (removed) {
                reply = 0;
                accepted = true;
            } else {
                dprintfx(D_ALWAYS, "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n",
                         kFn, reg.id.c_str());
                reply = 3;
            }
        }
    }
    // The request's hold on the parameters is dropped first, then the handler's own reference, so
    // nothing here may touch parms afterwards.
    request.parms = brev::wire::Held();
    parms->rel_ref(kFn);
    stream.encode();
    brev::wire::RmReply answer;
    answer.value = reply;
    if (!(answer.encode(stream) && stream.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
    // A failed send of the answer does not stop the distribution: the store has already changed,
    // and the scheduler daemons need to hear of it.
    if (!accepted) return;
    // This cannot have been null when the change was accepted, since accepted is set only in the
    // branch that found the object.
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    for (Machine* m : Machine::all_machines()) {
        ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
        if (!r) continue;
        bool send;
        {
            // The record's lock is held just long enough to read its state and is released before
            // the transaction is queued. Machines that are no longer current or not connected are
            // passed over.
            ReadLock g(r->lock, kFn);
            send = ResMgrDaemon::isCurrent(r) && r->flag(ResMgrMachine::CONNECTED);
        }
        // Each daemon gets a transaction of its own carrying this single registration, marked as
        // an addition or a removal.
        if (send)
            d->queueToSchedd(r, new SchedulerRegistrationOutboundTransaction(
                                    {reg}, unregister ? SchedulerRegistrationOutboundTransaction::REMOVE
                                                      : SchedulerRegistrationOutboundTransaction::ADD));
    }
}
