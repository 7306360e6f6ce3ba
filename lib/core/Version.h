#pragma once
// The one version line every program prints for -v.
#include <cstdio>

namespace brev {
constexpr const char* kRelease = "4.1.0.7";
constexpr const char* kBuildDate = "2010/07/31";
constexpr const char* kBuildLevel = "brev-0";
constexpr const char* kPlatform = "RHEL  5.0";
constexpr int kProtocolVersion = 203;
constexpr int kStarterProtocolVersion = 204;

// Writes "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n" for the program.
inline void printVersion(const char* program, FILE* out = stdout,
                         const char* release = kRelease, const char* date = kBuildDate) {
    std::fprintf(out, "%-16s %s  %s  %s  %s  %d\n", program, release, kBuildLevel, date,
                 kPlatform, kProtocolVersion);
}
}  // namespace brev
