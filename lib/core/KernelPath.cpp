/*
 * Puts the prefix from the environment before absolute paths.
 */
#include "core/KernelPath.h"

#include <cstdlib>

namespace brev {
string rootPrefixFrom(const char* var) {
    const char* p = std::getenv(var);
    string r(p ? p : "");
    while (r.endsWith("/")) r = r.substr(0, r.length() - 1);
    return r;
}

const string& kernelRoot() {
    // Read once, at the first call; later changes of the variable have no effect.
    static const string root = rootPrefixFrom("BREV_ROOT_PREFIX");
    return root;
}

string kernelPath(const char* absolute) { return kernelRoot() + (absolute ? absolute : ""); }
}  // namespace brev
