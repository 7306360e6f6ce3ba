#include "startd/StartdLog.h"

#include <cstdio>
#include <mutex>

#include "startd/StartdLogSink.h"

namespace startd {

static std::mutex logLock;
static FILE* logFile = nullptr;
static uint64_t logMask = L_ALWAYS;

void setLogSink(FILE* f, uint64_t mask) {
    std::lock_guard<std::mutex> g(logLock);
    logFile = f;
    logMask = mask | L_ALWAYS;
}

uint64_t logMaskNow() { return logMask; }

void vslog(uint64_t flags, const char* fmt, va_list ap) {
    if (!(flags & logMask)) return;
    std::lock_guard<std::mutex> g(logLock);
    FILE* f = logFile ? logFile : stderr;
    std::vfprintf(f, fmt, ap);
    std::fflush(f);
}

void slog(uint64_t flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vslog(flags, fmt, ap);
    va_end(ap);
}

}  // namespace startd
