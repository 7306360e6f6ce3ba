/*
 * Formats epoch seconds as local time in a stack buffer; localtime_r keeps concurrent callers from
 * sharing a result.
 */
#include "startd/StartdLog.h"

#include <time.h>

#include <string>

#include "core/Log.h"

namespace startd {

std::string timeText(int t) {
    if (t == 0) return "UNKNOWN";
    time_t tt = t;
    char buf[64];
    struct tm tmv;
    localtime_r(&tt, &tmv);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv);
    return buf;
}

}  // namespace startd
