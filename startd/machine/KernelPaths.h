#pragma once
// Every path the execution daemon reads from the kernel (/proc, /sys, utmp, /dev) goes through
// one root prefix, so that a test can point the daemon at a fixture tree.  The prefix comes from
// the environment variable BREV_ROOT_PREFIX (empty: the real files).
#include <cstdlib>
#include <string>

namespace startd {

inline std::string kernelRoot() {
    const char* p = std::getenv("BREV_ROOT_PREFIX");
    std::string r = p ? p : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

inline std::string kernelPath(const char* absolute) { return kernelRoot() + absolute; }
inline std::string kernelPath(const std::string& absolute) { return kernelRoot() + absolute; }

}  // namespace startd
