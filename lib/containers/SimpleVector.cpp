/*
 * Logs an access outside a fixed vector; it only reports and changes no vector.
 */
#include "containers/SimpleVector.h"

#include "core/Log.h"

namespace brev {
void vectorIndexMiss(int index, int capacity) {
    dprintfx(D_ALWAYS, "SimpleVector: index %d is outside a fixed vector of capacity %d; the access goes to a scratch element.\n",
             index, capacity);
}
}  // namespace brev
