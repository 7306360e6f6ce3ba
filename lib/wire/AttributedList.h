#pragma once
// AttributedList<Object, Attribute>: pairs of an object and an attribute record that
// belongs to that object within this list only (a machine and its status, a cluster and
// a step's per-cluster record). The list holds one reference on each object and each
// attribute and never destroys either on its own: an object or attribute goes when its
// last holder lets it go.
//
// The object class provides key(), matches(), enableRoute() and routeFastPath(), and,
// for decoding pairs the list does not hold yet, a static locate(Element* key) (an
// existing object with one reference for the caller) and, optionally, a static
// allocate(Element* key) used when the locate flag is clear. The attribute class is
// default-constructible and routes itself (routeFastPath, and as an element).
//
// Wire forms as for ContextList (docs/protocol.md), without an owner flag, closed by
// ".end of attributed list.".
#include <type_traits>

#include "wire/ContextList.h"

template <class Object, class Attribute>
class AttributedList : public ListContext {
public:
    struct AttributedAssociation {
        // A fresh attribute record for the object.
        explicit AttributedAssociation(Object& o) : object(&o), attribute(new Attribute()) {
            attribute->get_ref(__PRETTY_FUNCTION__);
            object->get_ref(__PRETTY_FUNCTION__);
        }
        // An existing attribute record (null allowed).
        AttributedAssociation(Object& o, Attribute* a) : object(&o), attribute(a) {
            if (attribute) attribute->get_ref(__PRETTY_FUNCTION__);
            object->get_ref(__PRETTY_FUNCTION__);
        }
        ~AttributedAssociation() {
            if (attribute) attribute->rel_ref(__PRETTY_FUNCTION__);
            if (object) object->rel_ref(__PRETTY_FUNCTION__);
        }
        AttributedAssociation(const AttributedAssociation&) = delete;
        AttributedAssociation& operator=(const AttributedAssociation&) = delete;

        Object* object;
        Attribute* attribute;
    };
    typedef typename UiList<AttributedAssociation>::cursor_t cursor_t;

    AttributedList() = default;
    ~AttributedList() override { destroyAll(); }

    BV_Type type() const override { return BV_ATTRIBUTEDLIST; }
    BV_Type sub_type() const override { return BV_ATTRIBUTEDLIST; }
    const char* type_name() const override { return "AttributedList"; }

    int encodeFastPath(BvStream& s) override {
        if (s.peerVersion() < 200) return encodeFastPathToPreOrsine(s);
        int locate = brev::flagForMode(s.listLocateMode, locateFlag);
        int merge = s.listMergeMode;
        if (!s.route(locate) || !s.route(merge)) return 0;
        int saved = s.listLocateMode;
        s.listLocateMode = 2;
        int rc = 1;
        cursor_t c = nullptr;
        while (AttributedAssociation* a = list_.next(c)) {
            if (!sendable(s, a->object)) continue;
            if (!(rc = encodeOneFast(s, a))) break;
        }
        s.listLocateMode = saved;
        return rc && brev::routeMarker(s, ENDOFATTRIBUTEDLIST);
    }

    virtual int encodeFastPathToPreOrsine(BvStream& s) {
        int locate = brev::flagForMode(s.listLocateMode, locateFlag);
        int merge = s.listMergeMode;
        if (s.peerVersion() >= 100 && !s.route(locate)) return 0;
        if (!s.route(merge)) return 0;
        int n = 0;
        cursor_t c = nullptr;
        while (AttributedAssociation* a = list_.next(c))
            if (sendable(s, a->object)) n++;
        if (!s.route(n)) return 0;
        int saved = s.listLocateMode;
        s.listLocateMode = 2;
        int rc = 1;
        c = nullptr;
        while (AttributedAssociation* a = list_.next(c)) {
            if (!sendable(s, a->object)) continue;
            if (!(rc = encodeOneFast(s, a))) break;
        }
        s.listLocateMode = saved;
        return rc;
    }

    int decodeFastPath(BvStream& s, int peerVersion) override {
        const char* where = __PRETTY_FUNCTION__;
        brev::ListHead head;
        if (!brev::decodeListHead(s, peerVersion, locateFlag, nullptr, [this] { destroyAll(); }, head, where))
            return 0;
        const int merge = head.merge;
        const bool counted = head.counted;
        const int n = head.count;
        for (int i = 0; !counted || i < n; i++) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
            if (!counted && brev::isEndMarker(key, ENDOFATTRIBUTEDLIST)) {
                disposeElement(key);
                return 1;
            }
            int type = 0;  // not used: the list knows its object class
            if (!s.route(type)) {
                disposeElement(key);
                return 0;
            }
            int rc = 0;
            Object* located = nullptr;
            AttributedAssociation* a = (merge == 1 || merge == 2) ? findMatch(key) : nullptr;
            if (a) {
                rc = decodePairFast(s, a->object, a->attribute);
            } else if (merge == 2) {
                Object* o = newScratchObject(type, where);
                Attribute* at = new Attribute();
                rc = o ? decodePairFast(s, o, at) : 0;
                if (o) disposeElement(o);
                disposeElement(at);
            } else if ((a = pairForUnknown(key, located, where)) != nullptr) {
                rc = decodePairFast(s, a->object, a->attribute);
            }
            if (located) located->rel_ref(where);
            disposeElement(key);
            if (!rc) return 0;
        }
        return 1;
    }

    int encode(BvStream& s) override {
        const char* where = __PRETTY_FUNCTION__;
        int saved = s.listLocateMode;
        s.listLocateMode = 2;
        int rc = 1;
        if (s.peerVersion() >= 100) {
            rc = saved == 2 ? route_variable(s, BV_ATTRLIST_LOCATE)
                            : brev::routeIntField(s, BV_ATTRLIST_LOCATE, saved ? 1 : 0);
        }
        if (rc) rc = brev::routeIntField(s, BV_ATTRLIST_MERGE_MODE, s.listMergeMode);
        int contents = BV_ATTRLIST_CONTENTS;
        if (rc) rc = s.route(contents);
        cursor_t c = nullptr;
        while (rc) {
            AttributedAssociation* a = list_.next(c);
            if (!a) break;
            if (!sendable(s, a->object)) continue;
            rc = brev::routeKey(s, a->object->key(), ENDOFATTRIBUTEDLIST, where);
            if (!rc) break;
            Element* o = a->object;
            rc = s.route(o);
            // A pair without an attribute sends a null element, so that the receiver
            // always reads three elements per pair.
            Element* at = a->attribute;
            if (rc) rc = s.route(at);
        }
        if (rc) rc = brev::routeMarker(s, ENDOFATTRIBUTEDLIST);
        s.listLocateMode = saved;
        return rc;
    }

    int decode(BV_Specification id, BvStream& s) override {
        const char* where = __PRETTY_FUNCTION__;
        if (id == BV_ATTRLIST_MERGE_MODE) {
            if (!brev::decodeMergeMode(s, where)) return 0;
            if (s.listMergeMode == 0) destroyAll();
            return 1;
        }
        if (id != BV_ATTRLIST_CONTENTS) return Context::decode(id, s);
        int merge = s.listMergeMode;
        for (;;) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
            if (brev::isEndMarker(key, ENDOFATTRIBUTEDLIST)) {
                disposeElement(key);
                return 1;
            }
            int rc = 0;
            Object* located = nullptr;
            AttributedAssociation* a = (merge == 1 || merge == 2) ? findMatch(key) : nullptr;
            if (a) {
                rc = decodePairElements(s, a);
            } else if (merge == 2) {
                Element* o = nullptr;
                Element* at = nullptr;
                rc = Element::route_decode(s, o) && Element::route_decode(s, at);
                disposeElement(o);
                disposeElement(at);
            } else if ((a = pairForUnknown(key, located, where)) != nullptr) {
                rc = decodePairElements(s, a);
            }
            if (located) located->rel_ref(where);
            disposeElement(key);
            if (!rc) return 0;
        }
    }

    Element* fetch(BV_Specification id) override {
        if (id == BV_ATTRLIST_LOCATE) return Element::allocate_int(locateFlag);
        dprintfx(D_PROCESS | D_FULLDEBUG, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                 dprintf_command(), __PRETTY_FUNCTION__, specification_name(id), (long)id);
        dprintfx(D_PROCESS | D_FULLDEBUG, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), __PRETTY_FUNCTION__, specification_name(id), (long)id);
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(BV_Specification id, Element* e) override {
        int v = 0;
        if (id == BV_ATTRLIST_LOCATE && e && e->to_int(v)) locateFlag = v;
        disposeElement(e);
        return 1;
    }

    // Pairs.
    AttributedAssociation* insert_last(Object& o, cursor_t& c) {
        AttributedAssociation* a = new AttributedAssociation(o);
        list_.insert_last(a, c);
        return a;
    }
    AttributedAssociation* insert_last(Object& o, Attribute* at, cursor_t& c) {
        AttributedAssociation* a = new AttributedAssociation(o, at);
        list_.insert_last(a, c);
        return a;
    }
    AttributedAssociation* insert_first(Object& o, Attribute* at, cursor_t& c) {
        AttributedAssociation* a = at ? new AttributedAssociation(o, at) : new AttributedAssociation(o);
        list_.insert_first(a, c);
        return a;
    }
    // Unlinks the first pair; the caller deletes it (releasing both references).
    AttributedAssociation* delete_first() { return list_.delete_first(); }
    // Removes the object's pair (releasing both references); 1 when there was one.
    int remove(Object* o) {
        cursor_t c = nullptr;
        if (!find(o, c)) return 0;
        AttributedAssociation* a = c->elem;
        list_.delete_next(c);
        delete a;
        return 1;
    }
    // Destroys every pair.
    void destroyAll() {
        while (AttributedAssociation* a = list_.delete_first()) delete a;
    }

    // Finds the object's pair (by identity), starting at the caller's cursor and
    // wrapping round once; 1 with the cursor on the pair, 0 when absent.
    int find(Object* o, cursor_t& c) {
        if (list_.count() == 0) return 0;
        if (!c || !c->elem) {
            c = nullptr;
            list_.next(c);
        }
        cursor_t start = c;
        if (c->elem->object == o) return 1;
        for (;;) {
            if (!list_.next(c)) {
                c = nullptr;
                list_.next(c);
            }
            if (c == start) return 0;
            if (c->elem->object == o) return 1;
        }
    }
    int find(Object& o, cursor_t& c) { return find(&o, c); }
    // The attribute of the object's pair, or null.
    Attribute* attribute(Object* o) {
        cursor_t c = nullptr;
        return find(o, c) ? c->elem->attribute : nullptr;
    }

    AttributedAssociation* next(cursor_t& c) const { return list_.next(c); }
    int count() const { return list_.count(); }
    UiList<AttributedAssociation>& list() { return list_; }
    AttributedAssociation* findMatch(Element* key) const {
        cursor_t c = nullptr;
        while (AttributedAssociation* a = list_.next(c))
            if (a->object->matches(key)) return a;
        return nullptr;
    }

    int locateFlag = 1;

private:
    int sendable(BvStream& s, Object* o) { return o->enableRoute() == 1 && s.enableRoute(o); }

    int encodeOneFast(BvStream& s, AttributedAssociation* a) {
        if (!brev::routeKey(s, a->object->key(), ENDOFATTRIBUTEDLIST, __PRETTY_FUNCTION__)) return 0;
        int type = a->object->sub_type();
        if (!s.route(type) || !a->object->routeFastPath(s)) return 0;
        if (a->attribute) return a->attribute->routeFastPath(s);
        // The receiver always reads an attribute body: send an empty record's.
        Attribute empty;
        return empty.routeFastPath(s);
    }

    int decodePairFast(BvStream& s, Object* o, Attribute*& at) {
        if (!o->routeFastPath(s)) return 0;
        if (at) return at->routeFastPath(s);
        Attribute scratch;
        return scratch.routeFastPath(s);
    }

    int decodePairElements(BvStream& s, AttributedAssociation* a) {
        Element* o = a->object;
        if (!Element::route_decode(s, o)) return 0;
        if (a->attribute) {
            Element* at = a->attribute;
            return Element::route_decode(s, at);
        }
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        Attribute* at = dynamic_cast<Attribute*>(e);
        if (e && !at) {
            disposeElement(e);
            return 0;
        }
        if (at) {
            at->get_ref(__PRETTY_FUNCTION__);
            a->attribute = at;
        }
        return 1;
    }

    // A pair for a key the list does not hold: the located (or, with the locate flag
    // clear, allocated) object gets a new pair at the end. Null when there is none.
    AttributedAssociation* pairForUnknown(Element* key, Object*& located, const char* where) {
        Object* o = nullptr;
        if (locateFlag) {
            o = located = brev::locateObject<Object>(key);
        } else {
            o = brev::allocateForKey<Object>(key);
        }
        if (!o) {
            dprintfx(D_ALWAYS, "%s: no object for a list key in %s.\n", dprintf_command(), where);
            return nullptr;
        }
        cursor_t c = nullptr;
        // A located object's own reference is given back by the caller after decoding;
        // an allocated one comes without, so the pair's reference is its only one.
        return insert_last(*o, c);
    }

    Object* newScratchObject(int type, const char* where) {
        if constexpr (std::is_default_constructible_v<Object>) {
            (void)type;
            (void)where;
            return new Object();
        } else {
            return brev::allocateOfType<Object>(type, where);
        }
    }

    UiList<AttributedAssociation> list_;
};
