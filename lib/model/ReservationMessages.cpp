/*
 * Moves the bodies of the reservation transactions through a stream one field after another,
 * stopping at the first field that fails. The encoders are const, so they route local copies,
 * while the decoders route straight into the members; a decode that fails midway therefore leaves
 * the earlier fields already changed.
 */
#include "model/ReservationMessages.h"

#include "containers/Vector.h"
#include "wire/BvStream.h"

namespace brev::wire {

int ReservationAnswer::encode(BvStream& s) const {
    int v = code;
    return s.route(v);
}
int ReservationAnswer::decode(BvStream& s) { return s.route(code); }

int ReservationNumber::encode(BvStream& s) const {
    int n = number;
    string h = host;
    return s.route(n) && s.route(h);
}
int ReservationNumber::decode(BvStream& s) { return s.route(number) && s.route(host); }

int RemoveReservationRequest::encode(BvStream& s) const {
    string i = id;
    int t = actualEndTime, ty = type;
    Vector<int> v;
    for (size_t k = 0; k < occurrences.size(); k++) v[(int)k] = occurrences[k];
    return s.route(i) && s.route(t) && s.route(ty) && s.route(v);
}

int RemoveReservationRequest::decode(BvStream& s, int& failed) {
    failed = 1;
    if (!s.route(id)) return 0;
    failed = 2;
    if (!s.route(actualEndTime)) return 0;
    failed = 3;
    if (!s.route(type)) return 0;
    failed = 4;
    // The occurrences are read into a temporary and replace the old ones only after the whole list
    // has arrived, so a failure with 4 leaves `occurrences` as it was.
    Vector<int> v;
    if (!s.route(v)) return 0;
    occurrences.clear();
    for (int k = 0; k < v.count(); k++) occurrences.push_back(v[k]);
    failed = 0;
    return 1;
}

int JobBindRequest::encode(BvStream& s) const {
    string a = stepId, b = reservationId;
    int m = method;
    return s.route(a) && s.route(b) && s.route(m);
}

int JobBindRequest::decode(BvStream& s, int& failed) {
    failed = 1;
    if (!s.route(stepId)) return 0;
    failed = 2;
    if (!s.route(reservationId)) return 0;
    failed = 3;
    if (!s.route(method)) return 0;
    failed = 0;
    return 1;
}

}  // namespace brev::wire
