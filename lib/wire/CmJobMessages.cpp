/*
 * Carries the body of JobFlagsRequest, sending or expecting the hold times by protocol version:
 * encode asks the stream for the peer's version, while decodeTimes is given one and must follow
 * decodeHead.
 */
#include "wire/CmJobMessages.h"

namespace brev {
namespace wire {

namespace {
int put(BvStream& s, const string& v) {
    // route takes a modifiable reference because it also decodes, so the const field is copied
    // first.
    string c = v;
    return s.route(c);
}
int put(BvStream& s, int v) { return s.route(v); }
}  // namespace

int JobFlagsRequest::encode(BvStream& s) const {
    if (!put(s, stepId) || !put(s, flags)) return 0;
    int v = s.peerVersion();
    if (v >= kJobFlagsHoldTimes && (!put(s, userHoldTime) || !put(s, lastHoldTime))) return 0;
    if (v >= kJobFlagsSystemHoldTime && !put(s, lastSystemHoldTime)) return 0;
    return 1;
}

int JobFlagsRequest::decodeHead(BvStream& s) {
    if (!s.route(stepId)) return 0;
    return s.route(flags) ? 2 : 1;
}

int JobFlagsRequest::decodeTimes(BvStream& s, int peerVersion) {
    int v = peerVersion;
    if (v >= kJobFlagsHoldTimes) {
        // Both go through locals, so a failure on the second leaves both fields unchanged.
        int u = userHoldTime, l = lastHoldTime;
        if (!s.route(u)) return 1;
        if (!s.route(l)) return 2;
        userHoldTime = u;
        lastHoldTime = l;
    }
    if (v >= kJobFlagsSystemHoldTime) {
        int x = lastSystemHoldTime;
        if (!s.route(x)) return 3;
        lastSystemHoldTime = x;
    }
    return 0;
}

}  // namespace wire
}  // namespace brev
