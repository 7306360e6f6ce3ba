#pragma once
// The bodies of the reservation transactions between a scheduler daemon, the central manager
// and the reservation command (123 to 126, 131). Each encode or decode moves the fields of one
// record in the stream's direction; the callers switch the direction and close the records.
// A reservation request (123) and a reservation (124, 131) travel as elements
// (model/Reservation.h).
#include <vector>

#include "core/String.h"

class BvStream;

namespace brev::wire {

// The one int that answers 123 (its first record), 124, 125 and 126.
struct ReservationAnswer {
    int code = 0;
    int encode(BvStream& s) const;
    int decode(BvStream& s);
};

// The second record of the answer to 123: the reservation number and the scheduler host.
struct ReservationNumber {
    int number = -1;
    string host;
    int encode(BvStream& s) const;
    int decode(BvStream& s);
};

// RemoveReservation (125): the identifier, the actual end time, the type (0 one-time,
// 1 recurring) and the occurrences to cancel.
struct RemoveReservationRequest {
    string id;
    int actualEndTime = 0;
    int type = 0;
    std::vector<int> occurrences;
    int encode(BvStream& s) const;
    // 1 when read; otherwise 0 with `failed` the field that could not be read (1 to 4).
    int decode(BvStream& s, int& failed);
    int decode(BvStream& s) {
        int failed = 0;
        return decode(s, failed);
    }
};

// JobBind (126): the step, the reservation it is bound to and how.
struct JobBindRequest {
    string stepId;
    string reservationId;
    int method = 0;
    int encode(BvStream& s) const;
    int decode(BvStream& s, int& failed);
    int decode(BvStream& s) {
        int failed = 0;
        return decode(s, failed);
    }
};

}  // namespace brev::wire
