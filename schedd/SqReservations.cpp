// The reservation transactions: a user's reservation requests, the central manager's
// changes, removals, job bindings and full exchanges, the jobs of recurring reservations
// that run again, and the daemon's actions for the reservations part (reservations/).
#include "schedd/SqReservations.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "core/BvError.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/ReservationQueue.h"
#include "model/JobStepsReadLock.h"
#include "model/Reservation.h"
#include "model/ReservationMessages.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/SqDaemon.h"
#include "schedd/reservations/ScheddReservations.h"
#include "schedd/SqHistory.h"
#include "thread/Thread.h"
#include "wire/RequestCredential.h"

using brev::wire::ReservationAnswer;

namespace {
// Names the tree in log lines only; no lookup goes by it.
const char* const kTreeName = "globalScheddReservationTreePath";

// The one-int answer of 124, 125 and 126, and the end of its record.
int answer(BvStream& s, int code) {
    // The result serves callers directly as their transaction status. It tells whether the answer
    // was written, not whether code was a good one: answering -1 successfully still gives a
    // nonzero status.
    s.encode();
    return ReservationAnswer{code}.encode(s) && s.endofrecord(TRUE);
}

}  // namespace

// ---------------------------------------------------------------- MakeReservation (123)

void MakeReservationInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ MakeReservationCmd\n");
    // A request that cannot be read ends the connection.
    status = SqDaemon::of(arg)->reservations().makeReservationCommand(stream);
}

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(BvMakeReservationParms* request,
                                                                       std::shared_ptr<Event> done)
    : SqOutbound(Trans::MakeReservationCmd, BV_NEGOTIATOR), _request(request), _done(std::move(done)) {}

// The result is posted here and not in do_command, so the waiting request is woken after the last
// resend and not after the first failure. _request belongs to that waiter, who may drop it once
// woken; nothing may touch it after this post.
MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() { ScheddReservations::postOnce(*_done, _result); }

// Sends the request and reads back one code. Any failure before the code is read leaves _result at
// -8 and sets status 0, which brings reInit into play.
void MakeReservationOutboundTransaction::do_command() {
    static const char* fn = "MakeReservationOutboundTransaction::do_command";
    string id = _request->reservationId();
    dprintfx(D_RESERVATION, "RES: %s: send request to make reservation %s to CM\n", fn, id.c_str());
    stream->encode();
    Element* e = _request;
    if (!stream->route(e)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send reservation_request for %s. Will retry.\n", fn, id.c_str());
        status = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send endofrecord. Will retry.\n", fn);
        status = 0;
        return;
    }
    stream->decode();
    ReservationAnswer a;
    if (!a.decode(*stream)) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot receive acknowledgement. Will retry.\n", fn);
        status = 0;
        return;
    }
    stream->skiprecord();
    // From here the waiter will get the central manager's own code. A refusal also ends with
    // status 1 below, since sending the same request again is meant only for lost exchanges.
    _result = a.code;
    // The central manager's answer, made or not, is final.
    dprintfx(D_ALWAYS, _result == 0 ? "RES: %s: CM made reservation %s, rc=%d(%s).\n"
                                    : "RES: %s: CM failed to make reservation %s, rc=%d(%s).\n",
             fn, id.c_str(), _result, reservation_rc(_result));
    status = 1;
}

OutboundTransAction::_reinit_rc MakeReservationOutboundTransaction::reInit(int) {
    // With _limit 2, the first failure makes _attempts 1 and the second makes it 2, and both
    // retry; the third makes it 3 and gives up, so the log says 3 times. The waiter then receives
    // -8 from the destructor.
    if (++_attempts <= _limit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             _request->scheddHost.c_str(), _request->number, _attempts);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- ChangeReservation (124)

void ChangeReservationInboundTransaction::do_command() {
    static const char* fn = "void ChangeReservationInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    dprintfx(D_TRANSACTION, "@@@ ChangeReservationCmd\n");
    stream.decode();
    Element* e = nullptr;
    // Three cases fail together: nothing could be decoded, no object came out, or the object is
    // not a reservation. The type test must come before the static_cast below, which checks
    // nothing itself.
    if (!Element::route_decode(stream, e) || !e || e->sub_type() != BV_TYPE_RESERVATION) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        // An object of another type may have been built by now, and this method is its only
        // holder. No answer is sent on this path.
        disposeElement(e);
        status = 0;
        return;
    }
    auto* r = static_cast<Reservation*>(e);
    // The method's own reference, given back at the very end. It keeps r usable for the log lines
    // whatever becomes of the tree's entry in between.
    r->get_ref(fn);
    // The central manager is answered before the tree or the queue is touched, so 0 means that the
    // reservation arrived, not that it was stored. Later failures appear only in the log.
    status = answer(stream, 0);
    string text;
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n%s\n", r->id.c_str(),
             r->to_string(text).c_str());
    {
        // Held over both the tree and the queue, so that nobody who takes this lock sees one
        // changed and the other not.
        WriteLock g(d->reservations().lock(), fn);
        auto& tree = d->reservations().tree();
        // An occurrence of -1 stands for the reservation as a whole, which replaces or creates the
        // tree's entry. Any other number changes just one occurrence of an entry that must already
        // be there.
        if (r->occurrence == -1) {
            auto it = tree.find(r->id.str());
            if (it == tree.end()) {
                // A missing queue counts as rc -1. Neither that nor a failed store stops the
                // reservation from entering the tree.
                int rc = d->reservations().queue() ? d->reservations().queue()->store(*r) : -1;
                dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                         r->id.c_str(), rc);
            } else {
                dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Delete existing reservation %s in %s.\n",
                         r->id.c_str(), kTreeName);
                // The pointer is taken out first because erase makes the iterator invalid. The
                // rel_ref that follows returns the reference the tree held and may free the old
                // object.
                Reservation* old = it->second;
                tree.erase(it);
                old->rel_ref(fn);
                int rc = d->reservations().queue() ? d->reservations().queue()->update(*r) : -1;
                dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                         r->id.c_str(), rc);
            }
            // A second reference, this one for the tree. Without it the rel_ref at the end of the
            // method would leave the tree with a pointer it does not own.
            r->get_ref(fn);
            tree[r->id.str()] = r;
            dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Added Reservation %s: %s.size()=%d\n", r->id.c_str(),
                     kTreeName, (int)tree.size());
        } else {
            int occurrence = 0;
            // Entries are kept under the id of the whole reservation, so the occurrence part has
            // to be cut off before the lookup.
            auto it = tree.find(cut_occurrence_id(r->id, occurrence).str());
            if (it == tree.end()) {
                dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to find reservation  %s in %s.\n",
                         r->id.c_str(), kTreeName);
            } else {
                dprintfx(D_RESERVATION,
                         "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in %s.\n",
                         r->id.c_str(), kTreeName);
                it->second->setFirstOccurrence(r);
            }
        }
    }
    r->rel_ref(fn);
}

// ---------------------------------------------------------------- RemoveReservation (125)

namespace {
// The occurrence a removal of a whole recurring reservation records: the one running now, else
// the next one.
int occurrenceNow(const Reservation& r, time_t now) {
    // Example with starts at 1000, 90000 and 180000 and a duration of 3600, indices from 0. At
    // 91000 the next start has index 2, but occurrence 1 runs until 93600, so the result is 1. At
    // 95000 occurrence 1 is over and the result is 2.
    const RecurringSchedule& sc = r.schedule;
    time_t t = sc.nextOccurrence(now);
    // A next time of 0 means that no start lies ahead. Beginning at count lets the test below look
    // at the last occurrence, which may still be running.
    int i = t ? sc.indexAt(t) : sc.count;
    // Brings a negative index to 0, so that the step back below is tried only where an earlier
    // occurrence exists.
    if (i < 1) i = 0;
    if (i > 0 && sc.occurrenceStart(i - 1) + r.duration > now) i = i - 1;
    return i;
}
}  // namespace

// Removes a whole reservation or some occurrences of a recurring one. The answer goes out last, so
// its code tells whether the reservation was found and the type known; failures of the queue or
// the history do not change it.
void RemoveReservationInboundTransaction::do_command() {
    static const char* fn = "void RemoveReservationInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    dprintfx(D_TRANSACTION, "@@@ RemoveReservationCmd\n");
    brev::wire::RemoveReservationRequest req;
    int failed = 0;
    stream.decode();
    if (!req.decode(stream, failed)) {
        // Indexed by failed, the number of the field that could not be read. The texts must stay
        // in the order in which the request is decoded, with the first slot unused.
        static const char* const what[] = {"", "reservation_id", "actual reservation end time", "_res_type",
                                           "_canceled_occurrences"};
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive %s from CM.\n", what[failed]);
        status = answer(stream, -1);
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", req.id.c_str());
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", req.actualEndTime);
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n", req.type);
    int rc = 0;
    {
        WriteLock g(d->reservations().lock(), fn);
        int occurrence = 0;
        string base = cut_occurrence_id(req.id, occurrence);
        auto& tree = d->reservations().tree();
        auto it = tree.find(base.str());
        // The id without its occurrence is tried first, then the id exactly as received, for an
        // entry that is filed under the uncut form.
        if (it == tree.end()) it = tree.find(req.id.str());
        if (it == tree.end()) {
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n", req.id.c_str());
            rc = -1;
        } else if (req.type != 0 && req.type != 1) {
            // No other kind of removal is known: nothing changes.
            dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Unknown type %d of removal of reservation %s.\n", req.type,
                     req.id.c_str());
            rc = -1;
        } else {
            Reservation* r = it->second;
            // Decides what happens at the end: true takes the entry out of the queue and the tree,
            // false keeps it and marks occurrences as cancelled. Only type 1 with a list that does
            // not begin with -1 makes it false.
            bool whole = true;
            r->removing.clear();
            if (req.type == 0) {
                r->removing.push_back(-1);
            } else if (!req.occurrences.empty() && req.occurrences[0] != -1) {
                whole = false;
                // Takes each occurrence once and leaves out -1 and those already cancelled. With 3
                // cancelled earlier, the list 2, 3, 2, 4 gives 2, 4.
                for (int k : req.occurrences)
                    if (k != -1 && !r->isCanceled(k) &&
                        std::find(r->removing.begin(), r->removing.end(), k) == r->removing.end())
                        r->removing.push_back(k);
            } else {
                int k = occurrenceNow(*r, time(nullptr));
                if (!r->isCanceled(k)) r->removing.push_back(k);
            }
            // The history is written before the removal, because the rel_ref further down may free
            // r and its text could no longer be made.
            if (d->accountingOn & ACCT_RESERVATIONS) {
                dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                         r->id.c_str());
                if (req.type == 1) {
                    r->setReservationStartTime((int)r->schedule.occurrenceStart(occurrence));
                    // For a recurring reservation the end time belongs to its first occurrence,
                    // and there may be none, in which case it is not recorded.
                    if (Reservation* f = r->firstOccurrence()) f->setActualReservationEndTime(req.actualEndTime);
                } else {
                    r->setActualReservationEndTime(req.actualEndTime);
                }
                if (ReservationHistoryFile* h = SqHistory::reservationHistory()) {
                    std::vector<string> texts;
                    string text;
                    r->to_string(text);
                    // One text for each removed occurrence: 2 and 4 give two texts, and a type 0
                    // removal gives a single one for occurrence -1.
                    for (int k : r->removing)
                        texts.push_back(string::format("Occurrence %d of %s\n", k, text.c_str()));
                    // When everything named was cancelled before, removing is empty; the
                    // reservation's plain text is then written, so the removal still leaves a
                    // trace.
                    if (texts.empty()) texts.push_back(text + "\n");
                    h->append(r->id, texts);
                }
            }
            ReservationQueue* q = d->reservations().queue();
            if (whole) {
                int qrc = q ? q->eliminate(r->id) : -1;
                dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                         r->id.c_str(), qrc);
                dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Delete existing reservation %s in %s.\n",
                         r->id.c_str(), kTreeName);
                // The queue and the log lines needed r->id, so they come first. The rel_ref after
                // this returns the tree's reference, and r may not be used beyond it.
                tree.erase(it);
                r->rel_ref(fn);
            } else {
                // The occurrences move from removing to canceled before the update, so that the
                // stored record has them as cancelled and holds no removal in progress. A repeat
                // of the same request then finds them through isCanceled.
                r->canceled.insert(r->canceled.end(), r->removing.begin(), r->removing.end());
                r->removing.clear();
                int qrc = q ? q->update(*r) : -1;
                dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                         r->id.c_str(), qrc);
            }
        }
    }
    // Sent after the lock's block has ended, so a slow connection does not keep others from the
    // reservations.
    status = answer(stream, rc);
}

// ---------------------------------------------------------------- JobBind (126)

void JobBindInboundTransaction::do_command() {
    // Binds a step to a reservation, or to another one than before, in memory and in the job
    // queue. A request that cannot be read gets no answer, unlike in RemoveReservation.
    static const char* fn = "void JobBindInboundTransaction::do_command()";
    SqDaemon* d = SqDaemon::of(arg);
    brev::wire::JobBindRequest req;
    int failed = 0;
    stream.decode();
    if (!req.decode(stream, failed)) {
        static const char* const what[] = {"", "stepid", "reservation_id", "step reservation_binding_method"};
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive %s from CM.\n", what[failed]);
        status = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", req.stepId.c_str());
    dprintfx(D_TRANSACTION, "@@@ JobBindCmd: stepid %s\n", req.stepId.c_str());
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", req.reservationId.c_str());
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_binding_method=%d\n", req.method);
    // As with changes, the acknowledgement comes before the work: an unknown step or a failed
    // queue update reaches the log but not the central manager.
    status = answer(stream, 0);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", status);
    // A step that is found comes with a reference, which the rel_stepRef at the end returns. The
    // early return below has none to give back.
    ScheddStep* rec = d->findStep(req.stepId, fn);
    if (!rec) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", req.stepId.c_str());
        return;
    }
    rec->Lock(fn);
    SqStep* st = rec->step;
    string before = st->reservationId;
    st->reservationId = req.reservationId;
    st->reservationMarker = string();
    // Only 8 is kept as it is; every other value becomes 4, so a received 0 is stored as 4.
    st->bindingMethod = req.method == 8 ? 8 : 4;
    dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n", req.stepId.c_str(),
             before.c_str(), req.reservationId.c_str());
    // No job queue and a failed update are treated alike. The step keeps its new binding in memory
    // either way.
    if (!d->jobQueue || d->jobQueue->update(*st) < 0)
        dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", req.stepId.c_str());
    // The lock is let go before the reference, as the record that holds the lock may be gone once
    // its last reference is returned.
    rec->UnLock(fn);
    rec->rel_stepRef(fn);
}

// ---------------------------------------------------------------- SendAllReservations (131)

void SendAllReservationsInboundTransaction::log_trans_start() {
    // The queues are drained before the base class logs the start, and so ahead of the exchange in
    // do_command.
    SqDaemon::of(arg)->drainNegotiator();
    InboundTransAction::log_trans_start();
}

void SendAllReservationsInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ SEND_ALL_RESERVATIONS from CM\n");
    dprintfx(D_RESERVATION, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    stream.decode();
    // The opening record carries nothing that is used here, but it must be passed over so that
    // syncReservations begins at the next one.
    if (!stream.skiprecord()) {
        dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
        status = 0;
        return;
    }
    status = SqDaemon::of(arg)->reservations().syncReservations(stream);
}

// ---------------------------------------------------------------- jobs of recurring reservations

string recurringReservationId(const string& id, int oid, int* position) {
    // For node1.5.r.2 and oid 3 the last 'r' is at 8, the part before it is "node1.5.", and the
    // result is node1.5.r.3. Searching from the end keeps an 'r' in the host name from being
    // taken. An id without an 'r' gives just r.3.
    int p = id.rfind('r');
    if (position) *position = p;
    string base = p > 0 ? id.substr(0, p) : string();
    return string::format("%sr.%d", base.c_str(), oid);
}

// Sends the job as JobArrived does, but reads two integers back: the number of the occurrence to
// bind to, then the acknowledgement. The steps are rebound between the two reads.
void RecurringJobArrivedOutboundTransaction::do_command() {
    ScheddServices* sv = _job->services;
    SqJob* job = _job->job;
    const char* id = _job->jobId.c_str();
    dprintfx(D_JOB | D_TRANSACTION, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
    stream->encode();
    stream->setRouteWord(routeFlag());
    Step* first = job ? job->firstStep() : nullptr;
    dprintfx(D_RESERVATION, "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             first ? first->reservationId.c_str() : "");
    Element* e = job;
    int routed;
    {
        // Covers the encoding only, so the steps are not locked during the wait for the central
        // manager.
        JobStepsReadLock held(job);
        routed = job && stream->route(e);
    }
    if (!routed) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error requeue job %s to CM.\n", id);
        status = 0;
        return;
    }
    if (!ScheddReservations::sendEndingInteger(*stream)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", id);
        status = 0;
        return;
    }
    stream->decode();
    int oid = 0;
    int got = stream->route(oid);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", oid, got);
    if (!got) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n", id);
        status = 0;
        return;
    }
    int loc = -1;
    // The new id is built from the first step and given to all steps of the job, so they end up in
    // the same occurrence.
    string newId = recurringReservationId(first ? first->reservationId : string(), oid, &loc);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n", loc);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", newId.c_str());
    // The binding is changed and stored before the acknowledgement is read. If that read fails,
    // the resend carries the new id; building from it replaces the number after the last 'r' and
    // does not add another, so a repeat with the same oid gives the same id.
    for (Step* st : ScheddReservations::stepsOf(job)) {
        st->reservationId = newId;
        // A step that cannot be stored is logged and the loop goes on; the transaction does not
        // fail for it.
        if (!sv || sv->storeStepRecord(*st) < 0)
            dprintfx(D_ALWAYS, "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
                     st->id().c_str());
    }
    int ack = -1;
    if (!stream->route(ack)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n", id);
        status = 0;
        return;
    }
    stream->skiprecord();
    status = 1;
}

// Follows the retry rule of JobArrived, with log lines of its own. After the last attempt the
// central manager is sent a reset, if the job has its services.
OutboundTransAction::_reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int) {
    static const char* fn = "virtual OutboundTransAction::_reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int)";
    if (++_attempts <= _limit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn,
             _job->jobId.c_str(), _attempts);
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    if (_job->services) _job->services->resetCM();
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- the reservations part's actions

namespace {

// Lets the reservations part reach the daemon through the ReservationActions interface alone,
// without depending on SqDaemon. Each method passes straight on; rules about locks and references
// are those of the daemon's own methods.
class DaemonReservationActions : public ReservationActions {
public:
    explicit DaemonReservationActions(SqDaemon& d) : _d(d) {}
    ScheddStep* findStep(const string& id, const char* label) override { return _d.findStep(id, label); }
    int storeStep(ScheddStep* s, const char* label) override { return _d.storeStep(s, label); }
    void requeueStep(ScheddStep* s, int newState) override { _d.requeueStep(s, newState); }
    int queueToCm(OutboundTransAction* tx) override { return _d.queueNegotiator(tx); }
    int queueJobUpdate(OutboundTransAction* tx) override { return _d.queueJobUpdateToNegotiator(tx); }
    string localName() override { return _d.localName(); }

private:
    // A plain reference, not ownership: the daemon has to outlive this object.
    SqDaemon& _d;
};

}  // namespace

// The actions must exist first, since ScheddReservations is constructed with a reference to them.
// The transactions in this file call reservations() without a test, so this has to run before any
// of them is served.
void SqDaemon::makeReservations() {
    _reservationActions = std::make_unique<DaemonReservationActions>(*this);
    _reservations = std::make_unique<ScheddReservations>(*_reservationActions);
}
