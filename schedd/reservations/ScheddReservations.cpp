// The reservation tree and the reservation queue that keeps it.
#include "schedd/reservations/ScheddReservations.h"

#include <fcntl.h>

#include "core/BvError.h"
#include "core/Log.h"
#include "daemon/ReservationQueue.h"
#include "model/Reservation.h"
#include "thread/Semaphore.h"

namespace {
const char* const kTreeName = "globalScheddReservationTreePath";
}  // namespace

ScheddReservations::ScheddReservations() : _lock(1, 0, "globalScheddReservationTreeLock") {}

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
    if (!_queue) return;
    _queue->scan([this](Reservation* r) { return fromSpool(r); });
    dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %d, File size = %d\n", fn,
             _queue->dataSize(), _queue->fileSize());
    dprintfx(D_ALWAYS, "RES: %s: %d reservations recovered from the reservation queue.\n", fn, (int)_tree.size());
}

int ScheddReservations::createRid() {
    WriteLock g(_lock, "int SqDaemon::createRid()");
    return _queue ? _queue->getCluster() : -1;
}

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

