#pragma once
// BvStream: the stream every encoder, decoder and handler takes. It adds to the record
// stream the routing of elements (tag and body, wire/Element.h) and of vectors, and
// the transaction's element filter.
#include "containers/Vector.h"
#include "wire/NetStream.h"
#include "wire/Transactions.h"

class Element;

// Decides, element by element, what a routed object tree carries to this peer
// (a transaction's enableRoute).
class RouteFilter {
public:
    virtual ~RouteFilter() = default;
    virtual int enableRoute(Element* e) = 0;
};

class BvStream : public NetRecordStream {
public:
    explicit BvStream(FileDesc* fd, bool ownFd = false, unsigned sendSize = 4096,
                      unsigned recvSize = 4096)
        : NetRecordStream(fd, ownFd, sendSize, recvSize) {}
    BvStream(datum* buf, xdr_op op) : NetRecordStream(buf, op) {}

    using NetStream::route;
    // Encoding: the element's tag and body (tag 0 for null). Decoding: a new element
    // made from the tag (Element::route_decode), stored in e.
    int route(Element*& e);
    // Encoding: as above. Decoding: the body is read into *e (which must be set).
    int route(Element* const& e);
    int route(Element& e);
    // Any vector (its own route).
    int route(GenericVector& v);
    // Count, increment, then the items in their own encoding (Vector::route; items of
    // int, unsigned, long long, double, string, datum and Element* can be routed).
    template <class T> int route(Vector<T>& v) { return v.route(*this); }

    // The running transaction's filter; 1 (route it) when none is set.
    int enableRoute(Element* e);
    void setRouteFilter(RouteFilter* f) { filter_ = f; }
    RouteFilter* routeFilter() const { return filter_; }

    // With this set every Context is written in the form by specification, also those
    // that would use their fast path.
    bool specificationOnly = false;

    // Whether the records written to this stream take their own locks around their fields.
    // A writer that already holds what it writes (the history file, which holds the job
    // while it appends it) clears it.
    bool recordLocks = true;

    // Nesting of elements being decoded; the decoder refuses deeper trees.
    int depth = 0;
    static constexpr int maxDepth = 64;
    static constexpr int maxVectorCount = 1 << 22;

    // The route word for a record of the scheduler daemon's job queue (kind 6).
    static constexpr unsigned JobQueueRouteWord = ::routeWord(BV_SCHEDD, BV_JOB_QUEUE_RECORD, Trans::EndOfTransmission);

private:
    RouteFilter* filter_ = nullptr;
};

namespace brev {
// Fills the vector routing hooks of containers/Vector.h and the descriptor hook of
// thread/Process.h (done by every record stream's and descriptor's constructor; calling
// it again does nothing).
void installVectorRouters();
}  // namespace brev
