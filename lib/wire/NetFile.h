#pragma once
// NetFile: one file moved over a stream (executables and job command files to the
// scheduler daemon, the executable to the starter, history files to a query).
//
// On the wire (docs/protocol.md): the file's size (XDR unsigned hyper), then the
// contents in blocks of at most blockSize bytes, each an XDR counted byte string, and
// send() closes the record, so that one file fills one record.
#include <functional>

#include "core/String.h"

class BvStream;
class FileDesc;

class NetFile {
public:
    // The name is used in log lines; the descriptor is the open file (not owned).
    NetFile(const char* name, FileDesc* file, BvStream& s);

    // Sends the whole file from its current position to its end; the byte count, or
    // -1 with errno set.
    long long send();
    // Receives one file into the descriptor; the byte count, or -1 with errno set. A
    // size above maxBytes or a block longer than announced is refused.
    long long receive();
    // The same, after `acceptSize` agreed to the announced size; a refusal fails with ENOSPC
    // before any byte is read or written (a file fault).
    long long receive(const std::function<bool(unsigned long long)>& acceptSize);

    // Bytes moved so far.
    unsigned long long bytes() const { return bytes_; }
    // After a failed send or receive: true when the local file failed (it could not be read
    // or written), false when the stream did.
    bool fileFault() const { return fileFault_; }
    const string& name() const { return name_; }

    static constexpr unsigned blockSize = 64 * 1024;
    static unsigned long long maxBytes;  // largest file a receiver accepts (64 GiB)

private:
    string name_;
    FileDesc* file_;
    BvStream& stream_;
    unsigned long long bytes_ = 0;
    bool fileFault_ = false;
};
