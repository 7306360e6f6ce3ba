#include "wire/PipedNetFile.h"

#include <errno.h>
#include <string.h>

#include "core/BvError.h"
#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/NetFile.h"

PipedNetFile::PipedNetFile(const char* name, FileDesc* file, BvStream& in, BvStream& out)
    : name_(name ? name : ""), file_(file), in_(in), out_(out) {}

namespace {
[[noreturn]] void raise(const NetFile& nf, const char* what, int err) {
    char buf[128];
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
