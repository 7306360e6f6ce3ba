#pragma once
// Round trips through the wire for tests: an element (tag and body) or a message body written
// into one record of a memory stream and read back, with the stream settings a peer would
// have (route word, protocol version). Header only: the model's tests use it without the
// fake peers of the support library.
#include <gtest/gtest.h>

#include <memory>

#include "wire/BvStream.h"
#include "wire/Element.h"

namespace brevtest {

// The settings of both ends of a round trip.
struct WireSettings {
    unsigned routeWord = 0;
    int peerVersion = 203;
};

// A memory record: what an encoder wrote, for a decoder to read.
class WireRecord {
public:
    explicit WireRecord(WireSettings w = {}) : w_(w) {}
    WireRecord(const WireRecord&) = delete;
    WireRecord& operator=(const WireRecord&) = delete;
    // The encoding stream owns the record's bytes; the decoding one goes first.

    // The encoding stream (made on first use); close() ends the record.
    BvStream& out() {
        if (!out_) {
            out_ = std::make_unique<BvStream>(&d_, XDR_ENCODE);
            settle(*out_);
        }
        return *out_;
    }
    bool close() { return out().endofrecord(TRUE) != 0; }
    // A decoding stream over the record as written.
    BvStream& in() {
        if (!in_) {
            in_ = std::make_unique<BvStream>(&d_, XDR_DECODE);
            settle(*in_);
        }
        return *in_;
    }

private:
    void settle(BvStream& s) const {
        s.setRouteWord(w_.routeWord);
        s.setPeerVersion(w_.peerVersion);
    }
    WireSettings w_;
    datum d_{nullptr, 0};
    std::unique_ptr<BvStream> out_, in_;
};

// Writes the element (tag and body) and reads it back as a new element of the class its tag
// names; null (and a test failure) when either way failed. The caller owns the result.
inline Element* roundTripElement(Element* e, WireSettings w = {}) {
    WireRecord r(w);
    Element* sent = e;
    if (!r.out().route(sent) || !r.close()) {
        ADD_FAILURE() << "the element could not be written";
        return nullptr;
    }
    Element* got = nullptr;
    if (!Element::route_decode(r.in(), got)) {
        ADD_FAILURE() << "the element could not be read back";
        return nullptr;
    }
    return got;
}

// The same, as the class T (a test failure when the element read is of another class). The
// result holds one reference for the caller (`label`).
template <class T>
T* roundTripAs(Element* e, const char* label = "test", WireSettings w = {}) {
    Element* got = roundTripElement(e, w);
    T* t = dynamic_cast<T*>(got);
    if (got && !t) {
        ADD_FAILURE() << "the element came back as a " << got->type_name();
        disposeElement(got);
        return nullptr;
    }
    if (t) t->get_ref(label);
    return t;
}

// A message body (encode/decode) written and read back into `out`; true when both ways
// succeeded.
template <class Body>
bool roundTripBody(const Body& in, Body& out, WireSettings w = {}) {
    WireRecord r(w);
    if (!in.encode(r.out()) || !r.close()) return false;
    return out.decode(r.in()) != 0;
}

}  // namespace brevtest
