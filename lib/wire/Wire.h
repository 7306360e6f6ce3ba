#pragma once
// Message bodies: one type per body that two programs of the system exchange, with the
// body's layout written once, as the list of its fields that its encode and decode both
// route (wire/BodyFields.h). Both ends and the tests' fake peers use the type. A decoder
// checks every count and bound once, with the limit the body has, and refuses (returns 0) a
// body that is short, over a limit or of a wrong type; it never trusts a count to size
// memory before the elements arrive.
//
//   struct JobIdAnswer {
//       string host;
//       int number = 0;
//       auto fields() { return std::tie(host, number); }
//       int encode(BvStream& s) const { return encodeFields(*this, s); }
//       int decode(BvStream& s) { return decodeAllFields(*this, s); }
//   };
#include "core/String.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// Routes a count in the stream's direction; decoding refuses one below 0 or above `limit`.
// 1, or 0 (logged once with `what`).
int routeCount(BvStream& s, int& count, int limit, const char* what);

}  // namespace wire
}  // namespace brev
