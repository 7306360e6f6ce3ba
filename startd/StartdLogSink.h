#pragma once
#include <cstdint>
#include <cstdio>

namespace startd {
// Where the daemon's log lines go until the foundation's printer takes over.
void setLogSink(FILE* f, uint64_t mask);
uint64_t logMaskNow();
}  // namespace startd
