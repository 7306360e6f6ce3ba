/*
 * Routes the history selector from protocol version 90 on; version 89 succeeds with the stream
 * untouched.
 */
#include "wire/ScheddAdminMessages.h"

namespace brev {
namespace wire {

namespace {
int routeInt(BvStream& s, int value) {
    int v = value;
    return s.route(v);
}
}  // namespace

int HistoryRequest::encode(BvStream& s, int version) const {
    return version < kSelectorVersion ? 1 : routeInt(s, which);
}

int HistoryRequest::decode(BvStream& s, int version) {
    // Reset first, or a reused object would keep its old selector when nothing is read.
    which = 0;
    return version < kSelectorVersion ? 1 : s.route(which);
}

}  // namespace wire
}  // namespace brev
