/*
 * Carries out cancel, hold, release, priority, modify and query requests on the steps, jobs and
 * machines the central manager keeps. The handlers decode one element, check its type and, for
 * changes, the user, and then call Negotiator methods. Those methods read and change the shared
 * tables under lock_, collect the orders for the scheduler daemons there, and queue them once the
 * lock is given up. A modify is refused whole if one step fails a check, while the other commands
 * skip the steps they may not touch. Elements are reference counted, so parameters and jobs used
 * beyond their handler or the lock need a reference.
 */
#include "negotiator/NegotiatorRemoteCmds.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvModifyParms.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "core/Log.h"
#include "daemon/SenderRule.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/MachineGroup.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "negotiator/Negotiator.h"
#include "negotiator/NegotiatorCommands.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/Element.h"
#include "wire/ManagerMessages.h"

namespace {

string peerName(Machine* m) { return m ? m->name() : string("?"); }

// Gives null when the transaction carries no Negotiator, which the callers have to check before
// use.
Negotiator* negotiatorOf(InboundTransAction& t) {
    return dynamic_cast<Negotiator*>(static_cast<BvNetProcess*>(t.arg));
}

// Touches status only on failure, so a handler's earlier result stands when the answer went out.
void answer(InboundTransAction& t, int value) {
    t.stream.encode();
    int v = value;
    if (!t.stream.route(v) || !t.stream.endofrecord(TRUE)) t.status = 0;
}

std::vector<string> listOf(const Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.count(); i++) out.push_back(v[i]);
    return out;
}

// The element that closes a reply's list.
bool routeEnding(BvStream& s) {
    Element* ending = Element::allocate_int(9);
    int ok = s.route(ending);
    ending->deallocate();
    return ok != 0;
}

bool contains(const std::vector<string>& v, const string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

const char* kindName(int kind) {
    switch (kind) {
    case REMOTE_CANCEL: return "cancel";
    case REMOTE_HOLD: return "hold";
    case REMOTE_PRIO: return "priority";
    default: return "command";
    }
}

// The kinds of change the scheduler daemons carry out for JobModify.
bool modifiableKind(int word) {
    // The three modifier bits are taken off first, so a kind is accepted or turned down alike with
    // or without them.
    int kind = word & ~(BvModifyParms::EXTEND_HARD | BvModifyParms::EXTEND_SOFT | BvModifyParms::GANG_OR_API);
    return (kind >= BvModifyParms::CONSUMABLE_CPUS && kind <= BvModifyParms::STEPVARS_FLAG) ||
           kind == BvModifyParms::TASK_RESOURCES || kind == BvModifyParms::NODE_RESOURCES ||
           kind == BvModifyParms::CLUSTER_OPTION;
}

// Refusal codes of a modify.
enum { MODIFY_UNKNOWN_STEP = 1, MODIFY_NOT_OWNER = 2, MODIFY_BAD_KIND = 3 };

}  // namespace

// --- orders to the scheduler daemons -------------------------------------------------------

// JobRemove (6): the step id and the user who cancels it; JobPrio (5): the step id and the new
// priority. One int answers either.
class NegotiatorStepOrderOutbound : public OutboundTransAction {
public:
    // One class serves both orders: the user is sent only with JobRemove and the priority only
    // with JobPrio, so the other value is carried along unused.
    NegotiatorStepOrderOutbound(Trans number, const string& stepId, const string& user, int priority)
        : OutboundTransAction(number, BV_SOCK_STREAM), stepId_(stepId), user_(user), priority_(priority) {
        senderKind = BV_NEGOTIATOR;
        receiverKind = BV_SCHEDD;
    }
    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        int ok;
        if (static_cast<Trans>(number) == Trans::JobPrio)
            ok = brev::wire::JobPrioRequest{stepId_, priority_}.encode(s);
        else
            ok = s.route(stepId_) && s.route(user_);
        if (!ok || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s: Cannot send step %s. Will retry.\n", transaction_name(number), stepId_.c_str());
            status = 0;
            return;
        }
        s.decode();
        // Starts at -1 and is only logged. A refusal by the daemon therefore does not set status
        // to 0, as a failed send or read does.
        int reply = -1;
        if (!s.route(reply)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive the answer for step %s. Will retry.\n", transaction_name(number),
                     stepId_.c_str());
            status = 0;
            return;
        }
        s.skiprecord();
        dprintfx(D_JOB, "%s: Step %s answered %d.\n", transaction_name(number), stepId_.c_str(), reply);
    }
    // Attempts 1 and 2 are repeated; at the third the order is dropped and only the log tells of
    // it.
    _reinit_rc reInit(int attempt) override {
        if (attempt < 3) return REINIT_RETRY;
        dprintfx(D_ALWAYS, "%s: Step %s could not be sent %d times. Giving up.\n", transaction_name(number),
                 stepId_.c_str(), attempt);
        return REINIT_GIVE_UP;
    }

private:
    string stepId_, user_;
    int priority_;
};

// JobModify (35): the modify parameters (shared, with a reference, no longer changed); not
// answered.
class NegotiatorModifyOutbound : public OutboundTransAction {
public:
    explicit NegotiatorModifyOutbound(BvModifyParms* p) : OutboundTransAction(Trans::JobModify, BV_SOCK_STREAM), parms_(p) {
        senderKind = BV_NEGOTIATOR;
        receiverKind = BV_SCHEDD;
        // The orders for several daemons share this one object, each with its own reference, so it
        // lives until the last of them is destroyed.
        parms_->get_ref("NegotiatorModifyOutbound");
    }
    ~NegotiatorModifyOutbound() override { parms_->rel_ref("NegotiatorModifyOutbound"); }
    // No answer is read: once the record is sent the order is done, and only a failed send sets
    // status to 0.
    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        Element* e = parms_;
        if (!s.route(e) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot send the modify request to %s. Will retry.\n",
                     machine ? machine->name().c_str() : "?");
            status = 0;
        }
    }
    _reinit_rc reInit(int attempt) override { return attempt < 3 ? REINIT_RETRY : REINIT_GIVE_UP; }

private:
    BvModifyParms* parms_;
};

// --- what the central manager holds ------------------------------------------------------

bool Negotiator::selects(const Selection& sel, const NegotiatorStep& ns) const {
    // Steps and jobs widen the choice, as either may name the step, while users and hosts narrow
    // it. With job J and host A given, only the steps of J at A are chosen. An empty Selection
    // matches every step: userCommand() turns it down beforehand, but a query uses it to list
    // everything. The caller must hold lock_.
    bool named = sel.stepIds.empty() && sel.jobIds.empty();
    if (!named) named = contains(sel.stepIds, ns.id) || (ns.job && contains(sel.jobIds, ns.job->id()));
    if (!named) return false;
    if (!sel.users.empty() && !(ns.job && contains(sel.users, ns.job->owner))) return false;
    if (!sel.hosts.empty() && !contains(sel.hosts, ns.schedd)) return false;
    return true;
}

// Returns how many steps an order was made for and adds a reason to refused for each thing turned
// down, so one call can do both. For a hold, value 1 means a system hold, 3 a release and anything
// else a user hold; for a priority it is the new priority, and a cancel ignores it.
int Negotiator::userCommand(int kind, const string& user, bool admin, const Selection& sel, int value,
                            std::vector<string>& refused) {
    if (sel.empty()) {
        refused.push_back("no step, job, user or host is named");
        return 0;
    }
    if (kind == REMOTE_HOLD && value == 1 && !admin) {
        refused.push_back("a system hold is for administrators only; " + user + " is none");
        return 0;
    }
    // Filled under lock_ and queued after it, so that the lock is not held while queueToSchedd()
    // runs.
    std::vector<std::pair<string, OutboundTransAction*>> orders;
    std::map<string, std::vector<string>> byDaemon;  // hold and release: the steps of each daemon
    int ordered = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [id, ns] : steps_) {
            if (!selects(sel, ns)) continue;
            string owner = ns.job ? ns.job->owner : string();
            // A foreign step is passed over and the rest go on. A step without a job has an empty
            // owner, so only an administrator reaches it.
            if (!admin && owner != user) {
                refused.push_back("step " + id + " belongs to " + owner + ", not to " + user);
                continue;
            }
            ++ordered;
            if (kind == REMOTE_CANCEL) {
                // No further start orders for it while its scheduler daemon removes it.
                dropIdle(id);
                orders.push_back({ns.schedd, new NegotiatorStepOrderOutbound(Trans::JobRemove, id, user, 0)});
            } else if (kind == REMOTE_PRIO) {
                // This copy takes the new priority at once, without waiting for the daemon's
                // answer to the order.
                ns.step->priority = value;
                orders.push_back({ns.schedd, new NegotiatorStepOrderOutbound(Trans::JobPrio, id, user, value)});
            } else {
                // Holds and releases are grouped because holdSteps() and releaseSteps() take the
                // steps of one daemon per call.
                byDaemon[ns.schedd].push_back(id);
            }
        }
        // Only step ids are reported as unknown; a job, user or host that matches nothing just
        // leaves the count at 0.
        for (const string& id : sel.stepIds)
            if (!steps_.count(id)) refused.push_back("step " + id + " is not known to this central manager");
    }
    for (auto& [schedd, tx] : orders) queueToSchedd(schedd, tx);
    for (auto& [schedd, ids] : byDaemon) {
        // The same REMOTE_HOLD command carries holds and releases, and value alone tells them
        // apart here.
        if (value == 3)
            releaseSteps(schedd, ids, admin);
        else
            holdSteps(schedd, ids, {}, value == 1 ? 1 : 0, (int)time(nullptr));
    }
    return ordered;
}

// Clears the user hold and, if system is set, the system hold too, then tells the daemon the new
// flags of each step that changed. Steps able to run go back to the idle list.
void Negotiator::releaseSteps(const string& schedd, const std::vector<string>& stepIds, bool system) {
    std::vector<brev::wire::JobFlagsRequest> flags;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const string& id : stepIds) {
            auto it = steps_.find(id);
            // userCommand() gave up the lock after choosing the steps, so one may have gone or
            // changed its daemon since.
            if (it == steps_.end() || it->second.schedd != schedd) continue;
            Step* st = it->second.step;
            // With system set this is 0x18, and a step with flags 0x18 ends at 0. Without it this
            // is 0x10, and the same step keeps 0x08 and stays held.
            int lifted = 0x10 | (system ? 0x08 : 0);
            // A step with neither hold is skipped, so its daemon gets no message about it.
            if (!(st->flags & lifted)) continue;
            st->flags &= ~lifted;
            dprintfx(D_ALWAYS, "RELEASE: Step %s of %s is released (flags %d).\n", id.c_str(), schedd.c_str(),
                     st->flags);
            brev::wire::JobFlagsRequest r;
            r.stepId = id;
            // Taken before 0x08 may be put back below, so the daemon learns that the system hold
            // is released even while this copy stays held for the move.
            r.flags = st->flags & ~kMoveBit;  // the move hold is this manager's own
            if (st->flags & kMoveBit) {
                // Held for a move under way: it is not matched before the move ends, and the
                // system hold released here goes with the move's hold then.
                if (lifted & 0x08) {
                    // The release has just cleared 0x08, but the step must stay held. With
                    // moveSetHold true, endMoveHold() will take the bit away together with the
                    // move bit.
                    st->flags |= 0x08;
                    it->second.moveSetHold = true;
                }
            } else if (!Step::heldFlags(st->flags) && st->state() == Step::IDLE && it->second.machines.empty() &&
                       !isIdle(id)) {
                // (A step held while it ran keeps its machines: it is not matched again.)
                auto pos = idle_.begin();
                while (pos != idle_.end() && steps_[*pos].seq < it->second.seq) ++pos;
                // The step goes in before the first entry whose seq is not lower than its own, and
                // so gets its old place back instead of joining the end of the queue.
                insertIdle(pos, id);
            }
            r.userHoldTime = st->userHoldTime;
            r.lastHoldTime = st->lastHoldTime;
            r.lastSystemHoldTime = st->lastSystemHoldTime;
            flags.push_back(r);
        }
    }
    for (const auto& r : flags) queueToSchedd(schedd, new NegotiatorJobFlagsOutbound(r));
    // Matching follows once for all steps, with lock_ already given up.
    if (!flags.empty()) match();
}

// The three lists stay empty when the modify is accepted; otherwise they run in parallel, entry i
// of each describing the same refusal. p is changed on success: its step ids are replaced by the
// accepted ones.
void Negotiator::modifySteps(BvModifyParms& p, bool admin, std::vector<int>& codes, std::vector<string>& ids,
                             std::vector<string>& reasons) {
    // Fills all three lists together, which keeps their entries aligned for ModifyIn to send.
    auto refuse = [&](int code, const string& id, const string& why) {
        codes.push_back(code);
        ids.push_back(id);
        reasons.push_back(why);
    };
    // Holds the first kind that cannot be modified, or -1 if there is none. It applies to the
    // whole request, but is reported per step below.
    int bad = -1;
    for (int k = 0; k < p.kinds.count() && bad < 0; k++)
        if (!modifiableKind(p.kinds[k])) bad = p.kinds[k];
    // A set, so a daemon that has several of the steps gets one order and not one per step.
    std::set<std::string> daemons;
    Vector<string> accepted(0, 5);
    {
        std::lock_guard<std::mutex> g(lock_);
        for (int i = 0; i < p.stepIds.count(); i++) {
            string id = p.stepIds[i];
            auto it = steps_.find(id);
            if (it == steps_.end()) {
                refuse(MODIFY_UNKNOWN_STEP, id, "The step " + id + " is not known to this central manager.");
                continue;
            }
            string owner = it->second.job ? it->second.job->owner : string();
            // The tests run in a fixed order and stop at the first that fails: a step of another
            // user is refused for its owner even if the kind is bad as well.
            if (!admin && owner != p.user) {
                refuse(MODIFY_NOT_OWNER, id, "The step " + id + " belongs to " + owner + ", not to " + p.user + ".");
                continue;
            }
            if (bad >= 0) {
                refuse(MODIFY_BAD_KIND, id, string::format("The change %d cannot be made to the step %s.", bad, id.c_str()));
                continue;
            }
            accepted.insert(id);
            daemons.insert(it->second.schedd.str());
        }
    }
    if (!codes.empty() || accepted.count() == 0) {
        // A request is carried out whole or not at all.
        if (codes.empty()) refuse(MODIFY_UNKNOWN_STEP, "", "No step is named.");
        return;
    }
    // Must come before the first order is made, since every NegotiatorModifyOutbound shares this
    // object and expects it to stay unchanged. Each daemon receives the full list of accepted
    // steps.
    p.stepIds = accepted;
    for (const std::string& d : daemons) queueToSchedd(string(d.c_str()), new NegotiatorModifyOutbound(&p));
    // The cluster option changes this manager's copy as well: a step made a scale-across step
    // is no longer matched here but distributed (after the modify, on the same queue, so that
    // its scheduler daemon has made the job's cluster record first).
    string option;
    for (int k = 0; k < p.kinds.count() && k < p.values.count(); k++)
        if (p.kinds[k] == BvModifyParms::CLUSTER_OPTION && p.values[k] && p.values[k]->type() == BV_STRING)
            p.values[k]->to_string(option);
    // Without a cluster option the work ends here; the other changes are only passed on to the
    // daemons.
    if (option.empty()) return;
    std::vector<std::pair<Job*, string>> distribute;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (int i = 0; i < accepted.count(); i++) {
            // lock_ was released while the orders were queued, so the step is looked up afresh and
            // may be gone.
            auto it = steps_.find(accepted[i]);
            if (it == steps_.end() || !it->second.step) continue;
            StepVars* v = it->second.step->stepVars();
            if (!v) continue;
            v->setClusterOption(option);
            // Only a step that is now scale-across and has no machines goes on; one that already
            // has machines stays in this manager's tables.
            if (!(v->flags & StepVars::SV_SCALE_ACROSS) || !it->second.machines.empty()) continue;
            BvCluster* c = BvConfig::this_cluster;
            // Distribution is per job, so only its first step starts it: a job with three modified
            // steps is entered once. It also needs this cluster to be the main one for
            // scale-across work.
            if (!c || !c->isScaleAcrossMain() || it->second.job->firstStep() != it->second.step) continue;
            // Taken before forgetStep() removes the entry, so that the job is still there for
            // distributeScaleAcross() after the lock is gone.
            it->second.job->get_ref("NegotiatorModify");
            distribute.push_back({it->second.job, it->second.schedd});
            forgetStep(it);
        }
    }
    // The daemon's name was copied with the job because the step entry that held it no longer
    // exists.
    for (auto& [job, schedd] : distribute) {
        if (!distributeScaleAcross(job, schedd))
            dprintfx(D_ALWAYS, "(MUSTER) MODIFY: Job %s cannot be distributed.\n", job->id().c_str());
        job->rel_ref("NegotiatorModify");
    }
}

// Appends one number per class to each output, in the order of classes, so the caller can pair
// them by index. Machines that are down count for neither.
void Negotiator::classSlots(const std::vector<string>& classes, std::vector<int>& maximum, std::vector<int>& free) {
    std::lock_guard<std::mutex> g(lock_);
    time_t now = time(nullptr);
    for (const string& cls : classes) {
        int most = 0, open = 0;
        for (auto& [name, m] : machines_) {
            if (!m.up) continue;
            // An empty class list means the machine runs every class. Otherwise the list is split
            // at white space and a whole word must match, so "big" does not match "bigger".
            bool runs = m.runClasses.empty();
            std::istringstream in(m.runClasses.str());
            for (std::string w; !runs && in >> w;)
                if (w == cls.str()) runs = true;
            if (!runs) continue;
            most += m.maxStarters;
            // A machine of 4 starters with 3 assigned adds 4 to the maximum and 1 to the free
            // ones. One that takes no work now adds only to the maximum. With 3 assigned to 2
            // starters the difference is cut off at 0, so it cannot eat into the free starters of
            // others.
            if (takesWork(m, now)) open += std::max(0, m.maxStarters - m.assigned);
        }
        maximum.push_back(most);
        free.push_back(open);
    }
}

string Negotiator::machineState(const string& name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = machines_.find(name);
    if (it == machines_.end()) return "Unknown";
    // The stored state is used only while the machine is up; for one that is down it may be out of
    // date.
    return it->second.up ? it->second.state : string("Down");
}

// Returns each chosen job once, even when several of its steps match. Every job comes with a
// reference under label, taken inside the lock so that it cannot vanish before the caller uses it;
// the caller has to give each one back.
std::vector<Job*> Negotiator::selectedJobs(const Selection& sel, const char* label) {
    std::vector<Job*> jobs;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [id, ns] : steps_) {
        if (!ns.job || !selects(sel, ns)) continue;
        if (std::find(jobs.begin(), jobs.end(), ns.job) != jobs.end()) continue;
        ns.job->get_ref(label);
        jobs.push_back(ns.job);
    }
    return jobs;
}

// --- the handlers -----------------------------------------------------------------------

namespace negotiator {

// Checks the parameters of a cancel, hold or priority command, has it carried out and answers with
// one int: 0 if at least one step was ordered, else 1. p must not be null and remains the caller's
// to dispose of.
void serveUserCommand(InboundTransAction& t, Trans number, CmdParms* p) {
    Negotiator* n = negotiatorOf(t);
    auto* q = dynamic_cast<QueryParms*>(p);
    int expected = number == Trans::UserCancelCmd ? REMOTE_CANCEL : number == Trans::UserPrioCmd ? REMOTE_PRIO : REMOTE_HOLD;
    const char* what = kindName(expected);
    // The kind inside the parameters must agree with the transaction they came by, so a cancel
    // cannot arrive as a hold.
    if (!q || !n || q->commandKind != expected) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: The %s from %s is refused: a %s of kind %d is no %s command.\n",
                 transaction_name(number), what, peerName(t.peer).c_str(), p->type_name(), p->commandKind, what);
        answer(t, 1);
        return;
    }
    // Has to come before q->user is used, because the rights of the command rest on that name.
    if (verifyCmdParms(q) < 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: The %s parameters of %s from %s do not verify; nothing is done.\n",
                 transaction_name(number), what, q->user.c_str(), peerName(t.peer).c_str());
        answer(t, 1);
        return;
    }
    Negotiator::Selection sel{listOf(q->stepIds()), listOf(q->jobIds()), listOf(brev::users(*q)), listOf(brev::hosts(*q))};
    bool admin = senderIsAdministrator(q->user);
    // The priority travels in word and the kind of hold in word2. A cancel gets word2 as well,
    // which userCommand() does not look at.
    int value = number == Trans::UserPrioCmd ? q->word : q->word2;
    std::vector<string> refused;
    // Without a user nothing is tried: an empty name would equal the empty owner of a step that
    // has no job.
    int ordered = q->user.empty() ? 0 : n->userCommand(expected, q->user, admin, sel, value, refused);
    if (q->user.empty()) refused.push_back("the command names no user");
    for (const string& why : refused)
        dprintfx(D_ALWAYS, "(MUSTER) %s: The %s of %s from %s: %s.\n", transaction_name(number), what, q->user.c_str(),
                 peerName(t.peer).c_str(), why.c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s: The %s of %s from %s was ordered for %d steps.\n", transaction_name(number), what,
             q->user.c_str(), peerName(t.peer).c_str(), ordered);
    answer(t, ordered > 0 ? 0 : 1);
}

void UserCmdIn::do_command() {
    // This handler serves several commands, and the routing word tells which one came in.
    Trans number = routeTrans(stream.routeWord());
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive the command parameters from %s.\n", transaction_name(number),
                 peerName(peer).c_str());
        disposeElement(e);
        status = 0;
        return;
    }
    auto* p = dynamic_cast<CmdParms*>(e);
    if (!p) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s sent a %s where command parameters were expected.\n",
                 transaction_name(number), peerName(peer).c_str(), e->type_name());
        disposeElement(e);
        status = 0;
        return;
    }
    // q inside the call is the same object as e, so the disposal must wait until the command has
    // been served and answered.
    serveUserCommand(*this, number, p);
    disposeElement(e);
}

// Reads the modify parameters, has modifySteps() judge and order them, and answers 0 or -1. After
// -1 a second record follows with the codes, the step ids and, for peers that know them, the
// reasons.
void ModifyIn::do_command() {
    Negotiator* n = negotiatorOf(*this);
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "(MUSTER) MODIFY: Cannot receive the modify parameters from %s.\n", peerName(peer).c_str());
        disposeElement(e);
        status = 0;
        return;
    }
    auto* p = dynamic_cast<BvModifyParms*>(e);
    if (!p || !n) {
        dprintfx(D_ALWAYS, "(MUSTER) MODIFY: %s sent a %s where modify parameters were expected.\n",
                 peerName(peer).c_str(), e->type_name());
        disposeElement(e);
        status = 0;
        return;
    }
    // From here on the object lives by references. This one covers the log lines and the answer
    // below, while the queued orders hold their own and may outlast the handler.
    p->get_ref("ModifyIn");
    disposeElement(e);
    std::vector<int> codes;
    std::vector<string> ids, reasons;
    // A modify is passed on as it came from the other cluster, without a seal of this
    // cluster (the commands for jobs are sealed by the inbound scheduler daemon).
    if (p->user.empty()) {
        codes.push_back(MODIFY_NOT_OWNER);
        ids.push_back("");
        reasons.push_back("The modify names no user.");
    } else {
        n->modifySteps(*p, senderIsAdministrator(p->user), codes, ids, reasons);
    }
    for (std::size_t i = 0; i < codes.size(); i++)
        dprintfx(D_ALWAYS, "(MUSTER) MODIFY: The modify of %s from %s is refused (%d): %s\n", p->user.c_str(),
                 peerName(peer).c_str(), codes[i], reasons[i].c_str());
    // One refusal is enough for -1, in keeping with modifySteps(), which then orders nothing.
    int rc = codes.empty() ? 0 : -1;
    stream.encode();
    if (!stream.route(rc) || !stream.endofrecord(TRUE)) {
        status = 0;
    } else if (rc != 0) {
        Vector<int> vi(0, 5);
        Vector<string> vs(0, 5), vr(0, 5);
        for (int c : codes) vi.insert(c);
        for (const string& s : ids) vs.insert(s);
        for (const string& s : reasons) vr.insert(s);
        int ok = stream.route(vi) && stream.route(vs);
        // The reasons go only to peers whose version is above kModifyReasonsAfter; an older one
        // would not expect a third list in the record.
        if (ok && stream.peerVersion() > kModifyReasonsAfter) ok = stream.route(vr);
        if (!ok || !stream.endofrecord(TRUE)) status = 0;
    }
    p->rel_ref("ModifyIn");
}

// Answers a query from the tables and the configuration: classes, machine groups, the cluster
// itself or, for any other number, jobs. Each branch only routes its data and notes the result in
// ok; the end of the record and the failure log are shared at the bottom.
void RemoteQueryIn::do_command() {
    Trans number = routeTrans(stream.routeWord());
    Negotiator* n = negotiatorOf(*this);
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive the query parameters from %s.\n", transaction_name(number),
                 peerName(peer).c_str());
        disposeElement(e);
        status = 0;
        return;
    }
    auto* q = dynamic_cast<QueryParms*>(e);
    if (!q || !n) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s sent a %s where query parameters were expected.\n",
                 transaction_name(number), peerName(peer).c_str(), e->type_name());
        disposeElement(e);
        status = 0;
        return;
    }
    BvCluster* c = BvConfig::this_cluster;
    stream.encode();
    int ok = 1;
    if (number == Trans::QueryClassesCmd) {
        // Class names, then for each the starters of the machines that run it, those free now,
        // and its constraint (none is kept here: 0).
        std::vector<string> names;
        if (c)
            for (BvConfig* s : c->stanzas(BV_STANZA_CLASS))
                if (s->name() != "default") names.push_back(s->name());
        std::vector<int> most, open;
        // Both lists come back in the order of names, which lets the loop below read all three
        // with one index.
        n->classSlots(names, most, open);
        Vector<string> vn(0, 5);
        Vector<int> vm(0, 5), vf(0, 5), vc(0, 5);
        for (std::size_t i = 0; i < names.size(); i++) {
            vn.insert(names[i]);
            vm.insert(most[i]);
            vf.insert(open[i]);
            vc.insert(0);
        }
        // Four lists of equal length, read by position: entry i of each belongs to class i.
        ok = stream.route(vn) && stream.route(vm) && stream.route(vf) && stream.route(vc);
    } else if (number == Trans::QueryMachines) {
        for (BvMachineGroup* g : BvMachineGroup::machine_groups()) {
            auto* rec = new MachineGroupRecord();
            rec->get_ref("RemoteQueryIn");
            rec->name = g->name();
            for (const string& m : g->member_names()) {
                rec->machines.push_back(m);
                // Added right after the machine's name, so that names and states stay paired by
                // index.
                rec->states.push_back(n->machineState(m));
            }
            g->rel_ref();
            Element* el = rec;
            // Once a send has failed nothing more is routed, but the loop runs on so that every
            // remaining group and record still gives its reference back.
            if (ok) ok = stream.route(el);
            rec->rel_ref("RemoteQueryIn");
        }
        ok = ok && routeEnding(stream);
    } else if (number == Trans::QueryClustersCmd) {
        auto* rec = new ClusterRecord();
        rec->get_ref("RemoteQueryIn");
        // Without a cluster configuration the name and machine list stay empty, yet the central
        // manager is still named and the record sent.
        if (c) {
            rec->name = c->clusterName();
            for (BvConfig* m : c->machines()) rec->machines.push_back(m->name());
        }
        rec->centralManager = BvConfig::localHostName();
        Element* el = rec;
        ok = stream.route(el) && routeEnding(stream);
        rec->rel_ref("RemoteQueryIn");
    } else {
        // Parameters that name nothing give an empty Selection, which here chooses every job the
        // manager holds.
        Negotiator::Selection sel{listOf(q->stepIds()), listOf(q->jobIds()), listOf(brev::users(*q)), listOf(brev::hosts(*q))};
        std::vector<Job*> jobs = n->selectedJobs(sel, "RemoteQueryIn");
        for (Job* j : jobs) {
            Element* el = j;
            // As with the groups, a failed send stops the output but not the loop, because each
            // job still has the reference from selectedJobs() to return.
            if (ok) ok = stream.route(el);
            j->rel_ref("RemoteQueryIn");
        }
        ok = ok && routeEnding(stream);
    }
    if (!ok || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot send the answer to %s.\n", transaction_name(number), peerName(peer).c_str());
        status = 0;
    }
    disposeElement(e);
}

}  // namespace negotiator

// Takes a report that a step could not be distributed to a cluster, confirms it with the int 1 and
// passes it to the negotiator.
void negotiator::DistributeFailIn::do_command() {
    brev::wire::DistributeFailReport r;
    if (!r.decode(stream)) {
        dprintfx(D_ALWAYS, "SA: DistributeFail: Cannot receive the report from %s.\n", peerName(peer).c_str());
        status = 0;
        return;
    }
    stream.skiprecord();
    dprintfx(D_ALWAYS, "SA: DistributeFail: Step %s could not be distributed to cluster %s (reason %d), reported by %s.\n",
             r.stepId.c_str(), r.cluster.c_str(), r.reason, peerName(peer).c_str());
    stream.encode();
    int one = 1;
    status = stream.route(one) && stream.endofrecord(TRUE);
    // Runs even if the confirmation could not be sent, since the report itself has been read in
    // full by then.
    if (Negotiator* n = negotiatorOf(*this)) n->distributionFailed(r.stepId, r.cluster);
}
