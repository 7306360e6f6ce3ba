#pragma once
// The daemon's reservations: the reservation tree, keyed by identifier with one reference on
// each, under its own lock, and the reservation queue of the spool that keeps them; a user's
// reservation requests, the full exchange with the central manager, job bindings and the jobs
// of recurring reservations that run again. Owned by the daemon; the reservation
// transactions reach it through the daemon, and it asks the daemon through its actions.
#include <map>
#include <string>
#include <vector>

#include "core/String.h"
#include "thread/Semaphore.h"

class BvError;
class BvStream;
class Event;
class Job;
class OutboundTransAction;
class Reservation;
class ReservationQueue;
class ScheddJob;
class ScheddStep;
class Step;

// What the reservations ask of the daemon.
class ReservationActions {
public:
    virtual ~ReservationActions() = default;
    // The record of a step id, with a reference of the caller's; null when unknown.
    virtual ScheddStep* findStep(const string& id, const char* label) = 0;
    virtual int storeStep(ScheddStep* s, const char* label) = 0;
    virtual void requeueStep(ScheddStep* s, int newState) = 0;
    // A request to the central manager, and a job update to it (held while none is known).
    virtual int queueToCm(OutboundTransAction* tx) = 0;
    virtual int queueJobUpdate(OutboundTransAction* tx) = 0;
    virtual string localName() = 0;
};

class ScheddReservations {
public:
    explicit ScheddReservations(ReservationActions& actions);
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

    // MakeReservation: 0 when the request could not be read (nothing was answered).
    int makeReservationCommand(BvStream& s);
    // Gives every step of the job of `stepId` the reservation identifier, when the job's first
    // step marks a recurring job and the request may act for the job's owner.
    void bindJobToReservation(const string& stepId, const string& rid);
    // The full exchange with the central manager: ours sent, theirs stored.
    int syncReservations(BvStream& s);
    // Whether a job whose steps have all ended runs again at the next occurrence of the
    // recurring reservation its first step is bound to; when it does, its steps are Idle and
    // stored again and the central manager is told (the caller holds the job's lock).
    bool runAgainForReservation(ScheddJob* j);
    // Closes a whole job for the central manager: the integer element 9 and the end of record.
    static int sendEndingInteger(BvStream& s);

    // Every step of a job, in order.
    static std::vector<Step*> stepsOf(Job* job);
    // Posts a code unless one was posted already.
    static void postOnce(Event& e, int code);

    // The tree and its lock ("globalScheddReservationTreeLock"): the tree is read and changed
    // only under it.
    Semaphore& lock() { return _lock; }
    std::map<std::string, Reservation*>& tree() { return _tree; }

private:
    ReservationActions& _a;
    Semaphore _lock;
    std::map<std::string, Reservation*> _tree;
    ReservationQueue* _queue = nullptr;
    string _queuePath;
};
