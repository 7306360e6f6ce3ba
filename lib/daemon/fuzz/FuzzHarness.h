#pragma once
// What the decoder fuzz targets share: a quiet process set up once (log lines dropped, host
// names never looked up, a small configuration in force), the stream a peer's bytes are read
// from, and the table of decoder entry points each target chooses from.
//
// An input is [entry][mode][bytes ...]. The first byte picks the entry of the target's table
// (modulo its length), the second the stream settings below; the rest is what a peer sent.
// Binary entries read it as the body of one record (the record mark is added here); the
// transaction header entry reads it as the raw bytes of a connection; text entries read it
// as a file's text.
//
// Adding a decoder is one line in a target's table. A message body type with
// `int decode(BvStream&)` and `int encode(BvStream&) const` takes `&decodeBody<Type>`.
#include <stdint.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wire/Element.h"
#include "wire/BvStream.h"

namespace brev::fuzz {

struct Input {
    const uint8_t* data = nullptr;  // what the peer sent (after the two selector bytes)
    size_t size = 0;
    uint8_t mode = 0;

    // Mode bits 0-1: the peer's protocol version (203, 200, 150, 90).
    int peerVersion() const;
    // Bits 2-3: the stream's list merge mode (0, 1, 2; 3 reads as 1).
    int mergeMode() const;
    // Bit 4: a decoded value is written again in the form by specification only.
    bool specificationOnly() const { return (mode & 0x10) != 0; }
    // Bits 5-6: the route word the stream carries (none, a history record, a hierarchical
    // failure report, a job queue record); some encoders and locks depend on it.
    unsigned routeWord() const;
    // Bit 7: the encoder's list locate and owner settings are 0 instead of the lists' own.
    bool listFlagsOff() const { return (mode & 0x80) != 0; }

    std::string text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

struct Entry {
    const char* name;
    void (*run)(const Input&);
};
using Table = std::span<const Entry>;

// The tables of the targets (one per layer).
Table wireEntries();
Table modelEntries();
Table configEntries();
Table commandEntries();

// Sets the process up; later calls do nothing. Set BREV_FUZZ_LOG in the environment to keep
// the log lines on stderr (when reproducing a failure).
void setUp();

// Runs one fuzz input against a table, then forgets the machine records it made.
int runOne(Table table, const uint8_t* data, size_t size);

// The index of the named entry, or -1.
int entryIndex(Table table, const char* name);

// A decoding stream over the input as the body of one record, with the mode's settings.
class RecordReader {
public:
    explicit RecordReader(const Input& in);
    BvStream& stream() { return *stream_; }

private:
    std::vector<char> bytes_;
    datum buf_{};
    std::unique_ptr<BvStream> stream_;
};

// An encoding stream into memory with the mode's settings.
class RecordWriter {
public:
    explicit RecordWriter(const Input& in);
    BvStream& stream() { return *stream_; }
    // Closes the record; the bytes written so far (record marks included).
    std::vector<char> finish();

private:
    datum buf_{};
    std::unique_ptr<BvStream> stream_;
};

// Writes the element again (tag and body), as a peer that forwards it would.
void reencode(Element* e, const Input& in);

// Decodes one element of the tag read from the wire into the object `make` gives (the
// reader's own class), writes it again, and lets it go.
template <class T, T* (*Make)()>
void decodeObject(const Input& in) {
    T* o = Make();
    o->get_ref("fuzz");
    {
        RecordReader r(in);
        Element* e = o;
        if (Element::route_decode(r.stream(), e)) reencode(o, in);
    }
    o->rel_ref("fuzz");
}

template <class T>
T* makeNew() {
    return new T();
}

// A message body: decoded, and written again when it was accepted.
template <class Body>
void decodeBodyValue(Body& b, const Input& in) {
    RecordReader r(in);
    if (!b.decode(r.stream())) return;
    RecordWriter w(in);
    b.encode(w.stream());
    w.finish();
}

template <class Body>
void decodeBody(const Input& in) {
    Body b;
    decodeBodyValue(b, in);
}

// A message body that is only ever read here (its sender writes it in parts): decoded, and
// what it took let go.
template <class Body>
void decodeBodyOnly(const Input& in) {
    RecordReader r(in);
    Body b;
    b.decode(r.stream());
}

}  // namespace brev::fuzz
