#pragma once
// PipedNetFile: one file body over the user proxy's two pipe streams (docs/protocol.md,
// "The user proxy's pipes"). The body is a NetFile: one record holding the size and the
// blocks. Both ends of the pipes and the scheduler daemon's relays use it, so the framing
// is one.
//
// A failure raises BvError (by value): severity BV_WARNING when the local file failed (it
// could not be read or written; the streams are still in step), BV_ERROR when a stream did.
// A sender whose file fails part-way closes the record at once, so the reader finds a record
// that ends early, refuses the body and moves on to the next record with its peer.
#include "core/String.h"

class BvStream;
class FileDesc;

class PipedNetFile {
public:
    // `file` is the open local file (not owned); `in` reads from the peer, `out` writes to it.
    PipedNetFile(const char* name, FileDesc* file, BvStream& in, BvStream& out);

    // Sends the file from its current position to its end; the byte count.
    long long sendFile();
    // Receives one body into the file; the byte count. The reader then moves to the next
    // record itself (skiprecord), whether the body was taken or not.
    long long receiveFile();

    // The scheduler daemon's relay: one body read from `in` written to `out` as it comes, with
    // no local file (the daemon opens none of the files it carries for a user): from a
    // child's pipe to a peer's stream or back. The byte count. A body that ends early or is
    // refused (larger than NetFile::maxBytes, a block past the size) raises BV_WARNING after
    // the record on `out` is closed where it stopped (its reader refuses it and stays in
    // step); a failed write raises BV_ERROR.
    long long forward();

    const string& name() const { return name_; }

private:
    string name_;
    FileDesc* file_;
    BvStream& in_;
    BvStream& out_;
};
