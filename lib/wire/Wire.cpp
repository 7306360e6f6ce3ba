/*
 * Moves a count through the stream and checks it only when decoding; a refused value still stays
 * in `count`, so callers must go by the result.
 */
#include "wire/Wire.h"

#include "core/Log.h"

namespace brev {
namespace wire {

int routeCount(BvStream& s, int& count, int limit, const char* what) {
    if (!s.route(count)) return 0;
    if (s.isDecoding() && (count < 0 || count > limit)) {
        dprintfx(D_ALWAYS, "%s: refused %s: a count of %d (at most %d).\n", dprintf_command(), what, count, limit);
        return 0;
    }
    return 1;
}

}  // namespace wire
}  // namespace brev
