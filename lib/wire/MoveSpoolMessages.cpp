#include "wire/MoveSpoolMessages.h"

namespace brev {
namespace wire {

namespace {
int routeInt(BvStream& s, int value) {
    int v = value;
    return s.route(v);
}
int routeString(BvStream& s, const string& value) {
    string v = value;
    return s.route(v);
}
}  // namespace

int MoveSpoolHeader::encode(BvStream& s) const {
    return routeInt(s, lastJob) && routeInt(s, apiPort) && routeString(s, originalScheddHost);
}
int MoveSpoolHeader::decode(BvStream& s) {
    return s.route(lastJob) && s.route(apiPort) && apiPort >= 0 && apiPort <= 65535 && s.route(originalScheddHost);
}

int MoveSpoolCheck::encode(BvStream& s) const {
    return routeString(s, jobId) && routeString(s, previousHost) && routeString(s, targetHost);
}
int MoveSpoolCheck::decode(BvStream& s) { return s.route(jobId) && s.route(previousHost) && s.route(targetHost); }

int MoveSpoolAnswer::encode(BvStream& s) const { return routeInt(s, code); }
int MoveSpoolAnswer::decode(BvStream& s) { return s.route(code); }

int MoveSpoolReturn::encode(BvStream& s) const {
    return routeInt(s, dataType) && routeString(s, jobId) && routeInt(s, rc) && routeString(s, message) &&
           routeInt(s, final);
}
int MoveSpoolReturn::decode(BvStream& s) {
    return s.route(dataType) && s.route(jobId) && s.route(rc) && s.route(message) &&
           message.length() <= maxMessage && s.route(final);
}

}  // namespace wire
}  // namespace brev
