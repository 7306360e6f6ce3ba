#pragma once
// XDR record streams.
//
// NetStream holds the XDR handle and what every stream carries: the route word of the
// transaction it serves, the peer's protocol version (203 until the transaction header
// says otherwise) and the three object-list settings. NetRecordStream is the
// record-marking stream (xdrrec) over a descriptor or over a memory buffer; every
// message is closed by endofrecord() and a reader moves to the next message with
// skiprecord(). A new stream stands at the start of its first record: read it at once;
// skiprecord() before reading anything would pass over that first record.
#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/String.h"

class FileDesc;

// A byte buffer: the memory streams read from it and fill it.
struct datum {
    char* dptr;
    int dsize;
};

class NetStream {
public:
    NetStream();
    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    virtual void post_ready() {}
    virtual int get_fd() { return -1; }

    // The handle itself (a caller that reads through it counts as reading).
    XDR* xdr() {
        noteRead();
        return &xdr_;
    }
    xdr_op direction() const { return xdr_.x_op; }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }
    bool isEncoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool isDecoding() const { return xdr_.x_op == XDR_DECODE; }

    // One value in the stream's direction; 1 on success, 0 on failure. An int is moved
    // straight in the record stream's buffer where it has room (xdr_inline), else by the XDR
    // call; it is the most frequent value of every record, so the first way is inline.
    int route(int& v) {
        if (int32_t* p = XDR_INLINE(&xdr_, 4)) {
            if (isDecoding()) {
                atRecordStart_ = false;
                v = (int)getWord(p);
            } else if (isEncoding()) {
                putWord(p, (uint32_t)v);
            }
            return 1;
        }
        noteRead();
        return xdr_int(&xdr_, &v) ? 1 : 0;
    }
    // Encoding: n ints in a row, moved together where the buffer has room for all of them.
    int putInts(std::initializer_list<int> words) {
        const unsigned n = (unsigned)words.size();
        if (int32_t* p = XDR_INLINE(&xdr_, 4 * n)) {
            for (int v : words) putWord(p++, (uint32_t)v);
            return 1;
        }
        for (int v : words)
            if (!xdr_int(&xdr_, &v)) return 0;
        return 1;
    }
    int route(unsigned& v);
    int route(long long& v);
    int route(unsigned long long& v);
    int route(double& v);
    int route(string& v);
    // A C string; decoding allocates it with malloc (the caller frees it).
    int route(char*& v);
    // A counted byte buffer; decoding allocates dptr with malloc (the caller frees it;
    // null for an empty buffer).
    int route(datum& v);

    // Closes the current record (now = send it at once); traced under D_XDR.
    bool_t endofrecord(bool_t now);
    // Moves past the rest of the current input record; traced under D_XDR.
    bool_t skiprecord();
    // Whether skiprecord() has moved the input to the start of the next record and nothing
    // was read since: another skiprecord() there would pass over that whole record.
    bool atRecordStart() const { return atRecordStart_; }
    // Input records passed over with skiprecord() so far: the index of the record being read.
    unsigned long recordsSkipped() const { return recordsSkipped_; }

    unsigned routeWord() const { return routeWord_; }
    void setRouteWord(unsigned w) { routeWord_ = w; }
    int peerVersion() const { return peerVersion_; }
    void setPeerVersion(int v) { peerVersion_ = v; }
    // The protocol version an encoding header announces (203 unless set).
    void setHeaderVersion(int v) { headerVersion_ = v; }
    FileDesc* fileDesc() const { return fd_; }

    // Transaction header: the route word, then the sender's protocol version, then (on a
    // stream between machines) the sender's credential. Encoding writes routeWord(), 203
    // and a credential made for routeWord() in the first header of the stream (every
    // header of a datagram stream; later headers of a connection carry an empty one);
    // decoding reads them into routeWord(), peerVersion() and credential() and refuses a
    // version below 1. An encoding that cannot get a credential fails.
    int routeHeader();
    // Whether headers carry credentials: set for stream and datagram sockets of the
    // internet families, and by the datagram listeners for the buffers they read.
    void setCredentialed(bool on, bool everyHeader = false) {
        credentialed_ = on;
        credentialEveryHeader_ = everyHeader;
    }
    bool credentialed() const { return credentialed_; }
    // Whether the stream runs over TLS (an SslFileDesc): its headers carry an empty
    // credential, the certificate of the connection standing for it.
    bool tlsConnection() const { return tls_; }
    // The credential of the last header read ("" when it had none).
    const std::string& credential() const { return credential_; }

    // Decoding: while set, every byte the stream's XDR routines take is also appended to *out
    // (a reader keeps what it decoded as it came, without encoding it again); null stops it.
    // One capture at a time.
    void capture(std::string* out);

    // Object-list settings (docs/protocol.md).
    int listMergeMode = 1;
    int listLocateMode = 2;
    int listOwnerMode = 2;

    // Largest string or byte buffer a decoder accepts.
    static constexpr unsigned maxItemBytes = 16u << 20;

protected:
    struct Capture;
    Capture* capture_ = nullptr;
    XDR xdr_;
    bool xdrValid_ = false;
    FileDesc* fd_ = nullptr;
    unsigned routeWord_ = 0;
    int peerVersion_ = 203;
    int headerVersion_ = 203;
    bool credentialed_ = false;
    bool credentialEveryHeader_ = false;
    bool tls_ = false;
    bool credentialSent_ = false;
    std::string credential_;
    bool atRecordStart_ = false;
    unsigned long recordsSkipped_ = 0;
    // A word of the record stream's buffer, which need not be aligned for an int (a memory
    // stream reads the bytes where its caller keeps them).
    static void putWord(void* at, uint32_t v) {
        uint32_t w = htonl(v);
        memcpy(at, &w, 4);
    }
    static uint32_t getWord(const void* at) {
        uint32_t w;
        memcpy(&w, at, 4);
        return ntohl(w);
    }
    void noteRead() {
        if (xdr_.x_op == XDR_DECODE) atRecordStart_ = false;
    }
};

class NetRecordStream : public NetStream {
public:
    // A record stream on a descriptor (not owned unless ownFd), starting to decode.
    explicit NetRecordStream(FileDesc* fd, bool ownFd = false, unsigned sendSize = 4096,
                             unsigned recvSize = 4096);
    // A record stream on memory. XDR_DECODE reads the records held in *buf (which must
    // stay valid); XDR_ENCODE fills an internal buffer and, at every endofrecord, makes
    // *buf describe all the bytes written so far (valid until the stream is destroyed
    // or written again).
    NetRecordStream(datum* buf, xdr_op op);
    ~NetRecordStream() override;

    int get_fd() override;
    virtual int read(void* buf, unsigned n);
    virtual int recvfrom(void* buf, unsigned n);
    virtual int write(void* buf, unsigned n);
    virtual int send(void* buf, unsigned n);
    virtual int sendto(void* buf, unsigned n);

    // Peer address for datagrams.
    struct sockaddr_storage peerAddr {};
    socklen_t peerAddrLen = 0;

    // Bytes written to a memory stream so far (record marks included).
    std::vector<char> memoryBytes() const { return std::vector<char>(out_, out_ + outLen_); }

    // Seconds a descriptor stream waits for input before the read fails (0 = no limit).
    static int timeout_interval;

    // Reads the rest of the input record being decoded from the descriptor and keeps it for
    // the decoder, so that a request can be read whole before its handler takes what it
    // shares with the process's other threads. Reads no byte past that record's end, and
    // stops early (true) once it keeps `limit` bytes; false when the descriptor failed or
    // timed out first (a peer that sent part of its request and stopped).
    bool readRecordAhead(size_t limit);

    // Keeps in memory, from now on, every byte the stream would write to its descriptor (the
    // same bytes, record marks included), until sendHeld() writes them. A handler encodes a
    // whole answer this way while it holds what the process's other threads share, and sends
    // it once it has let go, so that a peer that reads slowly, or not at all, holds only its
    // own connection. The memory is that of the whole answer, up to `most` bytes: an answer
    // that grows past them is written out from there on as it comes (the same bytes again).
    // The bound of the daemons' large answers (a queue, a machine listing, a remote answer).
    static constexpr size_t kHeldAnswerMost = 256u << 20;
    void holdOutput(size_t most) {
        holding_ = true;
        holdMost_ = most;
    }
    // Writes what holdOutput() kept to the descriptor, in one go, and writes straight again
    // from then on; false when the write failed (the peer went away, or the send timed out).
    bool sendHeld();
    // Bytes kept by holdOutput() not yet sent.
    size_t heldBytes() const { return held_.size(); }

    // From now on the fragments of a record larger than the send buffer are kept until its
    // last one and written together: the same bytes in one write instead of one write (and one
    // trip through the peer's network stack) per fragment. At most kPendingMost bytes wait so;
    // a read, a raw write and the stream's end write what waits first. For a stream that sends
    // whole transactions: a peer that reads a long record as it comes (a file on its way) sees
    // its first bytes only at the record's end. Stream sockets only (a datagram is one
    // fragment); elsewhere it does nothing.
    void coalesceFragments() { coalesce_ = streamSocket_; }

private:
    static int readIt(void* handle, void* buf, int n);
    // One read from the descriptor under the stream's time-out; follows the record marks of
    // what it read. A time-out is kept: every later read fails at once.
    ssize_t readFromFd(char* buf, size_t n);
    // Follows the record marks of every byte read from the descriptor: the records that
    // have ended among them, and where the current fragment stands.
    struct MarkReader {
        unsigned long ended = 0;  // records whose last fragment has been read whole
        uint32_t header = 0;
        int headerBytes = 0;      // bytes of the next fragment's mark read so far
        uint32_t left = 0;        // bytes of the current fragment not yet read
        bool inFragment = false;
        bool last = false;
        void feed(const char* p, size_t n);
        // Bytes to read to reach the next mark or the fragment's end.
        size_t want() const { return inFragment ? left : (size_t)(4 - headerBytes); }
    };
    MarkReader marks_;
    std::string ahead_;  // read ahead by readRecordAhead, not yet given to the decoder
    size_t aheadPos_ = 0;
    static int writeIt(void* handle, void* buf, int n);
    // One write of bytes to the descriptor, under the stream's send time-out.
    bool writeOut(const char* p, size_t n);
    // Writes the fragments of the record being written that are still kept (see pending_).
    bool sendPending();

    bool ownFd_ = false;
    // The fragments kept by coalesceFragments() (pending_), at most this many bytes.
    static constexpr size_t kPendingMost = 256u << 10;
    bool streamSocket_ = false;
    bool coalesce_ = false;
    bool writeFailed_ = false;  // the last write to the descriptor failed
    std::string pending_;
    // Set once a read of the descriptor waited its whole time-out: the peer is taken as gone,
    // and every later read of this stream fails at once instead of waiting again (a decoder
    // asks for more bytes field by field, and the skip of the record once more). The same for
    // a write that waited out the socket's send time-out.
    bool readTimedOut_ = false;
    bool writeTimedOut_ = false;
    bool holding_ = false;
    size_t holdMost_ = 0;
    std::string held_;  // kept by holdOutput() for the descriptor
    datum* mem_ = nullptr;
    unsigned memPos_ = 0;
    // The memory stream's output (grown with realloc, so large buffers move without copying).
    char* out_ = nullptr;
    size_t outLen_ = 0;
    size_t outCap_ = 0;
};
