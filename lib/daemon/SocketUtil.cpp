/*
 * Opens client connections over IP or to a Unix path, sets socket options, passes a descriptor
 * between processes and reads a peer's user id. The functions keep no state; a descriptor they
 * return belongs to the caller, who must close it. connectInetFd sets the time-outs before it
 * connects, since they bound the connect, and turns off send delay afterwards.
 */
#include "daemon/SocketUtil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace brev {

// The limit holds for each single call, not for a whole exchange: with 10 seconds, a peer that
// sends one byte every 9 seconds never runs into it.
void setSocketTimeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Family and type are asked of the socket itself, so a caller may pass a Unix or datagram socket,
// which is left as it is.
void setNoDelay(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, (sockaddr*)&ss, &len) != 0) return;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return;
    int type = 0;
    len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Tries each address of the host in turn until one connects. The limit applies to each address, so
// three silent ones with 10 seconds can take 30, and the name lookup comes on top. The time-outs
// stay set on the returned socket.
int connectInetFd(const char* host, int port, bool dgram, int timeoutSec, const char* source) {
    if (!host || !*host || port <= 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = dgram ? SOCK_DGRAM : SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        // getaddrinfo reports its own codes, not errno values, so every lookup failure becomes
        // this one.
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    int savedErrno = ECONNREFUSED;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            savedErrno = errno;
            continue;
        }
        // Linux bounds a blocking connect by the send time-out.
        setSocketTimeouts(fd, timeoutSec);
        if (source && *source && a->ai_family == AF_INET &&
            (ntohl(((sockaddr_in*)a->ai_addr)->sin_addr.s_addr) >> 24) == 127) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            if (inet_pton(AF_INET, source, &src.sin_addr) == 1) {
                // The port is chosen by the connect, with the whole address pair in view: a
                // bind alone would look for a port no other socket holds, which grows costly
                // with many connections in their closing wait.
                int one = 1;
                setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
                bind(fd, (sockaddr*)&src, sizeof src);  // best effort
            }
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            if (!dgram) setNoDelay(fd);
            break;
        }
        savedErrno = errno;
        ::close(fd);
        // Marks that nothing is connected; after the last address this is what makes the function
        // report failure, with the errno saved before the close.
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) errno = savedErrno;
    return fd;
}

int connectUnixFd(const char* path, bool dgram) {
    sockaddr_un sa{};
    // The terminating zero must fit too: on Linux sun_path has 108 bytes, so a path may have 107
    // characters. A null path gets the same error.
    if (!path || strlen(path) >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The descriptor travels as control data, which a stream socket carries only along with at least
// one byte, so a zero byte is sent when len is 0 and the receiver counts 1. The sender's own
// descriptor stays open and is still the caller's to close.
int sendDescriptor(int sock, int fdToSend, const void* data, int len) {
    msghdr msg{};
    iovec iov{};
    char one = 0;
    iov.iov_base = len > 0 ? const_cast<void*>(data) : &one;
    iov.iov_len = len > 0 ? (size_t)len : 1;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    memset(ctl, 0, sizeof ctl);
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fdToSend, sizeof(int));
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a peer that has gone gives EPIPE instead of a signal that would end
        // the process.
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return (int)n;
}

// A descriptor left in *fdOut belongs to the caller, who must close it even when the data is of no
// use.
int receiveDescriptor(int sock, void* data, int len, int* fdOut) {
    *fdOut = -1;
    msghdr msg{};
    iovec iov{};
    iov.iov_base = data;
    iov.iov_len = len > 0 ? (size_t)len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for four although one is kept.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t n;
    do {
        // Close-on-exec is set as the descriptor arrives, so a child started by another thread at
        // that moment cannot inherit it across exec.
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length includes the header: on 64-bit Linux a cmsg_len of 24 less 16 leaves 8 bytes,
        // which is two descriptors.
        int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // Keep the first descriptor; close any extra one a peer pushed on us.
            if (*fdOut < 0)
                *fdOut = fd;
            else
                ::close(fd);
        }
    }
    return (int)n;
}

long peerUid(int sock) {
    ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return -1;
    return (long)cr.uid;
}

}  // namespace brev
