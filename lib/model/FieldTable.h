#pragma once
// FieldTable<C>: the fields of a model class, declared once. Each entry is a specification
// id and the member that holds the field; the kind (int, 64-bit int, double, string, string
// list, int list) follows from the member's type. The class's encode, fetch, insert and
// decode come from the table:
//   - encode writes every field in table order, each as its id and the element that the
//     class's fetch gives (Context::route_variable), so the form by specification is the
//     table's order and a subclass that answers fetch differently is heard. Where the
//     record's class is C itself, or a subclass that keeps C's fetch (registered with
//     keepsFetchOf), a plain value is written straight from its member in the same form,
//     without an element of its own, and any other field from the table's own entry;
//   - fetch makes the element of a field (a member object is given itself);
//   - insert takes a decoded element into its member (the brev::wire take* rules: an int
//     field refuses a value that is not an int) and deallocates the element;
//   - decode reads a member object's body straight into it. Where the record's class is C
//     itself, or a subclass that keeps C's decode (registered with keepsDecodeOf), the
//     record's fields are read by the table (decodeAll) instead of one call of the class's
//     decode per field, the entry of each id looked up after the last one first;
// A field that does not fit these rules (a value with checks, a list of objects, a field
// whose form depends on the stream's filter or on the peer) keeps a hand-written entry
// (Field::custom) with its own fetch, insert, decode or encode. One entry may stand for a
// run of consecutive ids (the ids and the functions share the entry; the functions are
// told which id they serve).
//
// Typical use, in the class:
//     static const brev::FieldTable<Job>& fields();
//     Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
// (FieldsAfter for a class whose table adds to its base class's),
// and in its .cpp the table, made once:
//     const brev::FieldTable<Job>& Job::fields() {
//         static const brev::FieldTable<Job> table{{BV_JOB_NUMBER, &Job::number}, ...};
//         return table;
//     }
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <span>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "wire/Context.h"
#include "wire/Element.h"
#include "wire/ModelWire.h"
#include "wire/BvStream.h"

namespace brev {

enum class FieldKind : unsigned char { Int, Int64, Float, String, Strings, Ints, Object, Custom };

// The hand-written part of an entry. Every function is told the id it serves.
template <class C>
struct FieldCode {
    // What fetch gives: a new element, or an object the record holds; null: the field is
    // absent (encode writes nothing for it).
    Element* (*get)(C&, BV_Specification) = nullptr;
    // Takes a decoded element over (deallocates or keeps it); 0 refuses the record. Without
    // it the element is dropped.
    int (*set)(C&, BV_Specification, Element*) = nullptr;
    // Reads the field's element from the stream straight into the record; without it the
    // element is read as a new one and handed to the class's insert.
    int (*read)(C&, BV_Specification, BvStream&) = nullptr;
    // Writes the field (its id included) in place of the id and fetch's element.
    int (*write)(C&, BV_Specification, BvStream&) = nullptr;
};

template <class C>
struct Field {
    Field(BV_Specification id, int C::*m) : id(id), kind(FieldKind::Int) { member.i = m; }
    Field(BV_Specification id, long long C::*m) : id(id), kind(FieldKind::Int64) { member.ll = m; }
    Field(BV_Specification id, double C::*m) : id(id), kind(FieldKind::Float) { member.d = m; }
    Field(BV_Specification id, string C::*m) : id(id), kind(FieldKind::String) { member.s = m; }
    Field(BV_Specification id, std::vector<string> C::*m) : id(id), kind(FieldKind::Strings) { member.ss = m; }
    Field(BV_Specification id, std::vector<int> C::*m) : id(id), kind(FieldKind::Ints) { member.is = m; }

    // A Context the record holds: fetch gives the object itself, decoding reads the body into
    // it, an element handed to insert is dropped. `count` consecutive ids from `id`.
    static Field object(BV_Specification id, Context* (*at)(C&, BV_Specification), int count = 1) {
        Field f(id, FieldKind::Object, count);
        f.objectAt = at;
        return f;
    }
    // A hand-written entry for `count` consecutive ids from `id`.
    static Field custom(BV_Specification id, FieldCode<C> code, int count = 1) {
        Field f(id, FieldKind::Custom, count);
        f.code = code;
        return f;
    }

    BV_Specification id;
    FieldKind kind;
    int count = 1;
    union {
        int C::*i;
        long long C::*ll;
        double C::*d;
        string C::*s;
        std::vector<string> C::*ss;
        std::vector<int> C::*is;
    } member{};
    Context* (*objectAt)(C&, BV_Specification) = nullptr;
    FieldCode<C> code;

private:
    Field(BV_Specification id, FieldKind k, int n) : id(id), kind(k), count(n > 0 ? n : 1) {}
};

template <class C>
class FieldTable {
public:
    FieldTable(std::initializer_list<Field<C>> fields)
        : FieldTable(std::span<const Field<C>>(fields.begin(), fields.size())) {}
    // The same from entries made at run time (a table joined from the fields of a record's
    // parts).
    explicit FieldTable(std::span<const Field<C>> fields) {
        for (const Field<C>& f : fields) {
            for (int k = 0; k < f.count; k++) {
                Field<C> one = f;
                one.id = f.id + k;
                one.count = 1;
                fields_.push_back(one);
            }
        }
        index();
    }

    // Every field, one entry per id, in table order.
    std::span<const Field<C>> fields() const { return fields_; }

    // The entry of an id, or null.
    const Field<C>* find(BV_Specification id) const {
        if (slot_.empty()) {
            if (spread_.empty()) return nullptr;
            for (unsigned h = spreadHash(id);; h = (h + 1) & spreadMask_) {
                const std::pair<int, int>& e = spread_[h];
                if (e.second < 0) return nullptr;
                if (e.first == id) return &fields_[e.second];
            }
        }
        if (id < first_ || id - first_ >= (int)slot_.size()) return nullptr;
        int k = slot_[id - first_];
        return k < 0 ? nullptr : &fields_[k];
    }

    // The form by specification of the table's fields, in order.
    int encode(C& c, BvStream& s) const { return encode(c, s, {}); }

    // The same without the fields of the ids in `skip`.
    int encode(C& c, BvStream& s, std::span<const BV_Specification> skip) const {
        bool direct = writesMembers(c, s);
        for (const Field<C>& f : fields_) {
            bool skipped = false;
            for (BV_Specification id : skip) skipped = skipped || id == f.id;
            if (skipped) continue;
            int ok = f.kind == FieldKind::Custom && f.code.write ? f.code.write(c, f.id, s)
                     : !direct                               ? c.route_variable(s, f.id)
                     : f.kind <= FieldKind::Ints             ? writeMember(c, f, s)
                                                             : writeFetched(c, f, s);
            if (!ok) return 0;
        }
        return 1;
    }

    // Registers a subclass D of C whose fetch is C's (checked when it is built), so that its
    // records' plain values are written straight from their members too.
    template <class D>
    void keepsFetchOf() const {
        static_assert(std::is_base_of_v<C, D>, "a subclass of the table's class");
        static_assert(std::is_same_v<decltype(&D::fetch), Element* (C::*)(BV_Specification)>,
                      "the subclass answers fetch itself: its values go through its fetch");
        fetchKeepers_.add(typeid(D));
    }
    // Registers a subclass D of C whose decode is C's (checked when it is built), so that its
    // records' fields are read by the table too.
    template <class D>
    void keepsDecodeOf() const {
        static_assert(std::is_base_of_v<C, D>, "a subclass of the table's class");
        static_assert(std::is_same_v<decltype(&D::decode), int (C::*)(BV_Specification, BvStream&)>,
                      "the subclass reads its fields itself: they go through its decode");
        decodeKeepers_.add(typeid(D));
    }

    // The fields of a record until the end id (no form word), as Context::decodeSpecifications
    // reads them through C's decode: an id of the table into its entry, any other id as an
    // element handed to the class's insert. The fields come in table order from a peer that
    // writes them as this table does, so the entry after the last one read is tried first.
    int decodeAll(C& c, BvStream& s) const {
        if (!isOrKeeps(c, decodeKeepers_)) return c.Context::decodeSpecifications(s);
        size_t next = 0;
        for (;;) {
            int id = 0;
            if (!s.route(id)) return 0;
            if (id == BV_SPEC_END) return 1;
            if (id < 0) return c.refusedSpecificationId(id);
            const Field<C>* f =
                next < fields_.size() && fields_[next].id == id && firstOfId_[next] ? &fields_[next] : find(id);
            if (!f) {
                if (!c.Context::decode(id, s)) return 0;
                continue;
            }
            next = (size_t)(f - fields_.data()) + 1;
            if (!decode(c, *f, s)) return 0;
        }
    }

    Element* fetch(C& c, const Field<C>& f) const {
        switch (f.kind) {
        case FieldKind::Int: return Element::allocate_int(c.*f.member.i);
        case FieldKind::Int64: return Element::allocate_int64(c.*f.member.ll);
        case FieldKind::Float: return Element::allocate_float(c.*f.member.d);
        case FieldKind::String: return Element::allocate_string(c.*f.member.s);
        case FieldKind::Strings: return wire::strings(c.*f.member.ss);
        case FieldKind::Ints: return wire::ints(c.*f.member.is);
        case FieldKind::Object: return f.objectAt(c, f.id);
        case FieldKind::Custom: return f.code.get ? f.code.get(c, f.id) : nullptr;
        }
        return nullptr;
    }

    int insert(C& c, const Field<C>& f, Element* e) const {
        switch (f.kind) {
        case FieldKind::Int: wire::takeInt(e, c.*f.member.i); return 1;
        case FieldKind::Int64: wire::takeInt64(e, c.*f.member.ll); return 1;
        case FieldKind::Float: wire::takeFloat(e, c.*f.member.d); return 1;
        case FieldKind::String: wire::takeString(e, c.*f.member.s); return 1;
        case FieldKind::Strings: wire::takeStrings(e, c.*f.member.ss); return 1;
        case FieldKind::Ints: wire::takeInts(e, c.*f.member.is); return 1;
        case FieldKind::Object: break;
        case FieldKind::Custom:
            if (f.code.set) return f.code.set(c, f.id, e);
            break;
        }
        disposeElement(e);
        return 1;
    }

    int decode(C& c, const Field<C>& f, BvStream& s) const {
        if (f.kind == FieldKind::Custom && f.code.read) return f.code.read(c, f.id, s);
        if (f.kind == FieldKind::Object) {
            if (Element* target = f.objectAt(c, f.id)) return Element::route_decode(s, target);
        }
        // A plain value of its member's own type (an int, a 64-bit int, a float, a text, an
        // array of texts or of ints) is read straight into the member, without an element
        // of its own; any other type (taken or refused by the member's rule) goes the way of
        // every element.
        if (f.kind == FieldKind::Custom || s.depth >= BvStream::maxDepth) return c.Context::decode(f.id, s);
        int tag = 0;
        if (!s.route(tag)) return 0;
        switch (f.kind) {
        case FieldKind::Int:
            if (tag == BV_INTEGER) return s.route(c.*f.member.i);
            break;
        case FieldKind::Int64:
            if (tag == BV_INTEGER64) return s.route(c.*f.member.ll);
            break;
        case FieldKind::Float:
            if (tag == BV_FLOAT) return s.route(c.*f.member.d);
            break;
        case FieldKind::String:
            if (tag == BV_STRING) return s.route(c.*f.member.s);
            break;
        case FieldKind::Strings:
            if (tag == BV_ARRAY) return decodeArray(s, BV_STRING, c.*f.member.ss);
            break;
        case FieldKind::Ints:
            if (tag == BV_ARRAY) return decodeArray(s, BV_INTEGER, c.*f.member.is);
            break;
        default: break;
        }
        return c.Context::decodeTagged(f.id, s, tag);
    }

    // The same for an id; an id outside the table: fetch gives null, insert drops the
    // element (and accepts), decode reads the element and hands it to the class's insert.
    Element* fetch(C& c, BV_Specification id) const {
        const Field<C>* f = find(id);
        return f ? fetch(c, *f) : nullptr;
    }
    int insert(C& c, BV_Specification id, Element* e) const {
        if (const Field<C>* f = find(id)) return insert(c, *f, e);
        disposeElement(e);
        return 1;
    }
    int decode(C& c, BV_Specification id, BvStream& s) const {
        const Field<C>* f = find(id);
        return f ? decode(c, *f, s) : c.Context::decode(id, s);
    }

    // The fast path of a record made of plain values and member objects: the fields in table
    // order without ids, each value as its XDR form and each member object by its own fast
    // path. A table with list or hand-written fields has no fast form (0).
    int routeFastPath(C& c, BvStream& s) const {
        for (const Field<C>& f : fields_) {
            int ok = 0;
            switch (f.kind) {
            case FieldKind::Int: ok = s.route(c.*f.member.i); break;
            case FieldKind::Int64: ok = s.route(c.*f.member.ll); break;
            case FieldKind::Float: ok = s.route(c.*f.member.d); break;
            case FieldKind::String: ok = s.route(c.*f.member.s); break;
            case FieldKind::Object: {
                Context* o = f.objectAt(c, f.id);
                ok = o && o->routeFastPath(s);
                break;
            }
            default: break;
            }
            if (!ok) return 0;
        }
        return 1;
    }

private:
    // Whether c's plain values may be written from their members: nothing on the stream looks
    // at the elements (a transaction's filter, the routing trace), and c's fetch is C's.
    bool writesMembers(C& c, BvStream& s) const {
        if (s.routeFilter() || dprintf_flag_is_set(D_ROUTE)) return false;
        return isOrKeeps(c, fetchKeepers_);
    }

    // The subclasses registered as keeping one of C's functions; read without the lock once
    // counted.
    struct Keepers {
        static constexpr int kMost = 8;
        std::mutex lock;
        std::atomic<int> count{0};
        const std::type_info* types[kMost] = {};
        void add(const std::type_info& t) {
            std::lock_guard<std::mutex> g(lock);
            int n = count.load(std::memory_order_relaxed);
            for (int i = 0; i < n; i++)
                if (*types[i] == t) return;
            if (n == kMost) return;  // more than the few a table has: they take the general way
            types[n] = &t;
            count.store(n + 1, std::memory_order_release);
        }
        bool has(const std::type_info& t) const {
            int n = count.load(std::memory_order_acquire);
            for (int i = 0; i < n; i++)
                if (*types[i] == t) return true;
            return false;
        }
    };
    static bool isOrKeeps(C& c, const Keepers& k) {
        const std::type_info& t = typeid(c);
        return t == typeid(C) || k.has(t);
    }

    // A plain field as route_variable writes the element fetch makes of it: the id, the
    // element's type tag and its body (an array: item type, count, the items' bodies).
    static int writeMember(C& c, const Field<C>& f, BvStream& s) {
        const int id = f.id;
        int ok = 0;
        switch (f.kind) {
        case FieldKind::Int: ok = s.putInts({id, BV_INTEGER, c.*f.member.i}); break;
        case FieldKind::Int64: ok = s.putInts({id, BV_INTEGER64}) && s.route(c.*f.member.ll); break;
        case FieldKind::Float: ok = s.putInts({id, BV_FLOAT}) && s.route(c.*f.member.d); break;
        case FieldKind::String: ok = s.putInts({id, BV_STRING}) && s.route(c.*f.member.s); break;
        case FieldKind::Strings: ok = writeArray(s, id, BV_STRING, c.*f.member.ss); break;
        case FieldKind::Ints: ok = writeArray(s, id, BV_INTEGER, c.*f.member.is); break;
        default: break;
        }
        if (!ok) Context::routeFailed(f.id);
        return ok;
    }
    // Any other field as route_variable writes it, from this table's fetch of the entry.
    int writeFetched(C& c, const Field<C>& f, BvStream& s) const {
        return Context::routeElement(s, f.id, fetch(c, f));
    }
    template <class T>
    static int writeArray(BvStream& s, int id, int item, std::vector<T>& v) {
        if (!s.putInts({id, BV_ARRAY, item, (int)v.size()})) return 0;
        for (T& x : v)
            if (!s.route(x)) return 0;
        return 1;
    }

    // The body of an array (its item type, count and items) for a list member whose items
    // are of `item`: the items are read straight into the list, which takes them only when
    // the whole array was read. An array of another item type is read and checked as any
    // array is, and dropped (the member's rule), the member left as it was.
    template <class T>
    static int decodeArray(BvStream& s, int item, std::vector<T>& member) {
        int t = 0, n = 0;
        if (!s.route(t) || !s.route(n) || !ArrayElement::countAllowed(n)) return 0;
        if (t != item) return ArrayElement::dropItems(s, t, n);
        std::vector<T> got;
        // A count the record does not back reserves little.
        got.reserve((size_t)std::min(n, 64));
        for (int i = 0; i < n; i++) {
            T v{};
            if (!s.route(v)) return 0;
            got.push_back(std::move(v));
        }
        member.swap(got);
        return 1;
    }

    // A slot per id between the lowest and the highest id of the table; ids spread wider
    // than that are looked up in an open hash of the ids, at most a quarter full (the first
    // entry of an id).
    void index() {
        if (fields_.empty()) return;
        buildLookup();
        firstOfId_.assign(fields_.size(), 0);
        for (size_t k = 0; k < fields_.size(); k++) firstOfId_[k] = find(fields_[k].id) == &fields_[k];
    }
    void buildLookup() {
        int lo = fields_[0].id, hi = fields_[0].id;
        for (const Field<C>& f : fields_) {
            if (f.id < lo) lo = f.id;
            if (f.id > hi) hi = f.id;
        }
        if (hi - lo >= kMaxSpan) {
            size_t n = 16;
            while (n < 4 * fields_.size()) n *= 2;
            spread_.assign(n, {0, -1});
            spreadMask_ = (unsigned)n - 1;
            spreadShift_ = 32;
            for (size_t m = n; m > 1; m /= 2) spreadShift_--;
            for (size_t k = 0; k < fields_.size(); k++) {
                unsigned h = spreadHash(fields_[k].id);
                while (spread_[h].second >= 0 && spread_[h].first != fields_[k].id) h = (h + 1) & spreadMask_;
                if (spread_[h].second < 0) spread_[h] = {fields_[k].id, (int)k};
            }
            return;
        }
        first_ = lo;
        slot_.assign((size_t)(hi - lo) + 1, -1);
        for (size_t k = 0; k < fields_.size(); k++)
            if (slot_[fields_[k].id - lo] < 0) slot_[fields_[k].id - lo] = (int)k;
    }

    static constexpr int kMaxSpan = 4096;
    mutable Keepers fetchKeepers_, decodeKeepers_;
    std::vector<Field<C>> fields_;
    // Whether an entry is the first of its id (the one find gives).
    std::vector<char> firstOfId_;
    int first_ = 0;
    std::vector<int> slot_;
    // (id, entry; -1 for an empty place) where the ids are spread wide.
    std::vector<std::pair<int, int>> spread_;
    unsigned spreadMask_ = 0;
    int spreadShift_ = 32;
    unsigned spreadHash(int id) const { return ((unsigned)id * 2654435761u) >> spreadShift_; }
};

// The glue of a class C whose table adds fields to those of its base class B: B's fields are
// written first and C's after them; an id is looked up in C's table, then handed to B.
template <class C, class B>
struct FieldsAfter {
    static int encode(C& c, BvStream& s) { return c.B::encode(s) && C::fields().encode(c, s); }
    static int decode(C& c, BV_Specification id, BvStream& s) {
        const Field<C>* f = C::fields().find(id);
        return f ? C::fields().decode(c, *f, s) : c.B::decode(id, s);
    }
    static Element* fetch(C& c, BV_Specification id) {
        const Field<C>* f = C::fields().find(id);
        return f ? C::fields().fetch(c, *f) : c.B::fetch(id);
    }
    static int insert(C& c, BV_Specification id, Element* e) {
        const Field<C>* f = C::fields().find(id);
        return f ? C::fields().insert(c, *f, e) : c.B::insert(id, e);
    }
};

}  // namespace brev
