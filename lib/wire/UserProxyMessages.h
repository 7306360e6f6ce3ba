#pragma once
// The message bodies of the user proxy's pipes (docs/protocol.md, "The user proxy's pipes"),
// used by bvuserproxy, by the scheduler daemon's side and by the test driver that plays it.
// Each message is one record: the writer closes it with endofrecord(TRUE).
#include "containers/Vector.h"
#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

class Element;

namespace brev::wire {

// Operation bits of the proxy's mode (the options "-r", "-w", "-d"; read and write together
// are the local copy "-rw").
enum : int { PROXY_READ = 4, PROXY_WRITE = 8, PROXY_DELETE = 16 };

// An int flag or acknowledgement; a value of 0 carries the error text after it in the same
// record (withTextOnZero), every other value nothing more.
struct ProxyReply {
    int value = 0;
    string text;
    bool withTextOnZero = true;

    // The fields in wire order, for both directions. Each message sets the stream's direction.
    auto fields() { return fieldList(value, when([this] { return value == 0 && withTextOnZero; }, text)); }
    int encode(BvStream& s) const {
        s.encode();
        return encodeFields(*this, s);
    }
    int decode(BvStream& s) {
        s.decode();
        text = string();
        return decodeAllFields(*this, s);
    }
};

// The file lists of one operation, in one record: the names to read (read bit), to write
// (write bit), to delete (delete bit), each list only when its bit is set.
struct ProxyFileLists {
    int mode = 0;
    Vector<string> toRead, toWrite, toDelete;

    // The fields in wire order, for both directions; a decoder refuses a list with an empty
    // name. Each message sets the stream's direction.
    auto fields() {
        return fieldList(when((mode & PROXY_READ) != 0, toRead, check(NoEmptyName{toRead, "read"})),
                         when((mode & PROXY_WRITE) != 0, toWrite, check(NoEmptyName{toWrite, "write"})),
                         when((mode & PROXY_DELETE) != 0, toDelete, check(NoEmptyName{toDelete, "delete"})));
    }
    int encode(BvStream& s) const {
        s.encode();
        return encodeFields(*this, s);
    }
    int decode(BvStream& s) {
        s.decode();
        return decodeAllFields(*this, s);
    }

    struct NoEmptyName {
        const Vector<string>& names;
        const char* which;  // what the list's files are for
        bool operator()() const;
    };
};

// The re-parsed job's record: the route word (XDR unsigned: sender 8, receiver 2, the route
// number) and then the object as an element (tag and body).
int encodeRoutedObject(BvStream& s, unsigned routeWord, Element& object);
// Reads such a record into `object` (the tag on the wire must be its sub_type); 0 when the
// route word is not `expected` or the object cannot be read.
int decodeRoutedObject(BvStream& s, unsigned expected, Element& object);

}  // namespace brev::wire
