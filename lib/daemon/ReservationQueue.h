#pragma once
// The scheduler daemon's reservation queue: a copy of every reservation the central manager
// holds for the daemon, one record per reservation ("R:" and the identifier; the data is the
// reservation as it travels, one XDR record), and the counter that hands out reservation
// numbers (the job queue's job-number counter).
#include <functional>

#include "daemon/JobQueue.h"

class Reservation;

class ReservationQueue : public JobQueue {
public:
    ReservationQueue(const char* path, int flags, int mode) : JobQueue(path, flags, mode, RESERVATION_QUEUE) {}

    // Writes the reservation's record (a new one, or over the stored one); `sync` 0 leaves
    // the wait for the disk to a later write or syncWrites(). 0 when done, negative otherwise.
    int store(Reservation& r, int sync = 1);
    int update(Reservation& r, int sync = 1) { return store(r, sync); }
    // Removes the record of that identifier; 0 when done.
    int eliminate(const string& id, int sync = 1);
    // Calls fn with every stored reservation, decoded, in key order; fn takes the object over
    // (it has no reference yet). Records that cannot be decoded are logged and skipped.
    // Returns the number of reservations passed.
    int scan(const std::function<int(Reservation*)>& fn);
    // Raises the number counter so that `number` is never handed out again; a counter
    // already past it stays. The caller serialises it with getCluster; `sync` as for store.
    void raiseCluster(int number, int sync = 1);

    // The record of a reservation and back (one XDR record holding the element).
    static int encodeRecord(Reservation& r, std::string& out);
    static Reservation* decodeRecord(const std::string& data);
};
