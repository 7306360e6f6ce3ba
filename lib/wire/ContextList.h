#pragma once
// ContextList<Object>: a list of Context objects that is itself a Context, so that it can
// be a field of another object and travel inside any transaction.
//
// Flags:
//   owner flag (id 5003)     the list is responsible for its elements: an element that
//                            leaves the list is destroyed once nobody else holds it
//   locate flag (id 5004)    a decoder looks an element it does not hold yet up among
//                            the existing objects (Object::locate) before making one
//   reference flag           the list holds a reference on each element
// A new list has all three set. A decoded list takes the sender's owner and locate
// flags.
//
// What the element class provides (all but the first are optional):
//   key(), matches(Element*), enableRoute(), routeFastPath() (Context virtuals);
//   static Object* locate(Element* key): an existing object, with one reference taken
//     for the caller, or null;
//   static Object* allocate(Element* key): makes and registers the object of that key
//     (used by the form by specification when the locate flag is clear).
//
// Wire forms (docs/protocol.md): the fast path (the list's default) and the form by
// specification; peers below version 200 get the older counted fast path, peers below
// 100 no locate flag. The stream's listMergeMode, listLocateMode and listOwnerMode
// steer both.
#include <stdio.h>
#include <stdlib.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "containers/UiList.h"
#include "core/Log.h"
#include "wire/Context.h"
#include "wire/BvStream.h"

// The texts that close a list on the wire.
#define ENDOFCONTEXTLIST ".end of context list."
#define ENDOFATTRIBUTEDLIST ".end of attributed list."

namespace brev {

// Nonzero when e is a string element holding the given text.
inline int isEndMarker(Element* e, const char* marker) {
    if (!e || e->type() != BV_STRING) return 0;
    if (typeid(*e) == typeid(StringElement))
        return static_cast<StringElement*>(e)->value == marker ? 1 : 0;
    string t;
    return e->to_string(t) == marker ? 1 : 0;
}

template <class Object>
concept HasLocate = requires(Element* k) {
    { Object::locate(k) } -> std::convertible_to<Object*>;
};
template <class Object>
concept HasAllocate = requires(Element* k) {
    { Object::allocate(k) } -> std::convertible_to<Object*>;
};

template <class Object> Object* locateObject(Element* key) {
    if constexpr (HasLocate<Object>) return Object::locate(key);
    else return nullptr;
}
template <class Object> Object* allocateForKey(Element* key) {
    if constexpr (HasAllocate<Object>) return Object::allocate(key);
    else return nullptr;
}

// A new object of the wire's type tag that is an Object; null (and a log line) when the
// tag names no known class or a class of another kind.
template <class Object> Object* allocateOfType(int type, const char* where) {
    Context* c = Context::allocate_context(type);
    Object* o = dynamic_cast<Object*>(c);
    if (!o) {
        if (c) disposeElement(c);
        dprintfx(D_ALWAYS, "%s: refused a list element of type %d in %s.\n", dprintf_command(), type,
                 where);
    }
    return o;
}

// Reads a list key. String keys (the usual kind, and the end marker) are read into the
// caller's scratch element instead of a new one; any other tag is an element read as every
// element is (Element::route_decode). Give the key back with releaseKey.
inline int readKey(BvStream& s, StringElement& scratch, Element*& key) {
    key = nullptr;
    int tag = 0;
    if (!s.route(tag)) return 0;
    if (tag == BV_STRING) {
        if (!s.route(scratch.value)) return 0;
        key = &scratch;
        return 1;
    }
    return Element::route_decode(s, key, tag);
}

inline void releaseKey(Element* key, StringElement& scratch) {
    if (key != &scratch) disposeElement(key);
}

// Makes objects of the types read from the wire, asking the factory once per type.
template <class Object> class TypedAllocator {
public:
    explicit TypedAllocator(const char* where) : where_(where) {}
    Object* make(int type) {
        if (type != type_) {
            type_ = type;
            fn_ = ContextFactory::allocator(type);
        }
        Context* c = fn_ ? fn_() : nullptr;
        Object* o = dynamic_cast<Object*>(c);
        if (!o) {
            if (c) disposeElement(c);
            dprintfx(D_ALWAYS, "%s: refused a list element of type %d in %s.\n", dprintf_command(),
                     type, where_);
        }
        return o;
    }

private:
    const char* where_;
    int type_ = -1;
    ContextFactory::AllocFcn fn_ = nullptr;
};

// The flag value an encoder writes for a setting: 0 -> 0, 2 -> the list's own, else 1.
inline int flagForMode(int mode, int own) { return mode == 0 ? 0 : mode == 2 ? (own ? 1 : 0) : 1; }

// A merge mode from the wire: 0, 1 or 2.
inline int validMergeMode(int m, const char* where) {
    if (m >= 0 && m <= 2) return 1;
    dprintfx(D_ALWAYS, "%s: refused merge mode %d in %s.\n", dprintf_command(), m, where);
    return 0;
}

// The head of a list's fast form as a peer of the given version writes it: the locate flag
// (from version 100), the owner flag (lists that have one), the merge mode, and, below
// version 200, the count of the elements that follow (newer peers close the list with its
// end marker instead). The flags go into the list as they are read; the merge mode into
// the stream, where a head that could not be read leaves 1; `clear` empties the list when
// the mode is 0 (before the count is read).
struct ListHead {
    int merge = 1;
    bool counted = false;
    int count = 0;
};
template <class Clear>
int decodeListHead(BvStream& s, int peerVersion, int& locateFlag, int* ownerFlag, Clear clear, ListHead& h,
                   const char* where) {
    int locate = 0, owner = 0, merge = 1;
    if (peerVersion >= 100) {
        if (!s.route(locate)) {
            s.listMergeMode = 1;
            return 0;
        }
        locateFlag = locate;
    }
    if (ownerFlag) {
        if (!s.route(owner)) {
            s.listMergeMode = 1;
            return 0;
        }
        *ownerFlag = owner;
    }
    if (!s.route(merge) || !validMergeMode(merge, where)) {
        s.listMergeMode = 1;
        return 0;
    }
    s.listMergeMode = merge;
    h.merge = merge;
    if (merge == 0) clear();
    h.counted = peerVersion < 200;
    h.count = 0;
    if (h.counted && !s.route(h.count)) return 0;
    return 1;
}
// Reads the merge-mode field of a list (an element holding 0, 1 or 2) into the stream's
// merge mode; 0 when it is missing or not one of them.
inline int decodeMergeMode(BvStream& s, const char* where) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    int m = -1;
    int ok = e && e->to_int(m);
    disposeElement(e);
    if (!ok || !validMergeMode(m, where)) return 0;
    s.listMergeMode = m;
    return 1;
}

// Writes a key; a key that is the list's end marker would end the list early at the
// receiver, so such an element is not sent and the encoding fails.
inline int routeKey(BvStream& s, Element* key, const char* marker, const char* where) {
    if (isEndMarker(key, marker)) {
        dprintfx(D_ALWAYS, "%s: an element whose key is \"%s\" cannot be sent in %s.\n",
                 dprintf_command(), marker, where);
        disposeElement(key);
        return 0;
    }
    int rc = s.route(key);
    disposeElement(key);
    return rc;
}

inline int routeMarker(BvStream& s, const char* marker) {
    StringElement m{string(marker)};
    Element* p = &m;
    return s.route(p);
}

// An int element with its id, as the form by specification carries a flag.
inline int routeIntField(BvStream& s, BV_Specification id, int value) {
    int spec = id;
    IntElement v(value);
    Element* p = &v;
    return s.route(spec) && s.route(p);
}

// The text under which an object list indexes a key for the given KeyIndexing
// (Context::keyIndexing); false when the key is no string, which no indexed element
// matches. `scratch` holds the text when it is not the key's own.
inline bool keyIndexText(int form, Element* key, std::string& scratch, std::string_view& text) {
    if (!key || key->type() != BV_STRING) return false;
    if (form == Context::KeyByText && typeid(*key) == typeid(StringElement)) {
        text = static_cast<StringElement*>(key)->value.view();
        return true;
    }
    string t;
    key->to_string(t);
    std::string_view v = t.view();
    if (form == Context::KeyByHostName) {
        size_t dot = v.find('.');
        if (dot != std::string_view::npos) v = v.substr(0, dot);
        scratch.assign(v);
        for (char& c : scratch)
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    } else {
        scratch.assign(v);
    }
    text = scratch;
    return true;
}

// The first element, from the head, whose matches(key) is nonzero, for a decoder that
// merges a run of keys into one list (merge modes 1 and 2). When every element makes the
// same promise about its keys (Context::keyIndexing) the candidates come from a hash table
// of the elements' key texts, kept in list order, so a merge of n keys costs O(n); any
// other list is walked from the head for each key. The index lives for one decode: it is
// made at the first lookup, told of every element the decoder appends, and made again
// when an element's key changed under a body read into it.
template <class Object>
class KeyIndex {
public:
    explicit KeyIndex(const UiList<Object>& list) : list_(list) {}

    Object* find(Element* key) {
        if (!built_) build();
        if (form_ == Context::KeyUnindexed) return scan(key);
        if (form_ < 0) return nullptr;  // the list is empty
        std::string_view text;
        if (!keyIndexText(form_, key, scratch_, text)) return nullptr;
        const Slot* slot = lookup(text, hashOf(text));
        if (!slot) return nullptr;
        for (int n = slot->head; n >= 0; n = nodes_[n].next)
            if (nodes_[n].object->matches(key)) return nodes_[n].object;
        return nullptr;
    }

    // The decoder appended o (its body read). An object that was in the list already (a
    // located one) may have a new key at its earlier place: the index is made again.
    void appended(Object* o) {
        if (!built_ || form_ == Context::KeyUnindexed) return;
        if (!remember(o)) built_ = false;
        else add(o);
    }

    // The decoder read a body into o, which find() gave for key: a key that now indexes
    // elsewhere makes the index again at the next lookup.
    void reread(Object* o, Element* key) {
        if (!built_ || form_ <= 0) return;
        std::string_view was;
        if (!keyIndexText(form_, key, scratch_, was)) return;
        std::string before(was);
        std::string_view now;
        Element* k = o->key();
        bool same = keyIndexText(form_, k, scratch_, now) && now == before;
        disposeElement(k);
        if (!same) built_ = false;
    }

private:
    struct Node {
        Object* object;
        int next;
    };
    struct Slot {
        uint64_t hash = 0;
        uint32_t offset = 0, length = 0;
        int head = -1, tail = -1;  // -1 head: the slot is free
    };

    static uint64_t hashOf(std::string_view t) { return std::hash<std::string_view>{}(t) | 1; }

    Object* scan(Element* key) const {
        typename UiList<Object>::cursor_t c = nullptr;
        while (Object* o = list_.next(c))
            if (o->matches(key)) return o;
        return nullptr;
    }

    void build() {
        built_ = true;
        form_ = -1;
        nodes_.clear();
        texts_.clear();
        slots_.assign(16, Slot());
        used_ = 0;
        held_.assign(16, nullptr);
        heldCount_ = 0;
        typename UiList<Object>::cursor_t c = nullptr;
        while (Object* o = list_.next(c)) {
            if (remember(o)) add(o);
            if (form_ == Context::KeyUnindexed) return;
        }
    }

    // Notes o among the elements indexed; false when it was noted before (the list holds
    // it twice: the first place is the one a lookup finds, and it is indexed already).
    bool remember(Object* o) {
        if ((heldCount_ + 1) * 2 > held_.size()) {
            std::vector<Object*> old;
            old.swap(held_);
            held_.assign(old.size() * 2, nullptr);
            heldCount_ = 0;
            for (Object* p : old)
                if (p) remember(p);
        }
        size_t mask = held_.size() - 1;
        size_t i = (size_t)(((uintptr_t)o >> 4) * 0x9E3779B97F4A7C15ull) & mask;
        for (;; i = (i + 1) & mask) {
            if (held_[i] == o) return false;
            if (!held_[i]) break;
        }
        held_[i] = o;
        heldCount_++;
        return true;
    }

    void add(Object* o) {
        int f = o->keyIndexing();
        if (form_ < 0) form_ = f;
        if (f != form_ || f == Context::KeyUnindexed) {
            form_ = Context::KeyUnindexed;
            nodes_.clear();
            slots_.clear();
            return;
        }
        Element* k = o->key();
        std::string_view text;
        bool indexed = keyIndexText(form_, k, scratch_, text);
        // An element without a string key matches no string key and no other key either
        // (its promise), so it needs no place in the index.
        if (indexed) insert(text, o);
        disposeElement(k);
    }

    const Slot* lookup(std::string_view text, uint64_t h) const {
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.head < 0) return nullptr;
            if (s.hash == h && std::string_view(texts_.data() + s.offset, s.length) == text) return &s;
        }
    }

    void insert(std::string_view text, Object* o) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        uint64_t h = hashOf(text);
        size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        for (;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.head < 0) break;
            if (s.hash == h && std::string_view(texts_.data() + s.offset, s.length) == text) {
                nodes_.push_back(Node{o, -1});
                nodes_[s.tail].next = (int)nodes_.size() - 1;
                s.tail = (int)nodes_.size() - 1;
                return;
            }
        }
        Slot& s = slots_[i];
        s.hash = h;
        s.offset = (uint32_t)texts_.size();
        s.length = (uint32_t)text.size();
        texts_.append(text);
        nodes_.push_back(Node{o, -1});
        s.head = s.tail = (int)nodes_.size() - 1;
        used_++;
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot());
        size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.head < 0) continue;
            size_t i = s.hash & mask;
            while (slots_[i].head >= 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    const UiList<Object>& list_;
    bool built_ = false;
    int form_ = -1;  // -1: no element seen yet
    std::vector<Node> nodes_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
    std::string texts_;
    std::string scratch_;
    std::vector<Object*> held_;
    size_t heldCount_ = 0;
};

}  // namespace brev

// What the object lists share: a decoded nested list leaves the enclosing merge mode as it
// was, and the fast path goes both ways through the list's own encoder and decoder.
class ListContext : public Context {
public:
    int preferFastPath() const override { return 1; }

    int route(BvStream& s) override {
        if (!s.isDecoding()) return Context::route(s);
        int saved = s.listMergeMode;
        int rc = Context::route(s);
        s.listMergeMode = saved;
        return rc;
    }

    int routeFastPath(BvStream& s) override {
        if (s.isEncoding()) return encodeFastPath(s);
        // The version the stream's transaction header announced.
        if (s.isDecoding()) return decodeFastPath(s, s.peerVersion());
        return 0;
    }

    virtual int encodeFastPath(BvStream& s) = 0;
    // The list's fast form as a peer of that version writes it.
    virtual int decodeFastPath(BvStream& s, int peerVersion) = 0;
};

template <class Object>
class ContextList : public ListContext {
public:
    typedef typename UiList<Object>::cursor_t cursor_t;

    ContextList() = default;
    ~ContextList() override { clearList(); }

    BV_Type type() const override { return BV_CONTEXTLIST; }
    BV_Type sub_type() const override { return BV_CONTEXTLIST; }
    const char* type_name() const override { return "ContextList"; }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    int encodeFastPath(BvStream& s) override {
        if (s.peerVersion() < 200) return encodeFastPathToPreOrsine(s);
        int locate = brev::flagForMode(s.listLocateMode, locateFlag);
        int owner = brev::flagForMode(s.listOwnerMode, ownerFlag);
        int merge = s.listMergeMode;
        if (!s.route(locate) || !s.route(owner) || !s.route(merge)) return 0;
        int saved = s.listLocateMode;
        s.listLocateMode = 2;
        int rc = 1;
        cursor_t c = nullptr;
        while (Object* o = list_.next(c)) {
            if (!sendable(s, o)) continue;
            if (!(rc = encodeOneFast(s, o))) break;
        }
        s.listLocateMode = saved;
        return rc && brev::routeMarker(s, ENDOFCONTEXTLIST);
    }

    virtual int encodeFastPathToPreOrsine(BvStream& s) {
        int locate = brev::flagForMode(s.listLocateMode, locateFlag);
        int owner = brev::flagForMode(s.listOwnerMode, ownerFlag);
        int merge = s.listMergeMode;
        if (s.peerVersion() >= 100 && !s.route(locate)) return 0;
        if (!s.route(owner) || !s.route(merge)) return 0;
        int n = 0;
        cursor_t c = nullptr;
        while (Object* o = list_.next(c))
            if (sendable(s, o)) n++;
        if (!s.route(n)) return 0;
        int saved = s.listLocateMode;
        s.listLocateMode = 2;
        int rc = 1;
        c = nullptr;
        while (Object* o = list_.next(c)) {
            if (!sendable(s, o)) continue;
            if (!(rc = encodeOneFast(s, o))) break;
        }
        s.listLocateMode = saved;
        return rc;
    }

    int decodeFastPath(BvStream& s, int peerVersion) override {
        const char* where = __PRETTY_FUNCTION__;
        brev::ListHead head;
        if (!brev::decodeListHead(s, peerVersion, locateFlag, &ownerFlag, [this] { clearList(); }, head, where))
            return 0;
        const int merge = head.merge;
        const bool counted = head.counted;
        const int n = head.count;
        StringElement scratch;
        brev::TypedAllocator<Object> alloc(where);
        brev::KeyIndex<Object> index(list_);
        for (int i = 0; !counted || i < n; i++) {
            Element* key = nullptr;
            if (!brev::readKey(s, scratch, key)) return 0;
            if (!counted && brev::isEndMarker(key, ENDOFCONTEXTLIST)) {
                brev::releaseKey(key, scratch);
                return 1;
            }
            int type = 0;
            if (!s.route(type)) {
                brev::releaseKey(key, scratch);
                return 0;
            }
            Object* target = nullptr;
            Object* located = nullptr;
            Object* matched = nullptr;
            bool fresh = false;
            if (merge == 1 || merge == 2) target = matched = index.find(key);
            if (!target && merge != 2 && locateFlag) {
                located = brev::locateObject<Object>(key);
                if (located) {
                    cursor_t c = nullptr;
                    insert_last(located, c);
                    target = located;
                }
            }
            if (!target) {
                target = alloc.make(type);
                fresh = true;
            }
            int rc = target ? target->routeFastPath(s) : 0;
            if (rc && matched) index.reread(matched, key);
            if (rc && located) index.appended(located);
            // The reference locate() took is given back once the body has been read.
            if (located) located->rel_ref(where);
            if (fresh && target) {
                if (rc && merge != 2) {
                    cursor_t c = nullptr;
                    insert_last(target, c);
                    index.appended(target);
                } else {
                    disposeElement(target);
                }
            }
            brev::releaseKey(key, scratch);
            if (!rc) return 0;
        }
        return 1;
    }

    // The form by specification.
    int encode(BvStream& s) override {
        const char* where = __PRETTY_FUNCTION__;
        int saved = s.listLocateMode;
        s.listLocateMode = 2;
        int rc = 1;
        if (s.peerVersion() >= 100) {
            rc = saved == 2 ? route_variable(s, BV_CTXLIST_LOCATE)
                            : brev::routeIntField(s, BV_CTXLIST_LOCATE, saved ? 1 : 0);
        }
        if (rc) {
            rc = s.listOwnerMode == 2 ? route_variable(s, BV_CTXLIST_OWNER)
                                      : brev::routeIntField(s, BV_CTXLIST_OWNER, s.listOwnerMode ? 1 : 0);
        }
        if (rc) rc = brev::routeIntField(s, BV_CTXLIST_MERGE_MODE, s.listMergeMode);
        int contents = BV_CTXLIST_CONTENTS;
        if (rc) rc = s.route(contents);
        cursor_t c = nullptr;
        while (rc) {
            Object* o = list_.next(c);
            if (!o) break;
            if (!sendable(s, o)) continue;
            rc = brev::routeKey(s, o->key(), ENDOFCONTEXTLIST, where);
            if (!rc) break;
            o->contextReadLock(&s);
            Element* e = o;
            rc = s.route(e);
            o->contextUnLock(&s);
        }
        if (rc) rc = brev::routeMarker(s, ENDOFCONTEXTLIST);
        s.listLocateMode = saved;
        return rc;
    }

    int decode(BV_Specification id, BvStream& s) override {
        const char* where = __PRETTY_FUNCTION__;
        if (id == BV_CTXLIST_MERGE_MODE) {
            if (!brev::decodeMergeMode(s, where)) return 0;
            if (s.listMergeMode == 0) clearList();
            return 1;
        }
        if (id != BV_CTXLIST_CONTENTS) return Context::decode(id, s);
        int merge = s.listMergeMode;
        brev::KeyIndex<Object> index(list_);
        for (;;) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key)) return 0;
            if (brev::isEndMarker(key, ENDOFCONTEXTLIST)) {
                disposeElement(key);
                return 1;
            }
            Object* target = nullptr;
            Object* located = nullptr;
            Object* matched = nullptr;
            if (merge == 1 || merge == 2) target = matched = index.find(key);
            if (!target && merge != 2) {
                if (locateFlag) {
                    located = brev::locateObject<Object>(key);
                    if (located) {
                        cursor_t c = nullptr;
                        insert_last(located, c);
                        target = located;
                    }
                } else if ((target = brev::allocateForKey<Object>(key)) != nullptr) {
                    cursor_t c = nullptr;
                    insert_last(target, c);
                }
            }
            int rc;
            if (target) {
                Element* t = target;
                rc = Element::route_decode(s, t);
                if (rc && matched) index.reread(matched, key);
                else if (rc) index.appended(target);
            } else {
                Element* e = nullptr;
                rc = Element::route_decode(s, e);
                Object* o = dynamic_cast<Object*>(e);
                if (rc && e && !o) {
                    dprintfx(D_ALWAYS, "%s: refused a list element of type %d in %s.\n",
                             dprintf_command(), e->sub_type(), where);
                    rc = 0;
                }
                if (rc && o && merge != 2) {
                    cursor_t c = nullptr;
                    insert_last(o, c);
                    index.appended(o);
                } else {
                    disposeElement(e);
                }
            }
            if (located) located->rel_ref(where);
            disposeElement(key);
            if (!rc) return 0;
        }
    }

    Element* fetch(BV_Specification id) override {
        if (id == BV_CTXLIST_OWNER) return Element::allocate_int(ownerFlag);
        if (id == BV_CTXLIST_LOCATE) return Element::allocate_int(locateFlag);
        dprintfx(D_ALWAYS, 32, 7, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                 specification_name(id), (int)id);
        return nullptr;
    }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(BV_Specification id, Element* e) override {
        int v = 0;
        if (id == BV_CTXLIST_OWNER) {
            if (e && e->to_int(v)) ownerFlag = v;
        } else if (id == BV_CTXLIST_LOCATE) {
            if (e && e->to_int(v)) locateFlag = v;
        } else if (id == BV_CTXLIST_CONTENTS) {
            // The contents are read by decode(), never handed over one by one.
            abort();
        } else {
            fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(id), (int)id,
                    __PRETTY_FUNCTION__);
            dprintfx(D_ALWAYS, 32, 8, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                     dprintf_command(), specification_name(id), (int)id);
        }
        disposeElement(e);
        return 1;
    }

    // Membership.
    void insert_last(Object* o, cursor_t& c) {
        list_.insert_last(o, c);
        if (!o) return;
        actionOnInsert(o);
        if (refFlag) o->get_ref(__PRETTY_FUNCTION__);
    }
    void insert_last(Object* o) {
        cursor_t c = nullptr;
        insert_last(o, c);
    }
    void insert_first(Object* o, cursor_t& c) {
        list_.insert_first(o, c);
        if (!o) return;
        actionOnInsert(o);
        if (refFlag) o->get_ref(__PRETTY_FUNCTION__);
    }
    // Takes the element out of the list (never destroying it on the owner's behalf;
    // the list's reference, when it holds one, is released).
    void delete_elem(Object* o, cursor_t& c) {
        if (!list_.delete_elem(o, c)) return;
        actionOnDelete(o);
        if (refFlag) o->rel_ref(__PRETTY_FUNCTION__);
    }
    // Removes every element: an owned element is destroyed once nobody else holds it.
    void clearList() {
        while (Object* o = list_.delete_first()) {
            actionOnDelete(o);
            if (refFlag) {
                o->rel_ref(__PRETTY_FUNCTION__);
            } else if (ownerFlag && o->display_ref() <= 0) {
                delete o;
            }
        }
    }

    Object* next(cursor_t& c) const { return list_.next(c); }
    int count() const { return list_.count(); }
    UiList<Object>& list() { return list_; }
    // The first element the key matches, or null.
    Object* findMatch(Element* key) const {
        cursor_t c = nullptr;
        while (Object* o = list_.next(c))
            if (o->matches(key)) return o;
        return nullptr;
    }

    int ownerFlag = 1;
    int locateFlag = 1;
    char refFlag = 1;

private:
    int sendable(BvStream& s, Object* o) { return o->enableRoute() && s.enableRoute(o); }

    int encodeOneFast(BvStream& s, Object* o) {
        if (!brev::routeKey(s, o->key(), ENDOFCONTEXTLIST, __PRETTY_FUNCTION__)) return 0;
        int type = o->sub_type();
        if (!s.route(type)) return 0;
        o->contextReadLock(&s);
        int rc = o->routeFastPath(s);
        o->contextUnLock(&s);
        return rc;
    }

    UiList<Object> list_;
};
