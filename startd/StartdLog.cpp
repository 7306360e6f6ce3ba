#include "startd/StartdLog.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "core/Log.h"

namespace startd {

void vslog(uint64_t flags, const char* fmt, va_list ap) {
    int low = (int)(flags & 0xffffffffu) & ~0x80;  // never a catalogue call
    int high = (int)(flags >> 32);
    if (!dprintf_flag_is_set(low, high)) return;
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    dprintfx(low, high, "%s", buf);
}

void slog(uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vslog(flags, fmt, ap);
    va_end(ap);
}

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
