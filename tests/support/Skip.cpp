/*
 * Looks CI up in the environment at every call, caching nothing.
 */
#include "Skip.h"

#include <cstdlib>

namespace brevtest {

bool inCi() {
    const char* ci = getenv("CI");
    return ci && *ci;
}

}  // namespace brevtest
