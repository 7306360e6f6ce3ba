#include "startd/StartdLog.h"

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

}  // namespace startd
