#pragma once
// One daemon of a kind per directory: a record lock on a file of the directory the daemon
// keeps its state in, taken before the daemon reads or cleans that state, and held while the
// process lives.
#include <string>

namespace brev {

// The lock file of a scheduler daemon's spool directory.
inline constexpr const char* kScheddSpoolLock = "schedd_lock";

struct InstanceLock {
    enum Result {
        Taken,    // fd holds the lock from here on
        Held,     // another process has it; holder is its process id (0 when not known)
        Unknown,  // the lock could not be tried; why says what failed
    };
    // Opens `path` (made when missing, mode 0600) and takes a write lock on it without waiting.
    // Something else of that name (another owner's file, a link, a pipe) is removed first; a
    // directory there, or another failure, is Unknown.
    static Result take(const std::string& path, int& fd, long& holder, std::string& why);
    // take() for a daemon's directory: `program` ("Brev_schedd") is the daemon `daemon`
    // ("scheduler daemon") of the `what` ("spool directory") `dir`. Held is logged and said on
    // standard error, and is the one false; Unknown is logged, and the daemon goes on without
    // knowing.
    static bool takeFor(const std::string& dir, const char* name, const char* program, const char* daemon,
                        const char* what, int& fd);
};

}  // namespace brev
