/*
 * Writes and reads the bodies of the API job requests, one field after another in wire order.
 */
#include "wire/ApiJobMessages.h"

namespace brev {
namespace wire {

namespace {
// Routing needs a modifiable object, so the const value is copied.
int put(BvStream& s, const string& v) {
    string c = v;
    return s.route(c);
}
int put(BvStream& s, int v) { return s.route(v); }
}  // namespace

int ApiJobRequest::encode(BvStream& s) const { return put(s, id) && put(s, userName); }

// Gives 0 when id fails, 1 when only userName fails, 2 when both are read.
int ApiJobRequest::decode(BvStream& s) {
    if (!s.route(id)) return 0;
    return s.route(userName) ? 2 : 1;
}

int JobTimeRequest::encode(BvStream& s) const { return put(s, jobId) && put(s, submitTime); }

int JobTimeRequest::decode(BvStream& s) {
    if (!s.route(jobId)) return 0;
    return s.route(submitTime) ? 2 : 1;
}

int JobQueueKeyRequest::encode(BvStream& s) const { return put(s, key); }

int JobQueueKeyRequest::decode(BvStream& s) { return s.route(key) ? 1 : 0; }

}  // namespace wire
}  // namespace brev
