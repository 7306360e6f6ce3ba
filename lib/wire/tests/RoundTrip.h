#pragma once
// Round trips of message bodies for the tables of the wire tests: a body encoded and decoded
// again, and bytes written by hand (a malformed body) offered to a decoder.
#include <functional>

#include "tests/support/WireRoundTrip.h"
#include "wire/BvStream.h"

namespace wiretest {

// Encodes `in` into one record and decodes it into `out`; true when both succeeded.
template <class T>
bool roundTrip(const T& in, T& out) {
    return brevtest::roundTripBody(in, out);
}

// Offers the bytes `write` puts in one record to T's decoder; true when it accepted them.
template <class T>
bool decodes(const std::function<bool(BvStream&)>& write) {
    datum d{};
    BvStream enc(&d, XDR_ENCODE);
    if (!write(enc) || !enc.endofrecord(TRUE)) return false;
    BvStream dec(&d, XDR_DECODE);
    T out;
    return out.decode(dec) != 0;
}

}  // namespace wiretest
