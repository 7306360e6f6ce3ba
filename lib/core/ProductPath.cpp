#include "core/ProductPath.h"

#include <cstdlib>

namespace brev {
string productRoot() {
    const char* p = std::getenv("BREV_PRODUCT_ROOT");
    string r(p ? p : "");
    while (r.endsWith("/")) r = r.substr(0, r.length() - 1);
    return r;
}

string productPath(const char* absolute) { return productRoot() + (absolute ? absolute : ""); }
}  // namespace brev
