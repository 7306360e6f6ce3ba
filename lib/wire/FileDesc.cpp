/*
 * Wraps a Unix descriptor in an owning object and gives it reads, writes and connections that can
 * be limited in seconds. The static makers return a new FileDesc that the caller owns, or null
 * with errno set; destroying the object closes its descriptor. Reads and writes share isSocket_,
 * which drops to 0 once a socket call meets ENOTSOCK and from then on selects plain read and
 * write. An output file takes two calls: createToName opens it, without a name where the file
 * system allows, and nameAs then links it to its path.
 */
#include "wire/FileDesc.h"

#include "wire/BvStream.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// The hooks that let child processes take and give descriptors as FileDesc objects (and
// vectors route themselves) are in place before main() runs in any program that has
// descriptors.
static const bool hooksInstalled = (brev::installVectorRouters(), true);

// Takes ownership of fd. With a negative fd the object is empty: reads and writes on it fail with
// EBADF and close() returns 0.
FileDesc::FileDesc(int fd) : fd_(fd) { (void)hooksInstalled; }

FileDesc::~FileDesc() { close(); }

int FileDesc::close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    // Cleared even when ::close fails, so that a second close() or the destructor cannot close a
    // number the system has since given to another file.
    fd_ = -1;
    return rc;
}

// Hands the descriptor to the caller, who must close it; the object is left empty.
int FileDesc::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Waits for `events` on the descriptor at most `seconds` (no limit at 0): 1 when they came, 0
// on a time-out (errno ETIMEDOUT) or an error.
static int waitFor(int fd, short events, int seconds) {
    // Without a limit nothing is polled: the caller's own read or write does the blocking.
    if (seconds <= 0) return 1;
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, seconds * 1000);
        // poll also returns for a hangup or an error that was not asked for. That counts as ready,
        // and the call that follows reports the condition.
        if (r > 0) return 1;
        if (r == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (errno != EINTR) return 0;
    }
}

bool FileDesc::waitForRoom(int seconds) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return waitFor(fd_, POLLOUT, seconds) == 1;
}

ssize_t FileDesc::read(void* buf, size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    // A socket with bytes waiting is read at once: the wait for it to become readable is only
    // made when it has none (a long message arrives in many reads, nearly all of which find
    // bytes waiting).
    if (timeout_ > 0 && isSocket_ != 0) {
        for (;;) {
            ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
            if (r >= 0) {
                isSocket_ = 1;
                return r;
            }
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK) isSocket_ = 0;
            else if (errno != EAGAIN) return -1;  // (EWOULDBLOCK is EAGAIN here)
            break;
        }
    }
    if (!waitFor(fd_, POLLIN, timeout_)) return -1;
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Returns n or -1, never a short count. After -1 some bytes may already have gone out, so the call
// cannot simply be repeated on a stream.
ssize_t FileDesc::write(const void* buf, size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL keeps a closed peer from killing the process; plain files and
        // pipes take write().
        ssize_t w;
        if (isSocket_ != 0) {
            // With a write time-out the socket is written without waiting, and waited on for
            // room at most that long: a peer that reads nothing fails the write then.
            w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL | (writeTimeout_ > 0 ? MSG_DONTWAIT : 0));
            if (w < 0 && errno == ENOTSOCK) {
                isSocket_ = 0;
                continue;
            }
            isSocket_ = 1;
            if (w < 0 && errno == EAGAIN && writeTimeout_ > 0) {
                if (!waitFor(fd_, POLLOUT, writeTimeout_)) return -1;
                continue;
            }
        } else {
            w = ::write(fd_, p + done, n - done);
        }
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A short write moves the start: with n = 10 and 4 bytes taken, the next turn offers 6
        // bytes from p + 4.
        done += (size_t)w;
    }
    return (ssize_t)n;
}

// Makes one send, unlike write(): the count returned may be less than n, and the flags are the
// caller's.
ssize_t FileDesc::send(const void* buf, size_t n, int flags) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t r = ::send(fd_, buf, n, flags | MSG_NOSIGNAL);
        if (r >= 0 || errno != EINTR) return r;
    }
}

ssize_t FileDesc::recvfrom(void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (!waitFor(fd_, POLLIN, timeout_)) return -1;
    for (;;) {
        ssize_t r = ::recvfrom(fd_, buf, n, flags, from, len);
        if (r >= 0 || errno != EINTR) return r;
    }
}

ssize_t FileDesc::sendto(const void* buf, size_t n, int flags, const struct sockaddr* to,
                         socklen_t len) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t r = ::sendto(fd_, buf, n, flags | MSG_NOSIGNAL, to, len);
        if (r >= 0 || errno != EINTR) return r;
    }
}

FileDesc* FileDesc::open(const char* path, int flags, int mode) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    return new FileDesc(fd);
}

FileDesc* FileDesc::createToName(const char* path, int mode) {
    const char* slash = path ? strrchr(path, '/') : nullptr;
    if (slash) {
        // The unnamed file must be on the file system of its later name, since a link cannot cross
        // file systems. "/var/x" gives "/var", and "/x" gives "/".
        std::string dir = slash == path ? std::string("/") : std::string(path, slash);
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) return new FileDesc(fd);
        // These errors mean that unnamed files are not supported here, so the file is created
        // under its name instead. Others, such as a missing directory, are final.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
    }
    return open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
}

bool FileDesc::nameAs(const char* path) {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
    // A file that already has a link was created under its name by the fallback of createToName,
    // so there is nothing to do; path is not compared.
    if (st.st_nlink > 0) return true;
    for (int attempt = 0; attempt < 2; attempt++) {
        // Naming the descriptor itself needs a privilege on older kernels; its /proc name
        // does not.
        if (::linkat(fd_, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return true;
        if (errno == ENOENT || errno == EPERM) {
            std::string self = "/proc/self/fd/" + std::to_string(fd_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
        }
        // An existing file at path is removed once and the link tried again; a second EEXIST gives
        // up.
        if (errno != EEXIST || attempt > 0 || ::unlink(path) != 0) return false;
    }
    return false;
}

// Connects fd, blocking when seconds is 0 or less. Otherwise the socket is made non-blocking for
// the attempt and its old flags are put back on success and failure alike.
static int connectWithin(int fd, const struct sockaddr* a, socklen_t len, int seconds) {
    if (seconds <= 0) {
        for (;;) {
            if (::connect(fd, a, len) == 0) return 0;
            if (errno != EINTR) return -1;
        }
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int rc = ::connect(fd, a, len);
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, seconds * 1000);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            errno = ETIMEDOUT;
            rc = -1;
        } else if (r < 0) {
            rc = -1;
        } else {
            // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            int err = 0;
            socklen_t el = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            if (err) {
                errno = err;
                rc = -1;
            } else {
                rc = 0;
            }
        }
    }
    fcntl(fd, F_SETFL, fl);
    return rc;
}

FileDesc* FileDesc::connectTcp(const char* host, int port, int timeoutSeconds) {
    if (!host || !*host || port <= 0 || port > 65535) {
        errno = EINVAL;
        return nullptr;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo* res = nullptr;
    // getaddrinfo reports through its own codes, so errno is set here for the caller.
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) {
        errno = EHOSTUNREACH;
        return nullptr;
    }
    int saved = EHOSTUNREACH;
    // Tries each address in turn until one connects. The time-out applies to each: two silent
    // addresses at 5 seconds take about 10. After a failure errno is that of the last address
    // tried.
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            saved = errno;
            continue;
        }
        if (connectWithin(fd, a->ai_addr, a->ai_addrlen, timeoutSeconds) == 0) {
            int one = 1;
            // Small records leave at once instead of waiting for earlier data to be acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            freeaddrinfo(res);
            return new FileDesc(fd);
        }
        saved = errno;
        ::close(fd);
    }
    freeaddrinfo(res);
    errno = saved;
    return nullptr;
}

int FileDesc::unixAddress(const char* path, struct sockaddr_un* addr, socklen_t* len) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = path ? strlen(path) : 0;
    // The path must leave room for its final zero, which the memset supplied: sun_path has 108
    // bytes on Linux, so 107 characters fit. The length counts that zero; "/tmp/s" gives 2 + 6 + 1
    // = 9.
    if (n == 0 || n >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr->sun_path, path, n);
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + 1);
    return 0;
}

static FileDesc* connectUnixType(const char* path, int type) {
    struct sockaddr_un addr;
    socklen_t len;
    if (FileDesc::unixAddress(path, &addr, &len) < 0) return nullptr;
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connectWithin(fd, (struct sockaddr*)&addr, len, 0) < 0) {
        // ::close may change errno, so the reason for the failed connection is kept across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return nullptr;
    }
    return new FileDesc(fd);
}

FileDesc* FileDesc::connectUnix(const char* path) { return connectUnixType(path, SOCK_STREAM); }

FileDesc* FileDesc::connectUnixDgram(const char* path) { return connectUnixType(path, SOCK_DGRAM); }

FileDesc* FileDesc::unixDgram() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return new FileDesc(fd);
}

int FileDesc::socketPair(FileDesc*& a, FileDesc*& b, int type) {
    int sv[2];
    // Both are cleared first, so a failure leaves null pointers; on success the caller owns both
    // ends.
    a = b = nullptr;
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) < 0) return -1;
    a = new FileDesc(sv[0]);
    b = new FileDesc(sv[1]);
    return 0;
}
