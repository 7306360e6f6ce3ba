/*
 * Renders a limit in seconds as readable text.
 */
#include "core/TimeLimit.h"

#include <climits>

string& FormatTimeLimit(string& out, long long limit) {
    if (limit < 0 || limit == LLONG_MAX) return out = "unlimited";
    // Hours are not wrapped into days: 90061 gives "25:01:01 (90061 seconds)".
    out = string::format("%lld:%02lld:%02lld (%lld seconds)", limit / 3600, (limit / 60) % 60, limit % 60, limit);
    return out;
}
