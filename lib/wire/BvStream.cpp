/*
 * Routes object trees and vectors over the stream. An element goes out through writeElement as its
 * type tag and then its body, and comes back through Element::route_decode. Vectors reach the
 * stream's routines through function pointers that installVectorRouters fills, so it must run
 * before a vector is routed.
 */
#include "wire/BvStream.h"

#include "containers/Vector.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "thread/Process.h"

// A null element is its tag alone; no body follows it.
static int writeElement(BvStream& s, Element* e) {
    int tag = e ? e->sub_type() : BV_NULL_ELEMENT;
    if (!s.route(tag)) return 0;
    return e ? e->route(s) : 1;
}

int BvStream::route(Element*& e) {
    if (isEncoding()) return writeElement(*this, e);
    if (isDecoding()) return Element::route_decode(*this, e);
    return 1;
}

int BvStream::route(Element* const& e) {
    if (isEncoding()) return writeElement(*this, e);
    if (isDecoding()) {
        // The body needs an existing object to land in, so null is refused before anything is
        // read.
        if (!e) return 0;
        Element* target = e;
        return Element::route_decode(*this, target);
    }
    return 1;
}

int BvStream::route(Element& e) {
    Element* p = &e;
    // The cast selects the overload that decodes in place; plain p would bind to the Element*&
    // one.
    return route(static_cast<Element* const&>(p));
}

int BvStream::route(GenericVector& v) { return v.route(*this); }

int BvStream::enableRoute(Element* e) { return filter_ ? filter_->enableRoute(e) : 1; }

namespace {
template <class T> int routeItem(BvStream& s, T& v) { return s.route(v); }
int routeElementItem(BvStream& s, Element*& e) { return s.route(e); }
int isDecodingHook(BvStream& s) { return s.isDecoding() ? 1 : 0; }
int routeIntHook(BvStream& s, int& v) { return s.route(v); }
// Null maps to -1, and makeFileDescHook maps a negative number back to null.
int fileDescNumberHook(FileDesc* f) { return f ? f->fd() : -1; }
FileDesc* makeFileDescHook(int fd) { return fd < 0 ? nullptr : new FileDesc(fd); }
}  // namespace

void brev::installVectorRouters() {
    // A static's initializer runs once, even when several threads arrive together.
    static bool done = [] {
        brev::VectorWire::isDecoding = &isDecodingHook;
        brev::VectorWire::routeInt = &routeIntHook;
        brev::VectorItem<int>::route = &routeItem<int>;
        brev::VectorItem<unsigned>::route = &routeItem<unsigned>;
        brev::VectorItem<long long>::route = &routeItem<long long>;
        brev::VectorItem<unsigned long long>::route = &routeItem<unsigned long long>;
        brev::VectorItem<double>::route = &routeItem<double>;
        brev::VectorItem<string>::route = &routeItem<string>;
        brev::VectorItem<datum>::route = &routeItem<datum>;
        brev::VectorItem<Element*>::route = &routeElementItem;
        brev::fileDescNumber = &fileDescNumberHook;
        brev::makeFileDesc = &makeFileDescHook;
        return true;
    }();
    (void)done;
}
