#include "core/KernelPath.h"

#include <cstdlib>

namespace brev {
const string& kernelRoot() {
    static const string root = [] {
        const char* p = std::getenv("BREV_ROOT_PREFIX");
        string r(p ? p : "");
        while (r.endsWith("/")) r = r.substr(0, r.length() - 1);
        return r;
    }();
    return root;
}

string kernelPath(const char* absolute) { return kernelRoot() + (absolute ? absolute : ""); }
}  // namespace brev
