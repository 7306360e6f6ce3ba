/*
 * Keeps reservations as XDR records in the job queue's keyed store and turns them back into
 * objects. Storing encodes under the reservation's read lock, and scanning decodes each record and
 * passes the object on. Reservation records and the number counter share the store under separate
 * keys.
 */
#include "daemon/ReservationQueue.h"

#include <cerrno>
#include <cstdlib>

#include "core/Log.h"
#include "model/Reservation.h"
#include "wire/BvStream.h"

namespace {
// The prefix is what scan selects by, and it keeps these records apart from the counter under "C".
std::string keyOf(const string& id) { return "R:" + id.str(); }
}  // namespace

int ReservationQueue::encodeRecord(Reservation& r, std::string& out) {
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.setRouteWord(BvStream::JobQueueRouteWord);
    Element* e = &r;
    ReadLock held(r.reservationLock(), "ReservationQueue::encodeRecord");
    if (!s.route(e) || !s.endofrecord(TRUE)) return -1;
    // Copied with its length, because XDR data can contain zero bytes.
    out.assign(s.memoryBytes().data(), s.memoryBytes().size());
    return 0;
}

Reservation* ReservationQueue::decodeRecord(const std::string& data) {
    datum d{const_cast<char*>(data.data()), (int)data.size()};
    BvStream s(&d, XDR_DECODE);
    s.setRouteWord(BvStream::JobQueueRouteWord);
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return nullptr;
    // An element of another type is disposed of here, as the cast below would be wrong for it.
    if (e->sub_type() != BV_TYPE_RESERVATION) {
        disposeElement(e);
        return nullptr;
    }
    return static_cast<Reservation*>(e);
}

int ReservationQueue::store(Reservation& r, int sync) {
    std::string body;
    if (encodeRecord(r, body) != 0) {
        dprintfx(D_ALWAYS, "%s: cannot encode reservation %s for %s\n", "ReservationQueue::store", r.id.c_str(),
                 name().c_str());
        errno = EINVAL;
        return -1;
    }
    return storeRecord(keyOf(r.id), body, sync);
}

int ReservationQueue::eliminate(const string& id, int sync) { return removeRecord(keyOf(id), sync); }

int ReservationQueue::scan(const std::function<int(Reservation*)>& fn) {
    int n = 0;
    for (auto& [key, data] : scan_all("R:")) {
        Reservation* r = decodeRecord(data);
        if (!r) {
            dprintfx(D_ALWAYS, "%s: record %s of %s cannot be decoded; skipped.\n", "ReservationQueue::scan",
                     key.c_str(), name().c_str());
            continue;
        }
        fn(r);
        n++;
    }
    return n;
}

void ReservationQueue::raiseCluster(int number, int sync) {
    // The largest int is refused because number + 1 would overflow.
    if (number < 1 || number == 0x7fffffff) return;
    std::string v;
    int next = 1;
    if (fetchRecord("C", v) == 0) next = std::atoi(v.c_str());
    // For number 7, a counter of 5 becomes 8, while one of 8 stays. A missing counter counts as 1.
    if (next > number) return;
    storeRecord("C", std::to_string(number + 1), sync);
}
