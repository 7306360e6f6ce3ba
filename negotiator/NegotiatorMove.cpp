// Moves of jobs to another cluster at the central manager (NegotiatorMove.h).
#include "negotiator/NegotiatorMove.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "core/Log.h"
#include "daemon/SenderRule.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "negotiator/Negotiator.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/RequestCredential.h"

namespace {

// MoveJob (143) to the job's scheduler daemon: the move parameters; the daemon's one int
// (-1) is read and logged. Four attempts.
class MoveJobOutbound : public OutboundTransAction {
public:
    // MoveJobRequestIn disposes of its own hold on the parameters right after queueing this order,
    // so the reference taken here, and given back in the destructor, keeps them alive through
    // every retry.
    explicit MoveJobOutbound(QueryParms* p) : OutboundTransAction(Trans::MoveJobCmd, BV_SOCK_STREAM), parms_(p) {
        senderKind = BV_NEGOTIATOR;
        receiverKind = BV_SCHEDD;
        parms_->get_ref("MoveJobOutbound");
    }
    ~MoveJobOutbound() override { parms_->rel_ref("MoveJobOutbound"); }
    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        Element* e = parms_;
        if (!s.route(e) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "MOVE_JOB: Cannot send the move of job %s. Will retry.\n", jobId().c_str());
            // Status 0 marks the attempt as failed, after which reInit() decides whether there is
            // another one.
            status = 0;
            return;
        }
        s.decode();
        int ack = 0;
        if (!s.route(ack)) {
            dprintfx(D_ALWAYS, "MOVE_JOB: Cannot receive the acknowledgement of the move of job %s. Will retry.\n",
                     jobId().c_str());
            status = 0;
            return;
        }
        // Whatever number the daemon sent, the order counts as delivered; the value goes to the
        // log only.
        s.skiprecord();
        dprintfx(D_ALWAYS, "MOVE_JOB: The move of job %s was acknowledged with %d.\n", jobId().c_str(), ack);
        status = 1;
    }
    // Attempts 1 to 3 ask for a retry and attempt 4 gives up. Giving up also lifts the hold that
    // holdForMove() put on the job's steps, using the machine's name as the scheduler daemon they
    // must belong to.
    _reinit_rc reInit(int attempt) override {
        if (attempt <= 3) return REINIT_RETRY;
        dprintfx(D_ALWAYS, "MOVE_JOB: The move of job %s could not be sent %d times. Giving up.\n", jobId().c_str(),
                 attempt);
        // Nobody will end the hold of a move that never reached the job's daemon.
        if (Negotiator::theNegotiator && machine)
            Negotiator::theNegotiator->endMoveHold(machine->name(), {}, {jobId()});
        return REINIT_GIVE_UP;
    }

private:
    // Gives the empty string when the parameters name no job, so the log lines and reInit() need
    // no check of their own.
    string jobId() const { return parms_->jobIds().size() > 0 ? parms_->jobIds()[0] : string(); }
    QueryParms* parms_;
};

// True only if both the int and the end of the record went out; the handler below uses the result
// as its status.
bool answer(BvStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

}  // namespace

// Walks all steps under lock_ and holds each one of the job, as a job can have several. schedd and
// owner come from the matching steps and stay untouched when there is none, in which case the
// result is false.
bool Negotiator::holdForMove(const string& jobId, string& schedd, string& owner) {
    std::lock_guard<std::mutex> g(lock_);
    bool found = false;
    for (auto& [id, ns] : steps_) {
        if (!ns.job || ns.job->id() != jobId) continue;
        found = true;
        schedd = ns.schedd;
        owner = ns.job->owner;
        // A second move of a job already held for one keeps what the first found.
        if (!(ns.step->flags & kMoveBit)) ns.moveSetHold = !(ns.step->flags & 0x08);
        // moveSetHold has to be worked out before these bits go in, as it remembers whether 0x08
        // was clear beforehand. A step with flags 0 gets true; one that already had 0x08 gets
        // false, and so keeps that hold when the move ends.
        ns.step->flags |= kMoveHoldBits;
        // A held step must leave the idle list too, or it could still be matched while the move is
        // under way.
        dropIdle(id);
        dprintfx(D_ALWAYS, "MOVE_JOB: Step %s of %s is held for its move (flags %d).\n", id.c_str(), ns.schedd.c_str(),
                 ns.step->flags);
    }
    return found;
}

// Lifts the move hold from steps named one by one or through their job. Both ways skip a step that
// now belongs to another scheduler daemon than schedd, so a late call cannot touch a job that has
// changed hands.
void Negotiator::endMoveHold(const string& schedd, const std::vector<string>& stepIds,
                             const std::vector<string>& jobIds) {
    bool released = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto lift = [&](const string& id, NegotiatorStep& ns) {
            Step* st = ns.step;
            // A step without the move bit is left alone, which makes a second call for the same
            // job harmless to holds set for other reasons.
            if (!(st->flags & kMoveBit)) return;
            // If the move itself set the hold, all of kMoveHoldBits go; otherwise just kMoveBit
            // goes and the earlier 0x08 stays.
            st->flags &= ns.moveSetHold ? ~kMoveHoldBits : ~kMoveBit;
            ns.moveSetHold = false;
            dprintfx(D_ALWAYS, "MOVE_JOB: The move hold of step %s of %s ends (flags %d).\n", id.c_str(),
                     schedd.c_str(), st->flags);
            // The step becomes matchable again only if no other hold is left, it is still idle and
            // it is not listed already, which would enter it twice.
            if (!Step::heldFlags(st->flags) && st->state() == Step::IDLE && !isIdle(id)) {
                // The idle list is kept in order of seq: with 3, 7 and 9 listed, a step of seq 8
                // goes in before 9. The steps_[] lookup would create an entry for an unknown id,
                // so idle_ must name known steps only.
                auto pos = idle_.begin();
                while (pos != idle_.end() && steps_[*pos].seq < ns.seq) ++pos;
                insertIdle(pos, id);
            }
            released = true;
        };
        for (const string& id : stepIds) {
            auto it = steps_.find(id);
            if (it != steps_.end() && it->second.schedd == schedd) lift(id, it->second);
        }
        for (const string& job : jobIds)
            for (auto& [id, ns] : steps_)
                if (ns.schedd == schedd && ns.job && ns.job->id() == job) lift(id, ns);
    }
    // One matching pass serves the whole call, after the inner block has given up lock_, and is
    // left out when nothing changed.
    if (released) match();
}

void negotiator::MoveJobRequestIn::do_command() {
    stream.decode();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        if (e) disposeElement(e);
        dprintfx(D_ALWAYS, "MOVE_JOB: Cannot receive the move parameters.\n");
        answer(stream, -1);
        status = 0;
        return;
    }
    auto* p = dynamic_cast<QueryParms*>(e);
    RemoteCmdParms* r = p ? p->remoteParms() : nullptr;
    string jobId = p && p->jobIds().size() > 0 ? p->jobIds()[0] : string();
    if (!p || !r || jobId.empty()) {
        dprintfx(D_ALWAYS, "MOVE_JOB: The move parameters name no job or carry no routing record.\n");
        disposeElement(e);
        status = answer(stream, -1);
        return;
    }
    BvCluster* c = BvConfig::this_cluster;
    // The text of the parameters wins over the cluster in the routing record; the one chosen is
    // later written back to both.
    string target = p->text.empty() ? r->remoteCluster : p->text;
    const brev::PeerIdentity& who = brev::requestIdentity();
    string user = string(who.user.c_str());
    string schedd, owner;
    int rc = 0;
    // The target is checked before anything is held, so a -4 leaves nothing to undo. The check of
    // the user has to come after holdForMove(), because that call supplies the owner to compare
    // with.
    if (target.empty() || !c || c->isThisMyLocalCluster(target)) {
        rc = -4;
    } else if (!Negotiator::theNegotiator->holdForMove(jobId, schedd, owner)) {
        rc = -2;
    } else if (!who.known || user.empty() || (user != owner && !brev::isAdministrator(user.str()))) {
        // Not this user's to move: the hold just taken is given back.
        Negotiator::theNegotiator->endMoveHold(schedd, {}, {jobId});
        rc = -3;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "MOVE_JOB: The move of job %s to cluster %s by %s is refused (%d).\n", jobId.c_str(),
                 target.c_str(), user.c_str(), rc);
        disposeElement(e);
        status = answer(stream, rc);
        return;
    }
    // The command waits on the machine that asked, in this cluster, for the user that asked.
    p->user = user;
    // User and uid are overwritten with the identity of the request, so the scheduler daemon acts
    // on who asked and not on what the parameters claimed.
    p->uid = (int)who.uid;
    p->text = target;
    p->commandCode = transNumber(Trans::MoveJobCmd);
    r->OrigClusterName = c->clusterName();
    r->OrigHostName = peer ? peer->name() : string();
    r->remoteCluster = target;
    status = answer(stream, 0);
    dprintfx(D_ALWAYS, "MOVE_JOB: Job %s of %s moves to cluster %s for %s.\n", jobId.c_str(), schedd.c_str(),
             target.c_str(), user.c_str());
    p->get_ref("MoveJobRequestIn");
    Negotiator::theNegotiator->queueToSchedd(schedd, new MoveJobOutbound(p));
    p->rel_ref("MoveJobRequestIn");
    disposeElement(e);
}
