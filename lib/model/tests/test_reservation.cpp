// Reservations in the model: occurrence identifiers, recurring schedules, and a reservation
// and a reservation request as they travel.
#include <gtest/gtest.h>

#include "model/Reservation.h"
#include "wire/BvStream.h"

namespace {

// The element encoded in one record and decoded as a new object made by its tag, with one
// reference for the caller; null when it did not come back.
template <class T>
T* travelled(Element* e) {
    // The encoder starts from an empty datum and its bytes are copied out into a vector. The
    // decoding datum only points into that vector, which is therefore declared before the stream
    // that reads it and outlives it.
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    EXPECT_TRUE(out.route(e));
    EXPECT_TRUE(out.endofrecord(TRUE));
    std::vector<char> bytes = out.memoryBytes();
    datum in{bytes.data(), (int)bytes.size()};
    BvStream s(&in, XDR_DECODE);
    Element* got = nullptr;
    // A failed decode and a decode that yields no object both come back as null, so callers check
    // the result with ASSERT_TRUE before using it.
    if (!Element::route_decode(s, got) || !got) return nullptr;
    T* t = dynamic_cast<T*>(got);
    if (!t) {
        // An object of another type than T is disposed of here, as the caller never gets a pointer
        // through which to release it.
        disposeElement(got);
        return nullptr;
    }
    // The caller must give this reference back with rel_ref("test").
    t->get_ref("test");
    return t;
}

}  // namespace

TEST(Reservation, OccurrenceSuffixIsCutAfterTheLastR) {
    // Only digits after the final ".r." count as an occurrence: "server.3.r.17" splits into
    // "server.3.r" and 17. With nothing, a letter or a minus sign there, the identifier comes back
    // whole with occurrence 0.
    struct Case {
        const char* id;
        const char* base;
        int occurrence;
    } cases[] = {
        {"host.12.r", "host.12.r", 0},          {"host.12.r.4", "host.12.r", 4},
        {"server.3.r.17", "server.3.r", 17},    {"host.12.r.", "host.12.r.", 0},
        {"host.12.r.x4", "host.12.r.x4", 0},    {"host.12.r.-4", "host.12.r.-4", 0},
        {"plain", "plain", 0},                  {"", "", 0},
    };
    for (const Case& c : cases) {
        // No case expects -7, so the check also shows that k is written when there is no suffix to
        // cut.
        int k = -7;
        string base = cut_occurrence_id(c.id, k);
        EXPECT_STREQ(base.c_str(), c.base) << c.id;
        EXPECT_EQ(k, c.occurrence) << c.id;
    }
}

TEST(Reservation, RecurringScheduleGivesNextOccurrenceIndexAndStart) {
    RecurringSchedule s;
    s.start = 1000;
    s.interval = 100;
    s.count = 5;  // 1000, 1100, ..., 1400
    // The next start is strictly later than t, so 1000 gives 1100, and 0 means none is left, as at
    // 1400. The index needs an exact start: 1300 is 1000 + 3 * 100, index 3, while 1050 gives -1.
    struct Case {
        time_t t;
        time_t next;
        int index;
    } cases[] = {
        {0, 1000, -1}, {999, 1000, -1}, {1000, 1100, 0}, {1050, 1100, -1},
        {1300, 1400, 3}, {1400, 0, 4},  {1500, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.nextOccurrence(c.t), c.next) << c.t;
        EXPECT_EQ(s.indexAt(c.t), c.index) << c.t;
    }
    EXPECT_EQ(s.occurrenceStart(0), 1000);
    EXPECT_EQ(s.occurrenceStart(4), 1400);
    // With a count of 5 the valid indexes are 0 to 4; an index outside them gives 0 instead of a
    // time.
    EXPECT_EQ(s.occurrenceStart(5), 0);
    EXPECT_EQ(s.occurrenceStart(-1), 0);
    // Without a count the schedule goes on.
    s.count = 0;
    // 100000 is itself a start (index 990), so the next one is 100100, which is 1000 + 991 * 100.
    EXPECT_EQ(s.nextOccurrence(100000), 100100);
    EXPECT_EQ(s.indexAt(100100), 991);
    // A single occurrence.
    RecurringSchedule once;
    // Interval and count keep their defaults, which leaves the start as the one occurrence.
    once.start = 50;
    EXPECT_EQ(once.nextOccurrence(10), 50);
    EXPECT_EQ(once.nextOccurrence(50), 0);
    EXPECT_EQ(once.indexAt(50), 0);
}

TEST(Reservation, TravelsWithItsListsScheduleAndFirstOccurrence) {
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->id = "host.12.r";
    r->number = 12;
    r->owner = "alice";
    r->updateCount = 3;
    r->kind = 1;
    r->startTime = 1000;
    r->duration = 60;
    r->endTime = 9000;
    // This value does not fit in 32 bits, so a narrowed field would show up after the trip.
    r->actualEndTime = 5000000000LL;
    r->machines = {"m1", "m2"};
    r->schedule.start = 1000;
    r->schedule.interval = 3600;
    r->schedule.count = 2;
    r->canceled = {3, 5};
    r->removing = {-1};
    Reservation* f = new Reservation();
    f->id = "host.12.r.1";
    f->occurrence = 1;
    r->setFirstOccurrence(f);
    // The new object had no reference of its own; the one counted here was taken by
    // setFirstOccurrence.
    EXPECT_EQ(f->display_ref(), 1);

    Reservation* got = travelled<Reservation>(r);
    ASSERT_TRUE(got);
    EXPECT_STREQ(got->id.c_str(), "host.12.r");
    EXPECT_EQ(got->number, 12);
    EXPECT_STREQ(got->owner.c_str(), "alice");
    EXPECT_EQ(got->updateCount, 3);
    EXPECT_EQ(got->kind, 1);
    EXPECT_EQ(got->endTime, 9000);
    EXPECT_EQ(got->actualEndTime, 5000000000LL);
    // The occurrence was not set on r, so this is the default, distinct from the 1 that its first
    // occurrence carries.
    EXPECT_EQ(got->occurrence, -1);
    EXPECT_EQ(got->machines.size(), 2u);
    EXPECT_EQ(got->schedule.interval, 3600);
    EXPECT_EQ(got->canceled, (std::vector<int>{3, 5}));
    EXPECT_EQ(got->removing, (std::vector<int>{-1}));
    ASSERT_TRUE(got->firstOccurrence());
    EXPECT_STREQ(got->firstOccurrence()->id.c_str(), "host.12.r.1");
    EXPECT_EQ(got->firstOccurrence()->occurrence, 1);
    string text;
    EXPECT_NE(std::string(got->to_string(text).c_str()).find("canceled: 3 5"), std::string::npos);
    got->rel_ref("test");

    // Setting the first occurrence to none drops the reference held so far.
    f->get_ref("test");
    r->setFirstOccurrence(nullptr);
    EXPECT_EQ(f->display_ref(), 1);
    EXPECT_EQ(r->firstOccurrence(), nullptr);
    f->rel_ref("test");
    r->setActualReservationEndTime(77);
    EXPECT_EQ(r->actualEndTime, 77);
    r->rel_ref("test");
}

TEST(Reservation, RequestTravelsWithWhatTheDaemonAndTheRequesterFill) {
    BvMakeReservationParms& p = *new BvMakeReservationParms();
    p.get_ref("test");
    p.number = 7;
    p.scheddHost = "host";
    p.userName = "alice";
    p.isAdministrator = 1;
    // The check after the trip uses the literal 9, so renumbering this constant, which would
    // change what peers read, fails the test.
    p.kind = BvMakeReservationParms::KIND_FROM_STEP;
    p.stepId = "host.3.0";
    p.bind = 1;
    p.duration = 600;
    p.users = {"alice", "bob"};
    p.schedule.interval = 60;
    // The identifier is put together from the host and the number: "host" and 7 give "host.7.r".
    EXPECT_STREQ(p.reservationId().c_str(), "host.7.r");
    BvMakeReservationParms* got = travelled<BvMakeReservationParms>(&p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->number, 7);
    EXPECT_STREQ(got->userName.c_str(), "alice");
    EXPECT_EQ(got->isAdministrator, 1);
    EXPECT_EQ(got->kind, 9);
    EXPECT_STREQ(got->stepId.c_str(), "host.3.0");
    EXPECT_EQ(got->bind, 1);
    EXPECT_EQ(got->users.size(), 2u);
    EXPECT_EQ(got->schedule.interval, 60);
    got->rel_ref("test");
    p.rel_ref("test");
}
