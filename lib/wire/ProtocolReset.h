#pragma once
// ProtocolReset (36): a machine's protocol version has changed (it was restarted with another
// release); the receiver takes the version as the one last heard from that machine. The
// master passes the reset on to its local daemons.
#include "core/String.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// The host (string), its protocol version (XDR int), then two XDR ints the master sets to 0
// and 3 when it passes a reset on.
struct ProtocolReset {
    string host;
    int version = 0;
    int first = 0, second = 3;
    int encode(BvStream& s) const {
        string h = host;
        int v = version, a = first, b = second;
        return s.route(h) && s.route(v) && s.route(a) && s.route(b);
    }
    int decode(BvStream& s) { return s.route(host) && s.route(version) && s.route(first) && s.route(second); }
    bool operator==(const ProtocolReset&) const = default;
};

}  // namespace wire
}  // namespace brev
