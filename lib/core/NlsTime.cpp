/*
 * Formats a time as local text, falling back to its plain number when localtime_r fails or
 * strftime has no room.
 */
#include "core/NlsTime.h"

#include <cstdio>

char* NLS_Time_r(char* buf, size_t size, time_t t) {
    if (!buf || size == 0) return buf;
    struct tm tmv;
    if (!localtime_r(&t, &tmv) || strftime(buf, size, "%a %b %d %H:%M:%S %Y", &tmv) == 0)
        snprintf(buf, size, "%ld", (long)t);
    return buf;
}
