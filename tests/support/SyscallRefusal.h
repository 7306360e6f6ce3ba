#pragma once
// Makes chosen system calls fail with an errno in a child process, so that a test can drive the
// failure of a call that never fails for root (an identity change, say). The filter is built in
// the parent (libseccomp, before any fork) and only loaded in the child, between fork and exec,
// with one prctl: nothing there allocates. Filters are kept across exec and by every child.
#include <cstdint>
#include <string>
#include <vector>

namespace brevtest {

class SyscallRefusal {
public:
    // A call refused with `err` when its first two arguments are `a0` and `a1` (-1: any value;
    // an id argument is compared as the 32-bit value the call takes).
    struct Rule {
        std::string call;  // "setresuid", "setreuid", ...
        long long a0 = -1, a1 = -1;
        int err = 1;       // EPERM
    };
    explicit SyscallRefusal(const std::vector<Rule>& rules);
    // Whether the filter could be built (libseccomp knows the calls).
    bool ready() const { return !program_.empty(); }
    // In the child: loads the filter; 0, or -1 with errno.
    int apply() const;

private:
    std::vector<uint64_t> program_;  // the BPF instructions (8 bytes each)
};

}  // namespace brevtest
