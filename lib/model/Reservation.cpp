/*
 * Holds the reservation model: occurrence identifiers, the arithmetic of recurring schedules, the
 * reservation with its log text, and the request to make one. Each class lists its fields in a
 * static table that ties specification ids to members, and the encode, decode, fetch and insert
 * methods work through it. A reservation may hold a counted reference to another one, its first
 * occurrence, replaced only through setFirstOccurrence. The three types are registered once, at
 * start-up or by the first Reservation constructed, whichever comes first.
 */
#include "model/Reservation.h"

#include <cstdlib>
#include <mutex>

#include "core/Log.h"

using brev::Field;
using brev::FieldTable;
using brev::wire::takeString;

// "h1.12.r.3" gives "h1.12.r" and occurrence 3. "h1.12.r" and "h1.12.r." come back whole, and on
// every such path occurrence stays at the 0 set first, so a 0 alone does not tell whether there
// was a suffix.
string cut_occurrence_id(const string& id, int& occurrence) {
    occurrence = 0;
    int r = id.rfind('r');
    // "<base>r.<k>": the base ends at the last 'r'; anything else after it is no suffix.
    if (r < 0 || id[r + 1] != '.' || r + 2 >= id.length()) return id;
    const char* digits = id.c_str() + r + 2;
    char* end = nullptr;
    long k = std::strtol(digits, &end, 10);
    // strtol skips blanks and accepts a sign, so the first character is tested by itself: "r.+3"
    // and "r. 3" are refused. The end test refuses "r.3x", and the upper bound keeps the cast to
    // int from changing the number.
    if (!end || *end != '\0' || *digits < '0' || *digits > '9' || k < 0 || k > 0x7fffffff) return id;
    occurrence = (int)k;
    return id.substr(0, r + 1);
}

// The default covers every code not listed, positive ones as well as other negative ones, so log
// the number too where it matters. The texts are literals and must not be freed.
const char* reservation_rc(int rc) {
    switch (rc) {
    case 0: return "RESERVATION_OK";
    case -1: return "RESERVATION_FAILED";
    case -8: return "RESERVATION_NO_ANSWER_FROM_CM";
    case -9: return "RESERVATION_NO_NUMBER";
    default: return "RESERVATION_CM_CODE";
    }
}

// ---------------------------------------------------------------- RecurringSchedule

time_t RecurringSchedule::occurrenceStart(int k) const {
    // A count of 0 sets no limit, and without a positive interval only occurrence 0 exists.
    if (k < 0 || (count > 0 && k >= count) || (interval <= 0 && k > 0)) return 0;
    // Widened before multiplying: occurrence 30000 of a daily schedule lies 2,592,000,000 seconds
    // after the start, more than a 32-bit int holds.
    return (time_t)start + (time_t)k * interval;
}

// With start 1000 and interval 100, both 1000 and 1099 give 1100, and 1100 gives 1200, as the
// result is strictly later than t. With a count of 2, 1100 already gives 0.
time_t RecurringSchedule::nextOccurrence(time_t t) const {
    if (t < start) return start;
    if (interval <= 0) return 0;
    // The division rounds down to the occurrence at or before t, and the + 1 moves to the next.
    // Since t is not before start here, the quotient is never negative.
    long long k = ((long long)t - start) / interval + 1;
    if (count > 0 && k >= count) return 0;
    // Tested while k is still 64 bits wide; after the cast below an index too large would have
    // wrapped.
    if (k > 0x7fffffff) return 0;
    return occurrenceStart((int)k);
}

// The inverse of occurrenceStart. With start 1000 and interval 100, 1200 gives 2 and 1250 gives
// -1; with a count of 2, 1200 gives -1 as well, because only indexes 0 and 1 exist.
int RecurringSchedule::indexAt(time_t t) const {
    if (t < start) return -1;
    // Handled apart because the remainder below would divide by zero.
    if (interval <= 0) return t == start ? 0 : -1;
    long long d = (long long)t - start;
    if (d % interval != 0) return -1;
    long long k = d / interval;
    if ((count > 0 && k >= count) || k > 0x7fffffff) return -1;
    return (int)k;
}

const FieldTable<RecurringSchedule>& RecurringSchedule::fields() {
    static const FieldTable<RecurringSchedule> table{
        {BV_SCHED_START, &RecurringSchedule::start},
        {BV_SCHED_INTERVAL, &RecurringSchedule::interval},
        {BV_SCHED_COUNT, &RecurringSchedule::count},
    };
    return table;
}

// ---------------------------------------------------------------- Reservation

Reservation::Reservation() : _lock(1, 0, "Reservation") { brev::registerReservationTypes(); }

// Passing null gives back the reference on the first occurrence, which would otherwise keep that
// reservation alive for good.
Reservation::~Reservation() { setFirstOccurrence(nullptr); }

void Reservation::setFirstOccurrence(Reservation* r) {
    static const char* label = "void Reservation::setFirstOccurrence(Reservation*)";
    // The new reference comes before the old one is dropped, so passing the reservation already
    // held cannot destroy it in between. Both calls use one label, so each release matches its
    // hold.
    if (r) r->get_ref(label);
    if (_first) _first->rel_ref(label);
    _first = r;
}

// Only the assignment needs the lock. The last log line comes before the release, so the value it
// shows is that of the lock still held.
void Reservation::setActualReservationEndTime(time_t t) {
    static const char* fn = "void Reservation::setActualReservationEndTime(time_t)";
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn, id.c_str(),
             _lock.value());
    _lock.p();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", fn, _lock.value());
    actualEndTime = (long long)t;
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id.c_str(), _lock.value());
    _lock.v();
}

bool Reservation::isCanceled(int k) const {
    for (int c : canceled)
        if (c == k) return true;
    return false;
}

// Puts a blank before every number but the first: 3 and 5 give "3 5", and an empty list gives an
// empty string.
static string joinInts(const std::vector<int>& v) {
    string s;
    for (size_t i = 0; i < v.size(); i++) s += string::format(i ? " %d" : "%d", v[i]);
    return s;
}

// Replaces what s held and returns the same s, with no newline at the end. It takes no lock
// itself. The first occurrence appears by identifier and number only, not by a nested call.
string& Reservation::to_string(string& s) {
    s = string::format("Reservation %s: number %d, owner %s, update count %d, %s, occurrence %d\n", id.c_str(),
                       number, owner.c_str(), updateCount, kind == 1 ? "recurring" : "one-time", occurrence);
    s += string::format("  start %d, duration %d, end %d, actual end %lld, nodes %d\n", startTime, duration,
                        endTime, actualEndTime, nodes);
    if (kind == 1)
        s += string::format("  schedule: start %d, every %d seconds, %d occurrences\n", schedule.start,
                            schedule.interval, schedule.count);
    string m;
    for (size_t i = 0; i < machines.size(); i++) {
        if (i) m += " ";
        m += machines[i];
    }
    s += string::format("  machines: %s\n  canceled: %s\n  being removed: %s", m.c_str(), joinInts(canceled).c_str(),
                        joinInts(removing).c_str());
    if (_first) s += string::format("\n  first occurrence: %s.%d", _first->id.c_str(), _first->occurrence);
    return s;
}

const FieldTable<Reservation>& Reservation::fields() {
    using F = Field<Reservation>;
    // The schedule entry hands out the address of the member itself, so the schedule stays part of
    // the reservation and is not an object to be freed. The first occurrence's getter likewise
    // returns the held pointer without adding a reference.
    static const FieldTable<Reservation> table{
        {BV_RES_ID, &Reservation::id},
        {BV_RES_NUMBER, &Reservation::number},
        {BV_RES_OWNER, &Reservation::owner},
        {BV_RES_UPDATE_COUNT, &Reservation::updateCount},
        {BV_RES_KIND, &Reservation::kind},
        {BV_RES_START_TIME, &Reservation::startTime},
        {BV_RES_DURATION, &Reservation::duration},
        {BV_RES_END_TIME, &Reservation::endTime},
        {BV_RES_ACTUAL_END_TIME, &Reservation::actualEndTime},
        {BV_RES_OCCURRENCE, &Reservation::occurrence},
        {BV_RES_NODES, &Reservation::nodes},
        {BV_RES_MACHINES, &Reservation::machines},
        F::object(BV_RES_SCHEDULE, [](Reservation& r, BV_Specification) -> Context* { return &r.schedule; }),
        {BV_RES_CANCELED, &Reservation::canceled},
        {BV_RES_REMOVING, &Reservation::removing},
        // The first occurrence is a reservation of its own, held with a reference.
        F::custom(BV_RES_FIRST_OCCURRENCE,
                  {.get = [](Reservation& r, BV_Specification) -> Element* { return r._first; },
                   .set = [](Reservation& r, BV_Specification, Element* e) {
                       // The type tag is tested before the static_cast, as an element of another
                       // type may arrive under this id. The reservation itself is refused because
                       // a reference to itself would keep its count from ever reaching zero.
                       if (e && e->sub_type() == BV_TYPE_RESERVATION && e != &r) {
                           r.setFirstOccurrence(static_cast<Reservation*>(e));
                           return 1;
                       }
                       // The setter owns what it is given, so a refused element is disposed of
                       // here and 0 reports the refusal; the first occurrence held so far stays.
                       disposeElement(e);
                       return 0;
                   }}),
    };
    return table;
}

// ---------------------------------------------------------------- BvMakeReservationParms

string BvMakeReservationParms::reservationId() const {
    // Host "h1" and number 12 give "h1.12.r". Both must be filled in before the call: number
    // starts at -1, which would end up in the identifier.
    return string::format("%s.%d.r", scheddHost.c_str(), number);
}

// The name lists are joined before the log call, whatever it does with them. The three schedule
// numbers are start, interval and count.
void BvMakeReservationParms::printData() const {
    string u, g;
    for (const string& x : users) u += string::format("%s%s", u.empty() ? "" : " ", x.c_str());
    for (const string& x : groups) g += string::format("%s%s", g.empty() ? "" : " ", x.c_str());
    dprintfx(D_RESERVATION,
             "RES: Reservation request: number %d, schedd host %s, user %s, administrator %d, kind %d, step %s, "
             "bind %d, start %d, duration %d, nodes %d, users (%s), groups (%s), schedule %d/%d/%d\n",
             number, scheddHost.c_str(), userName.c_str(), isAdministrator, kind, stepId.c_str(), bind, startTime,
             duration, nodes, u.c_str(), g.c_str(), schedule.start, schedule.interval, schedule.count);
}

const FieldTable<BvMakeReservationParms>& BvMakeReservationParms::fields() {
    using P = BvMakeReservationParms;
    using F = Field<P>;
    static const FieldTable<P> table{
        {BV_MKRES_NUMBER, &P::number},
        {BV_MKRES_SCHEDD_HOST, &P::scheddHost},
        {BV_MKRES_USER, &P::userName},
        {BV_MKRES_ADMINISTRATOR, &P::isAdministrator},
        {BV_MKRES_KIND, &P::kind},
        {BV_MKRES_STEP_ID, &P::stepId},
        {BV_MKRES_BIND, &P::bind},
        {BV_MKRES_START_TIME, &P::startTime},
        {BV_MKRES_DURATION, &P::duration},
        {BV_MKRES_NODES, &P::nodes},
        {BV_MKRES_USERS, &P::users},
        {BV_MKRES_GROUPS, &P::groups},
        F::object(BV_MKRES_SCHEDULE, [](P& p, BV_Specification) -> Context* { return &p.schedule; }),
    };
    return table;
}

// ---------------------------------------------------------------- registration

namespace {
Context* allocReservation() { return new Reservation(); }
Context* allocSchedule() { return new RecurringSchedule(); }
Context* allocParms() { return new BvMakeReservationParms(); }

// Must not construct a Reservation: its constructor calls registerReservationTypes, which would
// enter the same call_once again from inside and never finish.
void registerAll() {
    register_type_name(BV_TYPE_RESERVATION, "Reservation");
    ContextFactory::add_context_allocator(BV_TYPE_RESERVATION, &allocReservation);
    register_type_name(BV_TYPE_RECURRING_SCHEDULE, "RecurringSchedule");
    ContextFactory::add_context_allocator(BV_TYPE_RECURRING_SCHEDULE, &allocSchedule);
    register_type_name(BV_TYPE_MAKE_RESERVATION_PARMS, "BvMakeReservationParms");
    ContextFactory::add_context_allocator(BV_TYPE_MAKE_RESERVATION_PARMS, &allocParms);
}
}  // namespace

namespace brev {
void registerReservationTypes() {
    // A once_flag needs no run-time initialization, so this works even when called while other
    // static objects are being set up. Threads that arrive together wait until the registration is
    // complete.
    static std::once_flag once;
    std::call_once(once, registerAll);
}
}  // namespace brev

// Registered at start-up, so that a program can decode reservations before it makes one.
[[maybe_unused]] static const bool kReservationsRegistered = (brev::registerReservationTypes(), true);
