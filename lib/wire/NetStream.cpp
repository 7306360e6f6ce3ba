#include "wire/NetStream.h"

#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

int NetRecordStream::timeout_interval = 300;

namespace {
// The output buffer of the last memory stream that ended on this thread, kept for the next
// one: a thread that writes records to memory again and again (job queue records, copies of
// jobs) reuses one buffer instead of growing a new one, page by page, each time. A buffer
// larger than kKeptMax is given back.
constexpr size_t kKeptMax = 8u << 20;
struct KeptBuffer {
    char* p = nullptr;
    size_t cap = 0;
    ~KeptBuffer() { free(p); }
};
thread_local KeptBuffer kept;
}  // namespace

NetStream::NetStream() {
    memset(&xdr_, 0, sizeof xdr_);
}

// The capture stands between the XDR routines and the stream's own operations: its table of
// operations comes first, so the handle's operations pointer leads back to it.
//
// What the decoders take in place from the stream's buffer (a word, a text, a run of bytes) is
// not copied as it goes: the capture notes the range of the buffer taken since it was last
// kept, and copies the whole range at once when the next take does not follow it, before the
// stream reads past its buffer or crosses a fragment's mark (a take that does not fit in place),
// and when the capture ends. Only what the stream must gather across such a boundary is kept
// from the caller's copy.
struct NetStream::Capture {
    using Ops = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
    Ops ops;
    const Ops* own = nullptr;
    // The bytes go straight into the text, which is kept longer than what it holds until the
    // capture ends (std::string's own append costs more than the copy).
    std::string* out = nullptr;
    size_t used = 0;
    // The range of the stream's buffer taken and not yet kept (none while from == to).
    const char* from = nullptr;
    const char* to = nullptr;

    static Capture& of(XDR* x) { return *reinterpret_cast<Capture*>(const_cast<Ops*>(x->x_ops)); }
    void keep(const void* b, size_t n) {
        if (used + n > out->size()) out->resize(std::max(out->size() * 2, used + n + 256));
        memcpy(out->data() + used, b, n);
        used += n;
    }
    // Keeps the range taken so far; the buffer still holds it.
    void flush() {
        if (to != from) keep(from, (size_t)(to - from));
        from = to = nullptr;
    }
    // n bytes taken in place at p.
    void took(const void* p, size_t n) {
        const char* b = static_cast<const char*>(p);
        if (b != to) {
            flush();
            from = b;
        }
        to = b + n;
    }
    static bool_t getlong(XDR* x, long* v) {
        Capture& c = of(x);
        if (c.own->x_inline) {
            if (int32_t* p = c.own->x_inline(x, 4)) {
                uint32_t w;
                memcpy(&w, p, 4);
                *v = (long)ntohl(w);
                c.took(p, 4);
                return TRUE;
            }
        }
        c.flush();
        if (!c.own->x_getlong(x, v)) return FALSE;
        uint32_t w = htonl((uint32_t)*v);
        c.keep(&w, 4);
        return TRUE;
    }
    static bool_t getbytes(XDR* x, char* b, u_int n) {
        Capture& c = of(x);
        if (n == 0) return TRUE;
        if (c.own->x_inline) {
            if (int32_t* p = c.own->x_inline(x, n)) {
                memcpy(b, p, n);
                c.took(p, n);
                return TRUE;
            }
        }
        c.flush();
        if (!c.own->x_getbytes(x, b, n)) return FALSE;
        c.keep(b, n);
        return TRUE;
    }
    // What a caller takes in place is consumed: its range is noted at once.
    static int32_t* inlined(XDR* x, u_int n) {
        Capture& c = of(x);
        int32_t* p = c.own->x_inline(x, n);
        if (p) c.took(p, n);
        return p;
    }
    static bool_t putlong(XDR* x, const long* v) { return of(x).own->x_putlong(x, v); }
    static bool_t putbytes(XDR* x, const char* b, u_int n) { return of(x).own->x_putbytes(x, b, n); }
    static u_int getpostn(XDR* x) { return of(x).own->x_getpostn(x); }
    static bool_t setpostn(XDR* x, u_int n) {
        Capture& c = of(x);
        c.flush();
        return c.own->x_setpostn(x, n);
    }
    static void destroy(XDR* x) {
        Capture& c = of(x);
        c.flush();
        c.own->x_destroy(x);
    }
    static bool_t control(XDR* x, int r, void* i) { return of(x).own->x_control(x, r, i); }
};

NetStream::~NetStream() {
    capture(nullptr);
    delete capture_;
    if (xdrValid_) xdr_destroy(&xdr_);
}

void NetStream::capture(std::string* out) {
    if (capture_ && capture_->out) {
        capture_->flush();
        // What was kept is what the text holds, without much room to spare.
        std::string& kept = *capture_->out;
        kept.resize(capture_->used);
        if (kept.capacity() > kept.size() + kept.size() / 4 + 64) kept.shrink_to_fit();
        if (!out) {
            xdr_.x_ops = capture_->own;
            capture_->out = nullptr;
            return;
        }
    }
    if (!out) return;
    if (!xdrValid_ || !xdr_.x_ops) return;
    if (!capture_) capture_ = new Capture();
    if (!capture_->out) {
        capture_->own = xdr_.x_ops;
        capture_->ops = *xdr_.x_ops;
        if (capture_->own->x_getlong) capture_->ops.x_getlong = &Capture::getlong;
        if (capture_->own->x_putlong) capture_->ops.x_putlong = &Capture::putlong;
        if (capture_->own->x_getbytes) capture_->ops.x_getbytes = &Capture::getbytes;
        if (capture_->own->x_putbytes) capture_->ops.x_putbytes = &Capture::putbytes;
        if (capture_->own->x_getpostn) capture_->ops.x_getpostn = &Capture::getpostn;
        if (capture_->own->x_setpostn) capture_->ops.x_setpostn = &Capture::setpostn;
        if (capture_->own->x_inline) capture_->ops.x_inline = &Capture::inlined;
        if (capture_->own->x_destroy) capture_->ops.x_destroy = &Capture::destroy;
        if (capture_->own->x_control) capture_->ops.x_control = &Capture::control;
        xdr_.x_ops = &capture_->ops;
    }
    capture_->out = out;
    capture_->used = out->size();
    capture_->from = capture_->to = nullptr;
    out->resize(std::max(out->capacity(), capture_->used + 256));
}

int NetStream::route(unsigned& v) {
    noteRead();
    return xdr_u_int(&xdr_, &v) ? 1 : 0;
}

// A 64-bit int is its high word, then its low word (XDR's hyper); moved in place where the
// record stream's buffer has room for both, else by the XDR call.
int NetStream::route(long long& v) {
    if (int32_t* p = XDR_INLINE(&xdr_, 8)) {
        if (isDecoding()) {
            atRecordStart_ = false;
            v = (long long)((unsigned long long)getWord(p) << 32 | getWord(p + 1));
        } else if (isEncoding()) {
            putWord(p, (uint32_t)((unsigned long long)v >> 32));
            putWord(p + 1, (uint32_t)v);
        }
        return 1;
    }
    noteRead();
    quad_t q = v;
    if (!xdr_hyper(&xdr_, &q)) return 0;
    v = q;
    return 1;
}

int NetStream::route(unsigned long long& v) {
    long long w = (long long)v;
    if (!route(w)) return 0;
    v = (unsigned long long)w;
    return 1;
}

int NetStream::route(double& v) {
    noteRead();
    return xdr_double(&xdr_, &v) ? 1 : 0;
}

// A string is its length and its bytes padded to a multiple of four (XDR). Where the record
// stream's buffer holds the whole field it is moved in one piece (xdr_inline); across a
// buffer or fragment boundary the XDR calls move it.
int NetStream::route(string& v) {
    noteRead();
    if (isEncoding()) {
        u_int n = (u_int)v.length();
        u_int padded = (n + 3) & ~3u;
        if (int32_t* p = XDR_INLINE(&xdr_, 4 + padded)) {
            putWord(p, n);
            char* b = reinterpret_cast<char*>(p) + 4;
            memcpy(b, v.c_str(), n);
            memset(b + n, 0, padded - n);
            return 1;
        }
        return xdr_u_int(&xdr_, &n) && xdr_opaque(&xdr_, const_cast<char*>(v.c_str()), n) ? 1 : 0;
    }
    if (isDecoding()) {
        u_int n = 0;
        if (int32_t* p = XDR_INLINE(&xdr_, 4)) n = getWord(p);
        else if (!xdr_u_int(&xdr_, &n)) return 0;
        if (n > maxItemBytes) {
            dprintfx(D_ALWAYS, "%s: refused a string of %u bytes (at most %u).\n", dprintf_command(), n,
                     maxItemBytes);
            return 0;
        }
        if (char* b = reinterpret_cast<char*>(XDR_INLINE(&xdr_, (n + 3) & ~3u))) {
            v.clear();
            v.append(b, (int)n);
            return 1;
        }
        char small[256];
        if (n <= sizeof small) {
            if (!xdr_opaque(&xdr_, small, n)) return 0;
            v = string(small, (int)n);
            return 1;
        }
        // A long text is kept as its bytes arrive, so a length that the record does not back
        // reserves nothing. The pieces are multiples of four bytes: only the last one is
        // padded, as the whole text would be.
        constexpr u_int piece = 64u << 10;
        std::vector<char> big;
        for (u_int left = n; left > 0;) {
            u_int k = left < piece ? left : piece;
            size_t at = big.size();
            big.resize(at + k);
            if (!xdr_opaque(&xdr_, big.data() + at, k)) return 0;
            left -= k;
        }
        v = string(big.data(), (int)n);
        return 1;
    }
    return 1;
}

int NetStream::route(char*& v) {
    noteRead();
    if (isEncoding()) {
        char* p = v ? v : const_cast<char*>("");
        return xdr_string(&xdr_, &p, maxItemBytes) ? 1 : 0;
    }
    if (isDecoding()) {
        char* p = nullptr;
        if (!xdr_string(&xdr_, &p, maxItemBytes)) {
            free(p);
            return 0;
        }
        v = p;
        return 1;
    }
    return 1;
}

int NetStream::route(datum& v) {
    noteRead();
    if (isEncoding()) {
        if (v.dsize < 0) return 0;
        u_int n = (u_int)v.dsize;
        char* p = v.dptr;
        return xdr_bytes(&xdr_, &p, &n, maxItemBytes) ? 1 : 0;
    }
    if (isDecoding()) {
        char* p = nullptr;
        u_int n = 0;
        if (!xdr_bytes(&xdr_, &p, &n, maxItemBytes)) {
            free(p);
            dprintfx(D_XDR, "%s: byte buffer not read (bad or longer than %u bytes).\n",
                     __PRETTY_FUNCTION__, maxItemBytes);
            return 0;
        }
        v.dptr = p;
        v.dsize = (int)n;
        return 1;
    }
    return 1;
}

bool_t NetStream::endofrecord(bool_t now) {
    bool_t rc = xdrrec_endofrecord(&xdr_, now);
    dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

bool_t NetStream::skiprecord() {
    dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    // The buffer may be read again: what the capture took from it is kept first.
    if (capture_ && capture_->out) capture_->flush();
    bool_t ok = xdrrec_skiprecord(&xdr_);
    atRecordStart_ = ok && xdr_.x_op == XDR_DECODE;
    if (ok) ++recordsSkipped_;
    return ok;
}

namespace {
// A header this program writes names a sender kind the list gives the number; one that does
// not is logged (once per number and kind), so that a test sees it in the log.
void checkSender(unsigned w) {
    int number = routeNumber(w), kind = routeSender(w);
    if (number == transNumber(Trans::EndOfTransmission) || kind <= 0 || kind >= 16) return;
    if (!(brev::tk::ANY & (1u << kind))) return;  // the job-queue and history record kinds
    const brev::TransInfo* info = brev::transactionInfo(number);
    if (info && (info->senders & (1u << kind))) return;
    static std::atomic<uint32_t> seen[16][8];
    uint32_t bit = 1u << (number % 32);
    if (seen[kind][(number / 32) % 8].fetch_or(bit) & bit) return;
    char k[32];
    dprintfx(D_ALWAYS, "%s: Transaction %d (%s) is sent as %s, which the transaction list does not name among its senders.\n",
             dprintf_command(), number, transaction_name(number), brev::kindSetText(1u << kind, k, sizeof k));
}
}  // namespace

int NetStream::routeHeader() {
    if (isEncoding()) {
        unsigned w = routeWord_;
        checkSender(w);
        int version = headerVersion_;
        if (!route(w) || !route(version)) return 0;
        if (!credentialed_) return 1;
        string cred;
        // Over TLS the peer's certificate stands for the sender: the credential is empty.
        if (!tls_ && (!credentialSent_ || credentialEveryHeader_)) {
            std::string made, error;
            // Bound to the machine this stream's socket reaches.
            if (!brev::makeCredential(w, brev::receiverOfConnection(get_fd()), made, error)) {
                dprintfx(D_ALWAYS, "%s: Cannot get a credential for transaction %d (%s): %s.\n", dprintf_command(),
                         routeNumber(w), transaction_name(routeNumber(w)), error.c_str());
                return 0;
            }
            cred = string(made.c_str());
            credentialSent_ = true;
        }
        return route(cred);
    }
    unsigned w = 0;
    int version = 0;
    if (!route(w) || !route(version)) return 0;
    credential_.clear();
    if (credentialed_) {
        string cred;
        if (!route(cred)) return 0;
        credential_ = cred.c_str();
    }
    if (version < 1) {
        dprintfx(D_ALWAYS, "%s: refused a transaction header with protocol version %d (route word 0x%08x).\n",
                 dprintf_command(), version, w);
        return 0;
    }
    routeWord_ = w;
    peerVersion_ = version;
    return 1;
}

// ---- record stream ----

NetRecordStream::NetRecordStream(FileDesc* fd, bool ownFd, unsigned sendSize, unsigned recvSize)
    : ownFd_(ownFd) {
    brev::installVectorRouters();
    fd_ = fd;
    // Connections between machines carry credentials; Unix-domain ones are known by their
    // peer credentials instead.
    if (fd && fd->fd() >= 0) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (getsockname(fd->fd(), (sockaddr*)&a, &len) == 0 &&
            getsockopt(fd->fd(), SOL_SOCKET, SO_TYPE, &type, &tlen) == 0) {
            if (a.ss_family == AF_INET || a.ss_family == AF_INET6) setCredentialed(true, type == SOCK_DGRAM);
            streamSocket_ = type == SOCK_STREAM;
        }
    }
    tls_ = dynamic_cast<SslFileDesc*>(fd) != nullptr;
    xdrrec_create(&xdr_, sendSize, recvSize, this, &NetRecordStream::readIt,
                  &NetRecordStream::writeIt);
    xdrValid_ = true;
    xdr_.x_op = XDR_DECODE;
    // Position the reader at the start of the first record (no input is read here).
    xdrrec_skiprecord(&xdr_);
}

NetRecordStream::NetRecordStream(datum* buf, xdr_op op) : mem_(buf) {
    brev::installVectorRouters();

    xdrrec_create(&xdr_, 4096, 4096, this, &NetRecordStream::readIt, &NetRecordStream::writeIt);
    xdrValid_ = true;
    xdr_.x_op = op;
    xdrrec_skiprecord(&xdr_);
}

NetRecordStream::~NetRecordStream() {
    // Fragments of a record never ended go as they would have gone without being kept.
    if (!pending_.empty()) sendPending();
    if (xdrValid_) {
        xdr_destroy(&xdr_);
        xdrValid_ = false;
    }
    if (ownFd_) delete fd_;
    if (out_ && outCap_ <= kKeptMax && outCap_ > kept.cap) {
        free(kept.p);
        kept.p = out_;
        kept.cap = outCap_;
    } else {
        free(out_);
    }
}

int NetRecordStream::readIt(void* handle, void* buf, int n) {
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (n <= 0) return 0;
    if (s->mem_) {
        unsigned have = s->mem_->dsize > 0 ? (unsigned)s->mem_->dsize : 0;
        if (s->memPos_ >= have) return -1;  // end of the buffer ends the read
        unsigned k = have - s->memPos_;
        if (k > (unsigned)n) k = (unsigned)n;
        memcpy(buf, s->mem_->dptr + s->memPos_, k);
        s->memPos_ += k;
        return (int)k;
    }
    if (!s->fd_) return -1;
    if (s->aheadPos_ < s->ahead_.size()) {
        size_t k = std::min((size_t)n, s->ahead_.size() - s->aheadPos_);
        memcpy(buf, s->ahead_.data() + s->aheadPos_, k);
        s->aheadPos_ += k;
        if (s->aheadPos_ == s->ahead_.size()) {
            s->ahead_.clear();
            s->aheadPos_ = 0;
        }
        return (int)k;
    }
    ssize_t r = s->readFromFd(static_cast<char*>(buf), (size_t)n);
    return r <= 0 ? -1 : (int)r;  // end of file or error: the XDR read fails
}

ssize_t NetRecordStream::readFromFd(char* buf, size_t n) {
    // A reader's peer may wait for what was written before.
    if (!pending_.empty() && !sendPending()) return -1;
    if (readTimedOut_) {
        errno = ETIMEDOUT;
        return -1;
    }
    int saved = fd_->readTimeout();
    if (timeout_interval > 0 && saved == 0) fd_->setReadTimeout(timeout_interval);
    ssize_t r = fd_->read(buf, n);
    fd_->setReadTimeout(saved);
    if (r < 0 && errno == ETIMEDOUT) readTimedOut_ = true;
    if (r > 0) marks_.feed(buf, (size_t)r);
    return r;
}

void NetRecordStream::MarkReader::feed(const char* p, size_t n) {
    while (n > 0) {
        if (!inFragment) {
            header = (header << 8) | (unsigned char)*p++;
            --n;
            if (++headerBytes < 4) continue;
            headerBytes = 0;
            last = (header & 0x80000000u) != 0;
            left = header & 0x7fffffffu;
            header = 0;
            inFragment = true;
        } else {
            size_t k = std::min((size_t)left, n);
            left -= (uint32_t)k;
            p += k;
            n -= k;
        }
        if (inFragment && left == 0) {
            inFragment = false;
            if (last) ++ended;
        }
    }
}

bool NetRecordStream::readRecordAhead(size_t limit) {
    if (mem_ || !fd_) return true;
    char buf[4096];
    while (marks_.ended <= recordsSkipped_) {
        size_t kept = ahead_.size() - aheadPos_;
        if (kept >= limit) return true;
        size_t want = std::min(std::min(marks_.want(), sizeof buf), limit - kept);
        ssize_t r = readFromFd(buf, want);
        if (r <= 0) return false;
        ahead_.append(buf, (size_t)r);
    }
    return true;
}

int NetRecordStream::writeIt(void* handle, void* buf, int n) {
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (n < 0) return -1;
    if (s->mem_) {
        if (s->outLen_ + (size_t)n > (size_t)0x7fffffff) return -1;  // a datum holds an int size
        if (!s->out_ && kept.p) {
            s->out_ = kept.p;
            s->outCap_ = kept.cap;
            kept.p = nullptr;
            kept.cap = 0;
        }
        if (s->outLen_ + (size_t)n > s->outCap_) {
            size_t cap = s->outCap_ ? s->outCap_ * 2 : 64 * 1024;
            while (cap < s->outLen_ + (size_t)n) cap *= 2;
            char* p = (char*)realloc(s->out_, cap);
            if (!p) return -1;
            s->out_ = p;
            s->outCap_ = cap;
        }
        memcpy(s->out_ + s->outLen_, buf, (size_t)n);
        s->outLen_ += (size_t)n;
        s->mem_->dptr = s->out_;
        s->mem_->dsize = (int)s->outLen_;
        return n;
    }
    if (!s->fd_) return -1;
    if (s->holding_) {
        if (s->held_.size() + (size_t)n <= s->holdMost_) {
            s->held_.append((const char*)buf, (size_t)n);
            return n;
        }
        // Too much to keep: what was kept goes first, then this and the rest as they come.
        if (!s->sendHeld()) return -1;
    }
    // The XDR routines hand over one fragment at a time, its mark first; the mark's top bit
    // is set on a record's last fragment (and on a buffer that begins with a record ended
    // without being sent, which is written as it comes).
    const char* p = static_cast<const char*>(buf);
    // After a failed write each fragment is written as it comes again, and fails as it did.
    if (s->coalesce_ && n >= 4 && !s->writeFailed_ && !s->writeTimedOut_) {
        bool last = ((unsigned char)p[0] & 0x80) != 0;
        if (!last && s->pending_.size() + (size_t)n <= kPendingMost) {
            s->pending_.append(p, (size_t)n);
            return n;
        }
        if (!s->pending_.empty()) {
            s->pending_.append(p, (size_t)n);
            return s->sendPending() ? n : -1;
        }
    }
    return s->writeOut(p, (size_t)n) ? n : -1;
}

bool NetRecordStream::writeOut(const char* p, size_t n) {
    if (writeTimedOut_) {
        errno = ETIMEDOUT;
        return false;
    }
    ssize_t w = fd_->write(p, n);
    writeFailed_ = w < 0 || (size_t)w != n;
    if (!writeFailed_) return true;
    // A send that waited out the socket's time-out (SO_SNDTIMEO answers EAGAIN, which is
    // EWOULDBLOCK here).
    if (w < 0 && (errno == EAGAIN || errno == ETIMEDOUT)) writeTimedOut_ = true;
    return false;
}

bool NetRecordStream::sendPending() {
    std::string bytes;
    bytes.swap(pending_);
    return fd_ && writeOut(bytes.data(), bytes.size());
}

bool NetRecordStream::sendHeld() {
    holding_ = false;
    std::string bytes;
    bytes.swap(held_);
    // Fragments kept before the holding began go first.
    if (!pending_.empty() && !sendPending()) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // In pieces an int can count.
        const size_t n = std::min(bytes.size() - done, (size_t)(1u << 30));
        if (!fd_ || !writeOut(bytes.data() + done, n)) return false;
        done += n;
    }
    return true;
}

int NetRecordStream::get_fd() { return fd_ ? fd_->fd() : -1; }

int NetRecordStream::read(void* buf, unsigned n) {
    if (!pending_.empty() && !sendPending()) return -1;
    return fd_ ? (int)fd_->read(buf, n) : -1;
}

int NetRecordStream::recvfrom(void* buf, unsigned n) {
    if (!fd_) return -1;
    peerAddrLen = sizeof peerAddr;
    return (int)fd_->recvfrom(buf, n, 0, (struct sockaddr*)&peerAddr, &peerAddrLen);
}

int NetRecordStream::write(void* buf, unsigned n) {
    if (!pending_.empty() && !sendPending()) return -1;
    return fd_ ? (int)fd_->write(buf, n) : -1;
}

int NetRecordStream::send(void* buf, unsigned n) {
    if (!pending_.empty() && !sendPending()) return -1;
    return fd_ ? (int)fd_->send(buf, n, 0) : -1;
}

int NetRecordStream::sendto(void* buf, unsigned n) {
    if (!fd_) return -1;
    return (int)fd_->sendto(buf, n, 0, (struct sockaddr*)&peerAddr, peerAddrLen);
}
