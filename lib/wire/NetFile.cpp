#include "wire/NetFile.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

unsigned long long NetFile::maxBytes = 64ULL << 30;

NetFile::NetFile(const char* name, FileDesc* file, BvStream& s)
    : name_(name), file_(file), stream_(s) {}

long long NetFile::send() {
    bytes_ = 0;
    fileFault_ = true;
    if (!file_ || file_->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    if (fstat(file_->fd(), &st) < 0) return -1;
    fileFault_ = false;
    off_t pos = lseek(file_->fd(), 0, SEEK_CUR);
    if (pos < 0 || pos > st.st_size) pos = 0;
    unsigned long long size = (unsigned long long)(st.st_size - pos);
    stream_.encode();
    if (!stream_.route(size)) {
        errno = EIO;
        return -1;
    }
    // A small file (a job's script, say) takes a buffer of its own size, not a zeroed block.
    std::vector<char> buf(size < blockSize ? (size_t)size : (size_t)blockSize);
    while (bytes_ < size) {
        unsigned long long left = size - bytes_;
        size_t want = left < blockSize ? (size_t)left : blockSize;
        ssize_t r = file_->read(buf.data(), want);
        if (r <= 0) {
            // The file shrank while it was being sent: the receiver would wait for
            // bytes that never come, so the transfer fails here.
            if (r == 0) errno = EIO;
            dprintfx(D_ALWAYS, "%s: cannot read %s after %llu of %llu bytes, errno = %d.\n",
                     __PRETTY_FUNCTION__, name_.c_str(), bytes_, size, errno);
            fileFault_ = true;
            return -1;
        }
        datum d = {buf.data(), (int)r};
        if (!stream_.route(d)) {
            errno = EIO;
            return -1;
        }
        bytes_ += (unsigned long long)r;
    }
    if (!stream_.endofrecord(TRUE)) {
        errno = EIO;
        return -1;
    }
    return (long long)bytes_;
}

long long NetFile::receive() { return receive(nullptr); }

long long NetFile::receive(const std::function<bool(unsigned long long)>& acceptSize) {
    bytes_ = 0;
    fileFault_ = true;
    if (!file_ || file_->fd() < 0) {
        errno = EBADF;
        return -1;
    }
    fileFault_ = false;
    stream_.decode();
    unsigned long long size = 0;
    if (!stream_.route(size)) {
        errno = EIO;
        return -1;
    }
    if (size > maxBytes) {
        dprintfx(D_ALWAYS, "%s: refused %s: %llu bytes announced, at most %llu accepted.\n",
                 __PRETTY_FUNCTION__, name_.c_str(), size, maxBytes);
        errno = EFBIG;
        return -1;
    }
    if (acceptSize && !acceptSize(size)) {
        fileFault_ = true;
        errno = ENOSPC;
        return -1;
    }
    // A small file (a job's script, say) takes a buffer of its own size, not a zeroed block.
    std::vector<char> buf(size < blockSize ? (size_t)size : (size_t)blockSize);
    while (bytes_ < size) {
        unsigned long long left = size - bytes_;
        u_int cap = left < blockSize ? (u_int)left : blockSize;
        char* p = buf.data();
        u_int n = 0;
        // xdr_bytes refuses a block longer than cap, so a block cannot run past the
        // announced size or the buffer.
        if (!xdr_bytes(stream_.xdr(), &p, &n, cap) || n == 0) {
            dprintfx(D_ALWAYS, "%s: bad or missing block for %s after %llu of %llu bytes.\n",
                     __PRETTY_FUNCTION__, name_.c_str(), bytes_, size);
            errno = EIO;
            return -1;
        }
        if (file_->write(p, n) != (ssize_t)n) {
            fileFault_ = true;
            return -1;
        }
        bytes_ += n;
    }
    return (long long)bytes_;
}
