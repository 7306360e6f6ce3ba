#pragma once
// The execution daemon's log call: one place where its lines reach the foundation's logger.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/Log.h"

namespace startd {

// Debug masks used by the daemon (64-bit, as the logger takes them).
constexpr uint64_t L_ALWAYS = 0x1;
constexpr uint64_t L_LOCK = 0x20;
constexpr uint64_t L_XDR = 0x40;
constexpr uint64_t L_ROUTE = 0x400;
constexpr uint64_t L_GENERAL = 0x20000;
constexpr uint64_t L_STATUS = 0x100000;
constexpr uint64_t L_HIER = 0x200000;
constexpr uint64_t L_REFS = 0x200000000ULL;
constexpr uint64_t L_TRANS = 0x20000000000ULL;
constexpr uint64_t L_PEXA = 0x80000000000ULL;

void slog(uint64_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vslog(uint64_t flags, const char* fmt, va_list ap);

// A dispatch time as the log lines show it, "UNKNOWN" for 0.
std::string timeText(int t);

}  // namespace startd
