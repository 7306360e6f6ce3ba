#pragma once
// The daemon's reservations: the reservation tree, keyed by identifier with one reference on
// each, under its own lock, and the reservation queue of the spool that keeps them. Owned by
// the daemon; the reservation transactions reach it through the daemon.
#include <map>
#include <string>

#include "core/String.h"
#include "thread/Semaphore.h"

class BvError;
class Reservation;
class ReservationQueue;

class ScheddReservations {
public:
    ScheddReservations();
    ScheddReservations(const ScheddReservations&) = delete;
    ScheddReservations& operator=(const ScheddReservations&) = delete;

    // The reservation queue ("reservation_queue" in `spool`); null when it cannot be made.
    BvError* openQueue(const string& spool);
    ReservationQueue* queue() const { return _queue; }
    const string& queuePath() const { return _queuePath; }
    // The reservations of the queue into the tree.
    void readQueue();
    // A recovered reservation into the tree (one already there is dropped).
    int fromSpool(Reservation* r);

    // A new reservation number, or -1 when there is no reservation queue.
    int createRid();
    // The tree's reservation of an identifier (an occurrence suffix is cut), with a reference
    // of the caller's; null when none.
    Reservation* find(const string& id, const char* label);
    int size();

    // The tree and its lock ("globalScheddReservationTreeLock"): the tree is read and changed
    // only under it.
    Semaphore& lock() { return _lock; }
    std::map<std::string, Reservation*>& tree() { return _tree; }

private:
    Semaphore _lock;
    std::map<std::string, Reservation*> _tree;
    ReservationQueue* _queue = nullptr;
    string _queuePath;
};
