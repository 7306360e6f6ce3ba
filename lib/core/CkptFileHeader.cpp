// Reading the head of a checkpoint file (see CkptFileHeader.h).
#include "core/CkptFileHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brev {

CkptFileState readCkptFileState(const std::string& path) {
    CkptFileState s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return s;
    // From here an early return means the file exists and its time decides; only a failed stat
    // gives MISSING.
    s.kind = CkptFileState::PLAIN;
    s.modified = st.st_mtim;
    if (!S_ISREG(st.st_mode)) return s;
    // O_NONBLOCK keeps the open from waiting on a pipe that took the name since stat(); O_NOFOLLOW
    // makes a link fail.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return s;
    struct stat now;
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
        ::close(fd);
        return s;
    }
    char head[kCkptHead];
    size_t n = 0;
    // pread may give less than asked; the end of a short file leaves n below kCkptHead.
    while (n < sizeof head) {
        ssize_t r = ::pread(fd, head + n, sizeof head - n, (off_t)n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += (size_t)r;
    }
    ::close(fd);
    CkptFileState read = ckptFileState(head, n, (uint64_t)now.st_size);
    read.modified = now.st_mtim;
    return read;
}

}  // namespace brev
