#pragma once
// The checkpoint/restart product's programs and library live at fixed paths ("/opt/swcr/...",
// "/opt/swr/...", "/usr/bin/pexa", ...). Every such path goes through one product-root prefix:
// the value of BREV_PRODUCT_ROOT at the time of the call (trailing '/' dropped); unset or
// empty: the fixed paths themselves. Tests point it at a tree that holds the stand-ins.
#include "core/String.h"

namespace brev {
string productRoot();
// prefix + absolute ("/opt/swcr/lib32/libswcr.so" -> "<prefix>/opt/swcr/lib32/libswcr.so").
string productPath(const char* absolute);
}  // namespace brev
