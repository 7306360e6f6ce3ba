#pragma once
// FileDesc: one open descriptor (file, pipe, TCP socket, Unix stream or datagram
// socket). The streams read and write through it. Listening sockets and descriptor
// passing are built on top of it (daemon/ListenInfo.h and its neighbours).
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

class FileDesc {
public:
    explicit FileDesc(int fd);
    virtual ~FileDesc();  // closes the descriptor
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int fd() const { return fd_; }

    // One read; waits at most the read timeout (seconds, 0 = no limit) for data.
    // Returns the byte count, 0 at end of file, -1 on error or time-out (errno set,
    // ETIMEDOUT for a time-out). EINTR is retried.
    virtual ssize_t read(void* buf, size_t n);
    // Writes all n bytes (retrying short writes and EINTR); n or -1. On a socket with a write
    // timeout, a wait of that long for room fails the write (errno ETIMEDOUT); a peer that
    // reads, however slowly, is written on.
    virtual ssize_t write(const void* buf, size_t n);
    virtual ssize_t send(const void* buf, size_t n, int flags);
    virtual ssize_t recvfrom(void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len);
    virtual ssize_t sendto(const void* buf, size_t n, int flags, const struct sockaddr* to,
                           socklen_t len);
    // Closes the descriptor (once); 0 or -1.
    virtual int close();
    // Gives the descriptor to the caller without closing it; this object is left closed.
    int release();

    void setReadTimeout(int seconds) { timeout_ = seconds; }
    int readTimeout() const { return timeout_; }
    // Seconds write() waits for room on a socket (0 = no limit). Unlike a socket option, it
    // stays with this object: a descriptor handed to another process takes none with it.
    void setWriteTimeout(int seconds) { writeTimeout_ = seconds; }
    int writeTimeout() const { return writeTimeout_; }
    // Waits at most `seconds` until a write would find room (0 = no limit); false on a
    // time-out (errno ETIMEDOUT) or an error.
    bool waitForRoom(int seconds);

    // open(2) with an explicit mode; null on failure (errno set).
    static FileDesc* open(const char* path, int flags, int mode);
    // A new file for reading and writing that gets the name `path` only when nameAs is called:
    // made without a name in path's directory, or, where the file system cannot do that,
    // under path itself (never through a link, emptied). Null on failure (errno set).
    static FileDesc* createToName(const char* path, int mode);
    // Gives a file of createToName its name (a file of that name is replaced, a link there
    // is not followed); true when the file has it.
    bool nameAs(const char* path);
    // A connected TCP socket; host is a name or a dotted address. Gives up after
    // timeoutSeconds (0 = the system's own limit). Null on failure (errno set).
    static FileDesc* connectTcp(const char* host, int port, int timeoutSeconds = 30);
    // A connected Unix-domain stream socket, or null.
    static FileDesc* connectUnix(const char* path);
    // An unbound Unix-domain datagram socket, or null; send with sendto, or use
    // connectUnixDgram for a socket bound to one peer path.
    static FileDesc* unixDgram();
    static FileDesc* connectUnixDgram(const char* path);
    // A connected pair (socketpair(2), AF_UNIX, the given type); 0 or -1.
    static int socketPair(FileDesc*& a, FileDesc*& b, int type = SOCK_STREAM);
    // Fills a Unix-domain address; -1 when the path does not fit.
    static int unixAddress(const char* path, struct sockaddr_un* addr, socklen_t* len);

protected:
    int fd_;
    int timeout_ = 0;
    int writeTimeout_ = 0;
    int isSocket_ = -1;  // -1 not known yet
};
