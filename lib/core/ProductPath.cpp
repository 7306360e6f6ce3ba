/*
 * Puts the product-root prefix before a fixed path; a null path yields the prefix alone.
 */
#include "core/ProductPath.h"

#include "core/KernelPath.h"

namespace brev {
string productRoot() { return rootPrefixFrom("BREV_PRODUCT_ROOT"); }

string productPath(const char* absolute) { return productRoot() + (absolute ? absolute : ""); }
}  // namespace brev
