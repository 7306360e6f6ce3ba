#pragma once
// Helpers the model's classes share to route their fields by specification: plain values in
// and out of elements, and arrays of model objects.
#include <vector>

#include "containers/UiList.h"
#include "core/Log.h"
#include "wire/Context.h"
#include "wire/Element.h"
#include "wire/BvStream.h"

namespace brev::wire {

// Set when a decoded element did not hold a value its int field can take (another type, or
// a number out of the field's range); Context::decode then refuses the object.
inline thread_local int fieldRefused = 0;

// Takes a decoded value element (deallocates it); 1 when it held such a value.
inline int takeInt(Element* e, int& v) {
    int rc = e ? e->to_int(v) : 0;
    if (e && !rc) fieldRefused = 1;
    if (e) disposeElement(e);
    return rc;
}
inline int takeInt64(Element* e, long long& v) {
    int rc = e ? e->to_int64(v) : 0;
    if (e && !rc) fieldRefused = 1;
    if (e) disposeElement(e);
    return rc;
}
inline int takeFloat(Element* e, double& v) {
    int rc = e ? e->to_float(v) : 0;
    if (e) disposeElement(e);
    return rc;
}
inline int takeString(Element* e, string& v) {
    int rc = 0;
    if (e && e->type() == BV_STRING) {
        e->to_string(v);
        rc = 1;
    }
    if (e) disposeElement(e);
    return rc;
}
// An array of strings into a vector (the array is deallocated).
inline int takeStrings(Element* e, std::vector<string>& out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    int rc = 0;
    if (a && a->itemType == BV_STRING) {
        out.clear();
        string t;
        for (Element* i : a->items) out.push_back(i->to_string(t));
        rc = 1;
    }
    if (e) disposeElement(e);
    return rc;
}
inline int takeInts(Element* e, std::vector<int>& out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    int rc = 0;
    if (a && a->itemType == BV_INTEGER) {
        out.clear();
        for (Element* i : a->items) {
            int v = 0;
            i->to_int(v);
            out.push_back(v);
        }
        rc = 1;
    }
    if (e) disposeElement(e);
    return rc;
}
inline Element* strings(const std::vector<string>& v) {
    auto* a = new ArrayElement(BV_STRING);
    for (const string& s : v) a->items.push_back(Element::allocate_string(s));
    return a;
}
inline Element* ints(const std::vector<int>& v) {
    auto* a = new ArrayElement(BV_INTEGER);
    for (int i : v) a->items.push_back(Element::allocate_int(i));
    return a;
}

// The objects of a decoded array of type `tag`, each with one reference taken for the
// caller; items of another class are dropped. The array is deallocated.
template <class T>
int takeObjects(Element* e, BV_Type tag, std::vector<T*>& out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a || a->itemType != tag) {
        if (e) disposeElement(e);
        return 0;
    }
    for (Element* i : a->items) {
        T* t = dynamic_cast<T*>(i);
        if (t) {
            t->get_ref("brev::wire::takeObjects");
            out.push_back(t);
        } else {
            disposeElement(i);
        }
    }
    a->items.clear();
    delete a;
    return 1;
}

// Writes `id` and an array of the objects that the stream's filter lets through. The
// objects must be held by their owner (reference count above 0): the temporary array
// leaves them alone.
template <class T>
int routeObjects(BvStream& s, int id, BV_Type tag, const std::vector<T*>& objs) {
    auto* a = new ArrayElement(tag);
    for (T* o : objs)
        if (o && s.enableRoute(o)) a->items.push_back(o);
    int spec = id;
    Element* e = a;
    int rc = s.route(spec) && s.route(e);
    a->items.clear();
    delete a;
    return rc;
}

// The members of a list, in order.
template <class T>
std::vector<T*> listed(const UiList<T>& l) {
    std::vector<T*> v;
    UiLink<T>* c = nullptr;
    while (T* t = l.next(c)) v.push_back(t);
    return v;
}

// Writes one field: the id and the element (which is deallocated).
inline int routeField(BvStream& s, int id, Element* e) {
    if (!e) return 1;
    int spec = id;
    int rc = s.route(spec) && s.route(e);
    disposeElement(e);
    return rc;
}

}  // namespace brev::wire
