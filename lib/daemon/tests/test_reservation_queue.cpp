// The reservation queue: a record per reservation that survives reopening, and a number
// counter that an exchange can only raise.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "daemon/ReservationQueue.h"
#include "model/Reservation.h"
#include "tests/support/TempDir.h"

namespace {
// The caller gets the record with one reference, named "test", and must release it under that
// name.
Reservation* reservation(const char* id, int number) {
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->id = id;
    r->number = number;
    return r;
}

// Lists each record as id/updateCount, such as "h.2.r/4". The text is copied before the callback
// disposes of the record, and returning 0 lets the scan go on to the next.
std::vector<std::string> ids(ReservationQueue& q) {
    std::vector<std::string> out;
    q.scan([&](Reservation* r) {
        out.push_back(r->id.str() + "/" + std::to_string(r->updateCount));
        disposeElement(r);
        return 0;
    });
    return out;
}
}  // namespace

TEST(ReservationQueue, StoresUpdatesEliminatesAndKeepsItAcrossReopening) {
    brevtest::TempDir dir;
    std::string path = dir.path() + "/reservation_queue";
    {
        // The inner block destroys this queue before the same path is opened again, so the later
        // checks rely on what was kept in the file.
        ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        EXPECT_EQ(q.getCluster(), 1);
        EXPECT_EQ(q.getCluster(), 2);
        Reservation* a = reservation("h.1.r", 1);
        Reservation* b = reservation("h.2.r", 2);
        EXPECT_EQ(q.store(*a), 0);
        EXPECT_EQ(q.store(*b, 0), 0);
        // Stored with a count of 0, then changed in memory; the 4 reaches the queue only through
        // update.
        b->updateCount = 4;
        EXPECT_EQ(q.update(*b, 0), 0);
        EXPECT_EQ(q.syncWrites(), 0);
        EXPECT_EQ(ids(q), (std::vector<std::string>{"h.1.r/0", "h.2.r/4"}));
        EXPECT_EQ(q.eliminate("h.1.r"), 0);
        // A lower number leaves the counter; a higher one raises it past itself.
        q.raiseCluster(1);
        // Two numbers are already taken, so the next would be 3. Raising to 40 makes it 41, and
        // the later 9 does not bring it down, hence 41 after reopening.
        q.raiseCluster(40);
        q.raiseCluster(9);
        a->rel_ref("test");
        b->rel_ref("test");
    }
    ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    EXPECT_EQ(ids(q), (std::vector<std::string>{"h.2.r/4"}));
    EXPECT_EQ(q.getCluster(), 41);
}

TEST(ReservationQueue, ARecordThatIsNoReservationIsSkipped) {
    brevtest::TempDir dir;
    std::string path = dir.path() + "/reservation_queue";
    ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
    // The text is accepted as it stands; it is the scan that leaves it out, while still returning
    // the valid reservation.
    EXPECT_EQ(q.storeRecord("R:junk", "not a record"), 0);
    Reservation* a = reservation("h.1.r", 1);
    EXPECT_EQ(q.store(*a), 0);
    a->rel_ref("test");
    EXPECT_EQ(ids(q), (std::vector<std::string>{"h.1.r/0"}));
}
