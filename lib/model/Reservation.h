#pragma once
// Reservations: a set of resources held for a time, once or on a recurring schedule. The
// central manager decides them; a scheduler daemon takes a user's request to make one
// (BvMakeReservationParms), forwards it, and keeps a copy of every reservation (Reservation)
// to which job steps are bound.
//
// A reservation's identifier is "<host>.<number>.r": the scheduler daemon that took the
// request and the number it allocated. One occurrence of a recurring reservation is named by
// the identifier followed by a dot and the occurrence's number ("<host>.<number>.r.<k>").
#include <ctime>
#include <vector>

#include "core/String.h"
#include "model/FieldTable.h"
#include "thread/Semaphore.h"
#include "wire/Context.h"

// Type tags.
enum : int {
    BV_TYPE_RESERVATION = 100,
    BV_TYPE_RECURRING_SCHEDULE = 101,
    BV_TYPE_MAKE_RESERVATION_PARMS = 102,
};

// Specification ids.
enum : int {
    BV_RES_ID = 100001,              // string
    BV_RES_NUMBER = 100002,          // int: the number the scheduler daemon allocated
    BV_RES_OWNER = 100003,           // string
    BV_RES_UPDATE_COUNT = 100004,    // int: changes the central manager made
    BV_RES_KIND = 100005,            // int: 0 one-time, 1 recurring
    BV_RES_START_TIME = 100006,      // int: seconds since the epoch
    BV_RES_DURATION = 100007,        // int: seconds
    BV_RES_END_TIME = 100008,        // int: end of a recurring reservation, -1 none
    BV_RES_ACTUAL_END_TIME = 100009, // 64-bit int: when it ended (0 while it has not)
    BV_RES_OCCURRENCE = 100010,      // int: -1 the reservation itself, else one occurrence
    BV_RES_SCHEDULE = 100011,        // RecurringSchedule
    BV_RES_CANCELED = 100012,        // array of int: canceled occurrences
    BV_RES_REMOVING = 100013,        // array of int: occurrences being removed (-1: all)
    BV_RES_FIRST_OCCURRENCE = 100014,// Reservation, absent when none
    BV_RES_NODES = 100015,           // int: machines held
    BV_RES_MACHINES = 100016,        // array of string: the machines held

    BV_SCHED_START = 101001,         // int: start of occurrence 0
    BV_SCHED_INTERVAL = 101002,      // int: seconds between occurrences (0: one)
    BV_SCHED_COUNT = 101003,         // int: occurrences (0: no limit)

    BV_MKRES_NUMBER = 102001,        // int
    BV_MKRES_SCHEDD_HOST = 102002,   // string
    BV_MKRES_USER = 102003,          // string
    BV_MKRES_ADMINISTRATOR = 102004, // int
    BV_MKRES_KIND = 102005,          // int: 9 made from a job step
    BV_MKRES_STEP_ID = 102006,       // string
    BV_MKRES_BIND = 102007,          // int: bind the job to the new reservation
    BV_MKRES_START_TIME = 102008,    // int
    BV_MKRES_DURATION = 102009,      // int
    BV_MKRES_NODES = 102010,         // int
    BV_MKRES_USERS = 102011,         // array of string
    BV_MKRES_GROUPS = 102012,        // array of string
    BV_MKRES_SCHEDULE = 102013,      // RecurringSchedule
};

// The identifier without its occurrence suffix; `occurrence` gets the suffix's number (0 when
// there is none). The suffix is what follows the last 'r' of the identifier after a dot.
string cut_occurrence_id(const string& id, int& occurrence);

// The text of a code answered to a reservation request.
const char* reservation_rc(int rc);

// The times of a recurring reservation: occurrence k (from 0) starts at start + k * interval.
class RecurringSchedule : public Context {
public:
    RecurringSchedule() = default;
    int sub_type() const override { return BV_TYPE_RECURRING_SCHEDULE; }
    const char* type_name() const override { return "RecurringSchedule"; }

    // The start of the first occurrence later than t; 0 when there is none.
    time_t nextOccurrence(time_t t) const;
    // The index of the occurrence that starts at t; -1 when none does.
    int indexAt(time_t t) const;
    // The start of occurrence k; 0 when there is no such occurrence.
    time_t occurrenceStart(int k) const;

    int start = 0;
    int interval = 0;
    int count = 0;

    static const brev::FieldTable<RecurringSchedule>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};

// A reservation as the central manager sends it. Reference-counted (get_ref/rel_ref with the
// holder's label); its own read/write lock guards what is changed after it is stored.
class Reservation : public Context {
public:
    Reservation();
    ~Reservation() override;
    int sub_type() const override { return BV_TYPE_RESERVATION; }
    const char* type_name() const override { return "Reservation"; }

    // The text form for the log.
    string& to_string(string& s) override;

    // Drops the reference on the first occurrence held so far and holds the given one (none
    // when null).
    void setFirstOccurrence(Reservation* r);
    Reservation* firstOccurrence() const { return _first; }
    // Sets the actual end time under the reservation's write lock.
    void setActualReservationEndTime(time_t t);
    void setReservationStartTime(int t) { startTime = t; }
    Semaphore& reservationLock() { return _lock; }
    bool isCanceled(int occurrence) const;

    string id;
    int number = 0;
    string owner;
    int updateCount = 0;
    int kind = 0;  // 0 one-time, 1 recurring
    int startTime = 0;
    int duration = 0;
    int endTime = -1;
    long long actualEndTime = 0;
    int occurrence = -1;
    int nodes = 0;
    std::vector<string> machines;
    RecurringSchedule schedule;
    std::vector<int> canceled;
    std::vector<int> removing;

    static const brev::FieldTable<Reservation>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    Reservation* _first = nullptr;
    Semaphore _lock;
};

// A user's request to make a reservation, as the scheduler daemon forwards it to the central
// manager. The daemon fills the number, its host and who asked (from the request's
// credential); the requester fills the rest.
class BvMakeReservationParms : public Context {
public:
    enum { KIND_FROM_STEP = 9 };
    BvMakeReservationParms() = default;
    int sub_type() const override { return BV_TYPE_MAKE_RESERVATION_PARMS; }
    const char* type_name() const override { return "BvMakeReservationParms"; }

    // Writes the request to the log.
    void printData() const;
    // "<host>.<number>.r".
    string reservationId() const;

    int number = -1;
    string scheddHost;
    string userName;
    int isAdministrator = 0;
    int kind = 0;
    string stepId;
    int bind = 0;
    int startTime = 0;
    int duration = 0;
    int nodes = 0;
    std::vector<string> users;
    std::vector<string> groups;
    RecurringSchedule schedule;

    static const brev::FieldTable<BvMakeReservationParms>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};

namespace brev {
// Registers the three classes' names and allocators (runs once; the classes call it when
// first constructed).
void registerReservationTypes();
}  // namespace brev
