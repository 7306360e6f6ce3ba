// The reservation tree and the reservation queue that keeps it.
#include "schedd/reservations/ScheddReservations.h"

#include <fcntl.h>

#include <ctime>
#include <memory>
#include <vector>

#include "core/BvError.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/ReservationQueue.h"
#include "model/Reservation.h"
#include "model/ReservationMessages.h"
#include "schedd/SqReservations.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "wire/RequestCredential.h"

namespace {
const char* const kTreeName = "globalScheddReservationTreePath";
}  // namespace

using brev::wire::ReservationAnswer;

ScheddReservations::ScheddReservations(ReservationActions& actions)
    : _a(actions), _lock(1, 0, "globalScheddReservationTreeLock") {}

// Collects the job's steps into a vector, so callers can lock and change step records without
// keeping a list cursor open. The pointers carry no references, entries that are not a Step are
// left out, and the job must not be null.
std::vector<Step*> ScheddReservations::stepsOf(Job* job) {
    std::vector<Step*> out;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
        if (Step* st = dynamic_cast<Step*>(js)) out.push_back(st);
    return out;
}

// The test and the post happen under one hold of the event's lock, so two threads cannot both find
// it unposted and post twice; the first code stands.
void ScheddReservations::postOnce(Event& e, int code) {
    e.lock().p();
    if (!e.posted()) e.do_post(code);
    e.lock().v();
}

// Returns null on success, else a new error the caller owns. After a failure the queue pointer is
// null, which the other methods test before they use it. A spool of "/var/spool" gives
// "/var/spool/reservation_queue".
BvError* ScheddReservations::openQueue(const string& spool) {
    static const char* fn = "BvError* SqDaemon::createReservationQueue()";
    _queuePath = spool + "/reservation_queue";
    try {
        _queue = new ReservationQueue(_queuePath.c_str(), O_RDWR | O_CREAT, 0660);
    } catch (BvError* cause) {
        _queue = nullptr;
        dprintfx(D_ALWAYS, "%s\n", cause->explain().c_str());
        delete cause;
        return new BvError(1, "%s: Cannot create reservation queue.", fn);
    } catch (...) {
        _queue = nullptr;
        return new BvError(1, "%s: Cannot create reservation queue.", fn);
    }
    return nullptr;
}

// Called for each reservation that readQueue scans, with the tree's write lock already held, so it
// takes none itself. The first record of an id wins: a later duplicate is disposed of and the tree
// stays as it is. The reference taken here belongs to the tree.
int ScheddReservations::fromSpool(Reservation* r) {
    auto& tree = _tree;
    if (tree.count(r->id.str())) {
        disposeElement(r);
        return 0;
    }
    r->get_ref("static int SqDaemon::reservationFromSpool(Reservation*)");
    tree[r->id.str()] = r;
    dprintfx(D_RESERVATION, "RES: SqDaemon::reservationFromSpool: Reservation %s has been added to %s(size=%d).\n",
             r->id.c_str(), kTreeName, (int)tree.size());
    string text;
    dprintfx(D_RESERVATION, "\n%s\n", r->to_string(text).c_str());
    return 0;
}

void ScheddReservations::readQueue() {
    static const char* fn = "void SqDaemon::readReservationQueue()";
    WriteLock g(_lock, fn);
    dprintfx(D_RESERVATION, "RES: Calling SqDaemon::readReservationQueue\n");
    // Without a queue the tree is left as it was, and the daemon goes on without recovered
    // reservations.
    if (!_queue) return;
    _queue->scan([this](Reservation* r) { return fromSpool(r); });
    dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %d, File size = %d\n", fn,
             _queue->dataSize(), _queue->fileSize());
    dprintfx(D_ALWAYS, "RES: %s: %d reservations recovered from the reservation queue.\n", fn, (int)_tree.size());
}

// Draws the next number from the queue's counter under the write lock, so two requests cannot draw
// at the same time. Without a queue it gives -1, which makeReservationCommand turns into a
// refusal.
int ScheddReservations::createRid() {
    WriteLock g(_lock, "int SqDaemon::createRid()");
    return _queue ? _queue->getCluster() : -1;
}

// Looks for the id with its occurrence part cut off, then for the id exactly as given. The
// reference is taken while the read lock is still held, so the reservation cannot be dropped from
// the tree and deleted in between; the caller must release it. Null when neither id is there.
Reservation* ScheddReservations::find(const string& id, const char* label) {
    int occurrence = 0;
    string base = cut_occurrence_id(id, occurrence);
    ReadLock g(_lock, "Reservation* SqDaemon::findReservation(const string&, const char*)");
    auto it = _tree.find(base.str());
    if (it == _tree.end()) it = _tree.find(id.str());
    if (it == _tree.end()) return nullptr;
    it->second->get_ref(label);
    return it->second;
}

int ScheddReservations::size() {
    ReadLock g(_lock, "int SqDaemon::reservationTreeSize()");
    return (int)_tree.size();
}

// ---------------------------------------------------------------- exchanges with the central manager

int ScheddReservations::sendEndingInteger(BvStream& s) {
    Element* e = Element::allocate_int(9);
    int rc = s.route(e);
    if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
    // The end of record is sent only when the integer went through, so a nonzero result means that
    // both did.
    if (rc) {
        rc = s.endofrecord(TRUE);
        if (!rc) dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    }
    e->deallocate();
    return rc;
}

// Takes a reservation request from the stream, gives it a number and this host's name, passes it
// to the central manager and waits for the verdict before answering the requester. Returns 0 only
// when no request could be decoded; a refused request still gives 1, its code being in the answer.
// The caller holds the global thread control, which is given up for the wait and held again on
// return.
int ScheddReservations::makeReservationCommand(BvStream& s) {
    static const char* fn = "void SqDaemon::makeReservationCommand(BvStream&)";
    // The event is shared with the outbound transaction, so it stays alive until the last of the
    // two lets go of it.
    auto done = std::make_shared<Event>();
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e || e->sub_type() != BV_TYPE_MAKE_RESERVATION_PARMS) {
        dprintfx(D_ALWAYS, "RES: SqDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        disposeElement(e);
        return 0;
    }
    auto* request = static_cast<BvMakeReservationParms*>(e);
    // This reference keeps the request usable after the transaction has finished with it, for the
    // binding below; it is released near the end.
    request->get_ref(fn);

    int rid = createRid();
    request->number = rid;
    const string localName = _a.localName();
    request->scheddHost = localName;
    // Who asks is what the request's credential proves, never a name the request carries.
    const brev::PeerIdentity& who = brev::requestIdentity();
    request->userName = string(who.user.c_str());
    // An empty user name is never looked up, so a request without a proven user cannot count as an
    // administrator's.
    request->isAdministrator = !who.user.empty() && brev::isAdministrator(who.user) ? 1 : 0;
    request->printData();

    // The request waits for the central manager's queue, which runs under the thread control.
    Thread::loseControl();
    bool fromStep = request->kind == BvMakeReservationParms::KIND_FROM_STEP;
    if (fromStep) {
        // The request goes on once no other thread holds the step.
        if (ScheddStep* st = _a.findStep(request->stepId, fn)) {
            st->Lock(fn);
            dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                     request->stepId.c_str());
            st->UnLock(fn);
            st->rel_stepRef(fn);
        }
    }
    int rc;
    // No valid number was drawn, for example -1 without a queue. Nothing is queued then, so
    // waiting on the event would never end; the requester gets -9 instead.
    if (rid < 1) {
        rc = -9;
        dprintfx(D_ALWAYS, "RES: SqDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", rc, reservation_rc(rc),
                 rid);
    } else {
        _a.queueToCm(new MakeReservationOutboundTransaction(request, done));
        rc = done->wait();
        dprintfx(D_RESERVATION, "RES: SqDaemon::makeReservationCommand: ack = %d(%s)\n", rc, reservation_rc(rc));
    }

    // Binding waits for the central manager's acceptance (0), so a refused reservation leaves the
    // job's steps unchanged.
    if (rc == 0 && fromStep && request->bind) bindJobToReservation(request->stepId, request->reservationId());
    Thread::gainControl();

    s.encode();
    if (!ReservationAnswer{rc}.encode(s) || !s.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "RES: SqDaemon::makeReservationCommand: Error sending ack\n");
    // The number and host follow as a second record even after a failure, so the requester can
    // read the same two records in either case; without a queue the number is -1.
    brev::wire::ReservationNumber{rid, localName}.encode(s);
    s.endofrecord(TRUE);
    request->rel_ref(fn);
    // When nothing was queued, the event has not been posted yet and gets -1 here; a code that was
    // already posted is left alone.
    postOnce(*done, -1);
    return 1;
}

// Binds all steps of the job that the given step belongs to, provided its first step is marked
// recurring; for other jobs nothing changes. Called without the global thread control, it holds
// one step's lock at a time.
void ScheddReservations::bindJobToReservation(const string& stepId, const string& rid) {
    static const char* fn = "void SqDaemon::bindJobToReservation(const string&, const string&)";
    ScheddStep* rec = _a.findStep(stepId, fn);
    if (!rec) return;
    Job* job = rec->step->job();
    Step* first = job ? job->firstStep() : nullptr;
    // Only the owner (or an administrator) binds a job to a reservation.
    SqJob* sj = dynamic_cast<SqJob*>(job);
    if (sj && !requestMayActFor(sj->owner)) {
        dprintfx(D_ALWAYS, "RES: %s: %s may not bind job %s of %s to reservation %s.\n", fn,
                 brev::requestIdentity().user.c_str(), sj->id().c_str(), sj->owner.c_str(), rid.c_str());
    } else if (first && first->recurring == 1) {
        for (Step* st : stepsOf(job)) {
            ScheddStep* s = _a.findStep(st->id(), fn);
            // A step without a record is passed over, and the others are still bound.
            if (!s) continue;
            s->Lock(fn);
            s->step->reservationId = rid;
            // Kept across a restart, as a binding by the central manager is.
            _a.storeStep(s, fn);
            s->UnLock(fn);
            s->rel_stepRef(fn);
        }
    }
    rec->rel_stepRef(fn);
}

// Exchanges reservations with the central manager in both directions: all of this daemon's go out,
// then the manager's come in and replace or join them. Reservations the manager does not send stay
// in the tree and the queue. The caller must not hold the global thread control, since it is taken
// here for the storing and given up again. Returns 0 when sending or receiving failed.
int ScheddReservations::syncReservations(BvStream& s) {
    static const char* fn = "int SqDaemon::syncReservations(BvStream&)";
    dprintfx(D_RESERVATION, "RES_SYNC: Sending all reservations to CM.\n");
    std::vector<Reservation*> mine;
    {
        // The list is copied with a reference on each entry, so the tree lock is not held during
        // the slow sending and a reservation removed meanwhile stays valid.
        ReadLock g(lock(), fn);
        mine.reserve(tree().size());
        for (auto& kv : tree()) {
            kv.second->get_ref(fn);
            mine.push_back(kv.second);
        }
    }
    s.encode();
    for (size_t i = 0; i < mine.size(); i++) {
        Reservation* r = mine[i];
        int ok;
        {
            // The read lock keeps the reservation from changing halfway through its encoding.
            ReadLock held(r->reservationLock(), fn);
            dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id.c_str());
            Element* e = r;
            ok = s.route(e);
        }
        r->rel_ref(fn);
        if (!ok) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
            // The references up to and including i are already released. If the third of five
            // fails (i = 2), this loop releases those at 3 and 4.
            for (size_t k = i + 1; k < mine.size(); k++) mine[k]->rel_ref(fn);
            return 0;
        }
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    // No count is sent ahead of the reservations, so an integer in place of a reservation marks
    // the end of the list; the receiving loop below ends on an integer too.
    Element* marker = Element::allocate_int(-1);
    int ok = s.route(marker);
    marker->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }

    dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
    s.decode();
    std::vector<Reservation*> got;
    int last = 0;
    for (;;) {
        Element* e = nullptr;
        last = Element::route_decode(s, e);
        if (!last) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            // Reservations that arrived before the failure are kept and stored below, while the
            // result is still 0.
            break;
        }
        if (e && e->sub_type() == BV_TYPE_RESERVATION) {
            auto* r = static_cast<Reservation*>(e);
            // This reference passes to the tree when the reservation is stored below, which is why
            // the list is never released.
            r->get_ref(fn);
            got.push_back(r);
            dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n", r->id.c_str(),
                     r->updateCount);
            continue;
        }
        if (e && e->sub_type() == BV_INTEGER) {
            dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
        } else {
            int t = e ? e->sub_type() : BV_NULL_ELEMENT;
            dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", t, type_to_string(t));
        }
        disposeElement(e);
        break;
    }

    // The connection is done with: the other reservation handlers change the tree and the
    // queue under the global control, so the received list is stored under it too.
    Thread::gainControl();
    for (Reservation* r : got) {
        // The lock is taken anew for each reservation, so readers of the tree can get in between
        // two of them. An id that comes twice ends with the later copy.
        WriteLock g(lock(), fn);
        auto it = tree().find(r->id.str());
        if (it != tree().end()) {
            dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            Reservation* old = it->second;
            tree().erase(it);
            // A failed write, or having no queue (-1), is only logged; the tree takes the
            // manager's copy all the same.
            int rc = queue() ? queue()->update(*r, 0) : -1;
            dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n", r->id.c_str(), rc);
            // The tree's reference on the old copy goes last, when the tree no longer points to
            // it, because this may delete it.
            old->rel_ref(fn);
        } else {
            // The counter only ever grows: a number it handed out is never handed out again.
            int rc = -1;
            if (queue()) {
                // createRid draws from this counter, so it must learn of a number that came from
                // the central manager, or a new reservation could be given the same one.
                queue()->raiseCluster(r->number, 0);
                rc = queue()->store(*r, 0);
            }
            dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n", r->id.c_str(), rc);
        }
        tree()[r->id.str()] = r;
    }
    // The writes above share one wait for the disk.
    if (queue() && !got.empty() && queue()->syncWrites() != 0)
        dprintfx(D_ALWAYS, "RES_SYNC: Reservation queue writes did not reach the disk.\n");
    Thread::loseControl();
    dprintfx(D_ALWAYS, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n", (int)mine.size(),
             (int)got.size());
    return last;
}

// Decides whether a job whose steps have ended runs again at the next occurrence of its
// reservation. True means its steps were put back to Idle; false leaves the job for the caller to
// end. The first step's reservation decides for the whole job. It takes each step's lock itself,
// so the caller must hold none of them.
bool ScheddReservations::runAgainForReservation(ScheddJob* j) {
    static const char* fn = "void SqDaemon::stepsHaveTerminated(ScheddJob*)";
    SqJob* job = j->job;
    Step* first = job ? job->firstStep() : nullptr;
    if (!first || first->reservationId.empty()) return false;
    Reservation* r = find(first->reservationId, fn);
    if (!r) {
        dprintfx(D_ALWAYS, "in function stepsHaveTerminated, reservation which step is bound to is not found. "
                           "Terminate the job.\n");
        return false;
    }
    dprintfx(D_ALWAYS, "in stepsHaveTerminated, reservation->reservation_id = %s, step->reservation_id = %s.\n",
             r->id.c_str(), first->reservationId.c_str());
    // Ending the job is the default; only a reservation of kind 1 with a further occurrence
    // changes that.
    bool terminate = true;
    if (r->kind == 1) {
        time_t next = r->schedule.nextOccurrence(time(nullptr));
        // An end time of -1 sets no limit. With an end time of 1000, a next occurrence at 1200
        // ends the job and one at 900 lets it run again; 0 means there is no next occurrence.
        terminate = next == 0 || (r->endTime != -1 && next > r->endTime);
    } else {
        dprintfx(D_ALWAYS, "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job step.\n");
    }
    r->rel_ref(fn);
    if (terminate) return false;

    for (Step* st : stepsOf(job)) {
        ScheddStep* rec = _a.findStep(st->id(), fn);
        if (!rec) continue;
        rec->Lock(fn);
        SqStep* s = rec->step;
        s->historyWritten = 0;
        s->vacateAfterCkpt = 0;
        s->holdAfterCkpt = 0;
        // A new run: nothing of the last dispatch stays.
        s->removeDispatchData();
        s->dispatchTime = 0;
        s->startTime = 0;
        s->completionTime = 0;
        s->completionCode = 0;
        // The flag belongs to the run that ended; left set, it would mark the new run's completion
        // as counted before it happened.
        rec->flags &= ~ScheddStep::COMPLETION_COUNTED;
        // The step goes to Idle only after its old dispatch is cleared, and is stored after both,
        // so the job queue gets the reset step. The lock is held throughout, so no other holder
        // sees a half-reset step.
        _a.requeueStep(rec, Step::IDLE);
        _a.storeStep(rec, fn);
        rec->UnLock(fn);
        rec->rel_stepRef(fn);
    }
    // The job's own record is reset after all its steps, and only then is the job announced as
    // arrived again.
    j->restoreJobToIdle();
    _a.queueJobUpdate(new RecurringJobArrivedOutboundTransaction(j));
    return true;
}
