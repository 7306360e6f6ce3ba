#pragma once
// The message bodies of the user proxy's pipes (docs/protocol.md, "The user proxy's pipes"),
// used by bvuserproxy, by the scheduler daemon's side and by the test driver that plays it.
// Each message is one record: the writer closes it with endofrecord(TRUE).
#include "containers/Vector.h"
#include "core/String.h"

class BvStream;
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

    int encode(BvStream& s);
    int decode(BvStream& s);
};

// The file lists of one operation, in one record: the names to read (read bit), to write
// (write bit), to delete (delete bit), each list only when its bit is set.
struct ProxyFileLists {
    int mode = 0;
    Vector<string> toRead, toWrite, toDelete;

    int encode(BvStream& s);
    // Refuses a list with an empty name.
    int decode(BvStream& s);
};

// The re-parsed job's record: the route word (XDR unsigned: sender 8, receiver 2, the route
// number) and then the object as an element (tag and body).
int encodeRoutedObject(BvStream& s, unsigned routeWord, Element& object);
// Reads such a record into `object` (the tag on the wire must be its sub_type); 0 when the
// route word is not `expected` or the object cannot be read.
int decodeRoutedObject(BvStream& s, unsigned expected, Element& object);

}  // namespace brev::wire
