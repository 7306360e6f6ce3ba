#include "containers/SimpleVector.h"

#include "core/Log.h"

namespace brev {
void vectorIndexMiss(int index, int capacity) {
    dprintfx(1, 0, "SimpleVector: index %d is outside a fixed vector of capacity %d; the access goes to a scratch element.\n",
             index, capacity);
}
}  // namespace brev
