#include "resmgr/SpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"

namespace {
constexpr uint64_t kDetail = D_FULLDEBUG;

int wholeFileLock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = getpid();
    return fcntl(fd, F_SETLK, &fl);
}
}  // namespace

SpoolFile::SpoolFile(const char* owner, const char* fileName, const char* newFileText)
    : owner_(owner), fileName_(fileName), newFileText_(newFileText) {}

SpoolFile::~SpoolFile() { close(); }

int SpoolFile::open() {
    if (fd_ >= 0) return 0;
    string p = path();
    created_ = false;
    int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd >= 0) {
            created_ = true;
            fchmod(fd, 0660);  // whatever the umask
        }
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Error opening file %s\n", p.c_str());
        return -1;
    }
    bool locked = false;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        dprintfx(kDetail, "%s::openFile() LOCK: Attempting to lock %s\n", owner_, p.c_str());
        if (wholeFileLock(fd, F_WRLCK) == 0) {
            dprintfx(kDetail, "%s::openFile() LOCK: Acquired lock on %s\n", owner_, p.c_str());
            locked = true;
            break;
        }
        dprintfx(kDetail, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n",
                 owner_, attempt, (int)ATTEMPTS, p.c_str());
        if (lockDelay > 0) sleep((unsigned)lockDelay);
    }
    if (!locked) {
        dprintfx(kDetail, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n",
                 owner_, p.c_str(), (int)ATTEMPTS);
        dprintfx(kDetail,
                 "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n",
                 owner_, p.c_str());
        ::close(fd);
        created_ = false;
        return -1;
    }
    // Whether the file is new is decided under the lock, by what it holds: every write leaves a
    // whole record, so an empty file holds nothing that was handed out. One found empty was made
    // but never written (the disk was full, or the machine stopped, in between) and is taken as
    // new rather than as one that cannot be read; one made here that another process on the
    // same spool wrote before this one had the lock is read as that process left it.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bool empty = st.st_size == 0;
        if (empty && !created_) dprintfx(D_ALWAYS, "%s: %s is empty; it is taken as a new file.\n", owner_, p.c_str());
        created_ = empty;
    }
    fd_ = fd;
    if (created_) dprintfx(kDetail, "%s", newFileText_);
    return 0;
}

void SpoolFile::close() {
    if (fd_ < 0) return;
    if (wholeFileLock(fd_, F_UNLCK) != 0)
        dprintfx(D_ALWAYS, "%s::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", owner_, path().c_str(),
                 strerror(errno));
    else
        dprintfx(kDetail, "%s::closeFile() LOCK: Released lock on %s\n", owner_, path().c_str());
    ::close(fd_);
    fd_ = -1;
}

bool SpoolFile::readAll(std::vector<char>& out) {
    out.clear();
    if (fd_ < 0) return false;
    char chunk[8192];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd_, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.insert(out.end(), chunk, chunk + n);
        at += n;
        if (out.size() > (64u << 20)) return true;  // far beyond any real file; the record is first
    }
}

bool SpoolFile::writeAll(const std::vector<char>& bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", fd_);
    if (fsync(fd_) != 0) {
        dprintfx(D_ALWAYS, "%s: cannot sync %s: %s\n", owner_, path().c_str(), strerror(errno));
        return false;
    }
    return true;
}
