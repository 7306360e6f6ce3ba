#pragma once
// The fields of a flat message body, listed once for both directions. A body names its
// fields in wire order in one member,
//     auto fields() { return std::tie(stepId, priority); }
// and its encode and decode are that list:
//     int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
//     int decode(BvStream& s) { return brev::wire::decodeFields(*this, s); }
// encodeFields writes every field (1 when all went out); decodeFields reads them in order
// into the body and answers how many were read whole, so that a handler can name the first
// field it could not read (the number of fields: all of them). A body whose values need a
// check does it after decodeFields.
#include <tuple>

#include "wire/BvStream.h"

namespace brev {
namespace wire {

// Routes each field of the tuple in turn, stopping at the first that fails; the number
// routed whole.
template <class Tuple>
int routeFieldList(BvStream& s, Tuple fields) {
    return std::apply(
        [&s](auto&... f) {
            int n = 0;
            (void)((s.route(f) ? (++n, true) : false) && ...);
            return n;
        },
        fields);
}

template <class Body>
constexpr int fieldCount() {
    return (int)std::tuple_size_v<decltype(std::declval<Body&>().fields())>;
}

// Encoding only reads the fields, though the stream's routines take them by reference.
template <class Body>
int encodeFields(const Body& b, BvStream& s) {
    return routeFieldList(s, const_cast<Body&>(b).fields()) == fieldCount<Body>() ? 1 : 0;
}

template <class Body>
int decodeFields(Body& b, BvStream& s) {
    return routeFieldList(s, b.fields());
}

// 1 when every field of the body was read.
template <class Body>
int decodeAllFields(Body& b, BvStream& s) {
    return decodeFields(b, s) == fieldCount<Body>() ? 1 : 0;
}

}  // namespace wire
}  // namespace brev
