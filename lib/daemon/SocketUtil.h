#pragma once
// Plain socket helpers of the listeners and the queues (descriptors, not objects).
#include <sys/socket.h>
#include <sys/types.h>

namespace brev {
// Connects to host:port (TCP or UDP); -1 with errno on failure. The connect waits at
// most timeoutSec seconds. With source (a dotted IPv4 address) the local end is bound to
// it first (only towards a loopback destination).
int connectInetFd(const char* host, int port, bool dgram, int timeoutSec,
                  const char* source = nullptr);
// Connects to a Unix-domain path (stream or datagram); -1 with errno on failure.
int connectUnixFd(const char* path, bool dgram);
// Send and receive time-outs of a socket (0 = none).
void setSocketTimeouts(int fd, int seconds);

// Small requests and their answers go out at once on a TCP socket (no-op on other sockets).
void setNoDelay(int fd);
// Sends one descriptor over a connected Unix-domain socket with len bytes of data.
// Returns the bytes sent or -1.
int sendDescriptor(int sock, int fdToSend, const void* data, int len);
// Receives data and at most one descriptor (*fdOut = -1 when none came). Returns the
// bytes received, 0 at the end, -1 on error.
int receiveDescriptor(int sock, void* data, int len, int* fdOut);
// The user id of the process at the other end of a Unix stream socket; -1 when unknown.
long peerUid(int sock);
}  // namespace brev
