/*
 * Moves one file body between a local file and a stream, or straight from one stream to the other.
 * Sending and receiving leave the framing to a NetFile and turn its negative result into a thrown
 * BvError. The relay reads the size and the blocks itself, holding one block at a time.
 */
#include "wire/PipedNetFile.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "core/BvError.h"
#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/NetFile.h"

PipedNetFile::PipedNetFile(const char* name, FileDesc* file, BvStream& in, BvStream& out)
    : name_(name ? name : ""), file_(file), in_(in), out_(out) {}

namespace {
[[noreturn]] void raise(const NetFile& nf, const char* what, int err) {
    char buf[128];
    // The GNU strerror_r may return its own text and leave buf untouched, so the message uses the
    // returned pointer.
    const char* text = strerror_r(err, buf, sizeof buf);
    BvError e(D_ALWAYS, nf.fileFault() ? BvError::BV_WARNING : BvError::BV_ERROR, nullptr, 0, 0,
              "Cannot %s file %s after %llu bytes: %s, errno = %d (%s).\n", what, nf.name().c_str(),
              nf.bytes(), nf.fileFault() ? "the local file failed" : "the pipe failed", err, text);
    throw e;
}
}  // namespace

long long PipedNetFile::sendFile() {
    NetFile nf(name_.c_str(), file_, out_);
    long long n = nf.send();
    if (n >= 0) return n;
    // Saved first, since closing the record can write to the descriptor and overwrite errno.
    int err = errno;
    // The body's record is closed wherever it stopped: the reader sees it end early.
    if (nf.fileFault()) out_.endofrecord(TRUE);
    raise(nf, "send", err);
}

long long PipedNetFile::receiveFile() {
    NetFile nf(name_.c_str(), file_, in_);
    long long n = nf.receive();
    if (n >= 0) return n;
    raise(nf, "receive", errno);
}

long long PipedNetFile::forward() {
    unsigned long long size = 0, moved = 0;
    auto fail = [&](bool readSide, const char* why) {
        if (readSide) out_.endofrecord(TRUE);
        BvError e(D_ALWAYS, readSide ? BvError::BV_WARNING : BvError::BV_ERROR, nullptr, 0, 0,
                  "Cannot forward file %s after %llu of %llu bytes: %s.\n", name_.c_str(), moved, size, why);
        throw e;
    };
    in_.decode();
    out_.encode();
    if (!in_.route(size)) fail(true, "its size could not be read");
    if (size > NetFile::maxBytes) fail(true, "it is larger than a receiver accepts");
    if (!out_.route(size)) fail(false, "the receiving stream failed");
    std::vector<char> buf(size < NetFile::blockSize ? (size_t)size : (size_t)NetFile::blockSize);
    while (moved < size) {
        unsigned long long left = size - moved;
        u_int cap = left < NetFile::blockSize ? (u_int)left : NetFile::blockSize;
        char* p = buf.data();
        u_int n = 0;
        // p already points at buf, so xdr_bytes fills it instead of allocating. cap refuses a
        // block longer than what remains: with size 10 and 6 bytes moved, a block of 5 fails
        // against 4. An empty block is refused because moved would not advance.
        if (!xdr_bytes(in_.xdr(), &p, &n, cap) || n == 0) fail(true, "the body ended early or a block was refused");
        datum d = {p, (int)n};
        if (!out_.route(d)) fail(false, "the receiving stream failed");
        moved += n;
    }
    if (!out_.endofrecord(TRUE)) fail(false, "the receiving stream failed");
    return (long long)moved;
}
