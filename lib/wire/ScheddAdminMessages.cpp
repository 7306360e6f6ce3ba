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
    which = 0;
    return version < kSelectorVersion ? 1 : s.route(which);
}

int HistoryAnswer::encode(BvStream& s) const { return routeInt(s, status); }
int HistoryAnswer::decode(BvStream& s) { return s.route(status); }

int HistoryAck::encode(BvStream& s) const { return routeInt(s, ack); }
int HistoryAck::decode(BvStream& s) { return s.route(ack); }

int PurgeAnswer::encode(BvStream& s) const { return routeInt(s, code); }
int PurgeAnswer::decode(BvStream& s) { return s.route(code); }

}  // namespace wire
}  // namespace brev
