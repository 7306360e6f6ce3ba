#pragma once
// Listening endpoints: a TCP or UDP port (InetListenInfo) or a Unix-domain path
// (UnixListenInfo). NetProcess opens them (openStreamSocket, openDgramSocket,
// openUnixSocket) and runs their listener threads; a single-threaded program registers
// the listening descriptor with SingleThread::dispatcher instead.
#include <sys/types.h>

#include "core/String.h"

// The name of the execution daemon's Unix datagram socket in the COMM directory (the
// keyboard idle daemon sends its input notices there).
constexpr const char* StartdUnixDgramFileName = "startd_dgram_sun";

class ListenInfo {
public:
    virtual ~ListenInfo();
    // Closes the listening socket (when there is one).
    virtual void close();
    // Text that names the endpoint in log lines.
    virtual string identity();

    int fd() const { return fd_; }
    void setFd(int fd) { fd_ = fd; }

    string identityText;
    string service;  // service name for logs
    int kindFlag = 0;  // 4 = SSL endpoint (not supported here)

protected:
    int fd_ = -1;
};

class InetListenInfo : public ListenInfo {
public:
    InetListenInfo() = default;
    explicit InetListenInfo(int p) : port(p) {}
    // "port " followed by the port number, built on first use and kept.
    string identity() override;

    int port = 0;      // 0 asks the kernel for a free port; the chosen port is stored back
    int dgram = 0;     // 1 = UDP
    int loopbackOnly = 0;  // bind to 127.0.0.1 only (tests)
    string address;        // bind to this one address only (tests of several machines on one host)
};

class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo() = default;
    explicit UnixListenInfo(const char* p) : path(p) {}
    ~UnixListenInfo() override { close(); }
    // "path " followed by the path.
    string identity() override;
    void close() override;  // also removes the socket file it created

    string path;
    uid_t owner_uid = (uid_t)-1;  // -1 = leave the owner as created
    gid_t owner_gid = (gid_t)-1;
    int dgram = 0;  // 1 = datagram socket
    // Permission bits of the socket file; -1 = the default (stream 0666, where the
    // listener checks the connecting process's user; datagram 0600).
    int mode = -1;
    int created = 0;
};
