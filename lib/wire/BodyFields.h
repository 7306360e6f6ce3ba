#pragma once
// The fields of a message body, listed once for both directions. A body names its fields in
// wire order in one member,
//     auto fields() { return std::tie(stepId, priority); }
// and its encode and decode are that list:
//     int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
//     int decode(BvStream& s) { return brev::wire::decodeFields(*this, s); }
// encodeFields writes every field (1 when all went out); decodeFields reads them in order
// into the body and answers how many were read whole, so that a handler can name the first
// field it could not read (the number of fields: all of them); decodeAllFields answers 1
// when the whole list was read.
//
// A plain field is anything the stream routes (numbers, strings, datum, Vector); a field
// that is itself a body (it has encode and decode) is routed by them. Where a list needs
// more, it names a kind, built by one of the functions below and put in the list with
// fieldList (which keeps the plain fields by reference and the kinds by value):
//     auto fields() { return fieldList(stepId, into(step, "the step of a start order")); }
//   into(obj, what)            a model object read in place (the caller sets it; the tag on
//                              the wire must be its type), written as tag and body
//   made(e, accept)            an element made from its tag, handed to the body (which owns
//                              it once accept took it); accept logs what it refuses
//   bytes(v)                   a counted byte string (XDR opaque) in a string or vector<char>
//   counted(v, max, what)      a count, at most max, then the items in order (each a field,
//                              or routed by the callable given after what)
//   when(cond, fields...)      fields present only when cond holds; cond may be a bool, or
//                              asked as the list is routed (after the fields before it)
//   since(version, v, ...)     fields present only for a peer of protocol version v or later:
//                              the version is the peer's, passed in to encode and decode
//   optional(fields...)        fields a decoder takes when the record holds them: a record
//                              that ends before them leaves them as they were
//   check(pred)                a decoder's check between fields: 0 from pred refuses the
//                              body there (checkBothWays: the encoder refuses it too)
// A body whose layout depends on the peer's version declares fields(int peerVersion) and
// takes the version in its encode and decode.
#include <concepts>
#include <cstdlib>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

// What routing a field did: how many fields it routed whole, and whether it was routed all.
struct Routed {
    int n = 0;
    bool whole = true;
};

// A kind: a field that routes itself and says how many fields of the list it stands for.
template <class F>
concept FieldKind = requires(F& f, const F& cf, BvStream& s) {
    { f.routeAsField(s) } -> std::same_as<Routed>;
    { cf.width() } -> std::same_as<int>;
};

// A body routed as one field of another.
template <class F>
concept NestedBody = requires(F& f, const F& cf, BvStream& s) {
    { f.decode(s) } -> std::convertible_to<int>;
    { cf.encode(s) } -> std::convertible_to<int>;
};

template <class F>
Routed routeField(BvStream& s, F& f) {
    if constexpr (FieldKind<F>) {
        return f.routeAsField(s);
    } else {
        int ok = 1;
        if constexpr (NestedBody<F>) {
            if (s.isEncoding()) ok = std::as_const(f).encode(s);
            else if (s.isDecoding()) ok = f.decode(s);
        } else {
            ok = s.route(f);
        }
        return {ok ? 1 : 0, ok != 0};
    }
}

template <class F>
int fieldWidth(const F& f) {
    if constexpr (FieldKind<F>) return f.width();
    else return 1;
}

// Routes each field of the tuple in turn, stopping at the first that is not routed whole.
template <class Tuple>
Routed routeFieldList(BvStream& s, Tuple&& fields) {
    Routed r;
    std::apply(
        [&](auto&... f) {
            auto one = [&](auto& x) {
                Routed k = routeField(s, x);
                r.n += k.n;
                r.whole = k.whole;
                return k.whole;
            };
            (void)(one(f) && ...);
        },
        fields);
    return r;
}

template <class Tuple>
int listWidth(const Tuple& fields) {
    return std::apply([](const auto&... f) { return (0 + ... + fieldWidth(f)); }, fields);
}

// The fields of a list: lvalues by reference, kinds by value.
template <class... F>
std::tuple<F...> fieldList(F&&... f) {
    return std::tuple<F...>(std::forward<F>(f)...);
}

// ---------------------------------------------------------------- the kinds

// A model object read in place. Encoding writes its tag and body; decoding reads into the
// object, which must be set, and refuses a null element or one of another type. A body
// without its object is not routed either way.
struct Into {
    Element* obj;
    const char* what;
    int width() const { return 1; }
    Routed routeAsField(BvStream& s) const {
        bool ok = route(s);
        return {ok ? 1 : 0, ok};
    }
    bool route(BvStream& s) const {
        if (!obj) return false;
        if (s.isEncoding()) return s.route(obj) != 0;
        if (!s.isDecoding()) return true;
        int tag = 0;
        if (!s.route(tag)) return false;
        if (tag != obj->sub_type()) {
            dprintfx(D_ALWAYS, "%s: refused %s: an element of type %d where a %s (type %d) belongs.\n",
                     dprintf_command(), what, tag, obj->type_name(), obj->sub_type());
            return false;
        }
        s.depth++;
        int rc = obj->route(s);
        s.depth--;
        return rc != 0;
    }
};
inline Into into(Element* obj, const char* what) { return Into{obj, what}; }

// An element made from its tag. Encoding writes the element (tag 0 for null); decoding makes
// it, offers it to accept (a callable taking the Element*, answering whether it is taken; it
// logs what it refuses) and stores it in the field once taken. A refused element is
// deallocated; the field is left as it was.
template <class Accept>
struct Made {
    Element*& e;
    Accept accept;
    int width() const { return 1; }
    Routed routeAsField(BvStream& s) {
        bool ok = true;
        if (s.isEncoding()) {
            ok = s.route(e) != 0;
        } else if (s.isDecoding()) {
            Element* got = nullptr;
            ok = Element::route_decode(s, got) != 0;
            if (ok && !accept(got)) {
                disposeElement(got);
                ok = false;
            }
            if (ok) e = got;
        }
        return {ok ? 1 : 0, ok};
    }
};
template <class Accept>
Made<Accept> made(Element*& e, Accept accept) {
    return Made<Accept>{e, std::move(accept)};
}

// A counted byte string (XDR opaque, bounded by the stream's largest item).
template <class Bytes>
struct ByteField {
    Bytes& v;
    int width() const { return 1; }
    int size() const {
        if constexpr (std::is_same_v<Bytes, string>) return v.length();
        else return (int)v.size();
    }
    void assign(const char* p, int n) {
        if constexpr (std::is_same_v<Bytes, string>) v = p ? string(p, n) : string();
        else v.assign(p, p + n);
    }
    Routed routeAsField(BvStream& s) {
        bool ok = true;
        if (s.isEncoding()) {
            datum d{const_cast<char*>(v.data()), (int)size()};
            ok = s.route(d) != 0;
        } else if (s.isDecoding()) {
            datum d{nullptr, 0};
            ok = s.route(d) != 0;
            if (ok) {
                assign(d.dptr, d.dsize);
                std::free(d.dptr);
            }
        }
        return {ok ? 1 : 0, ok};
    }
};
inline ByteField<string> bytes(string& v) { return {v}; }
inline ByteField<std::vector<char>> bytes(std::vector<char>& v) { return {v}; }

// Routes an item of a list as a field of its own.
struct ItemAsField {
    template <class T>
    bool operator()(BvStream& s, T& item) const {
        return routeField(s, item).whole;
    }
};

// A count (at most max; a decoder refuses more, logged with what) and the items in order,
// each routed by `item` (a callable taking the stream and the item; by default the item is a
// field). Decoding empties the list first and keeps the items read before a fault.
template <class T, class Item = ItemAsField>
struct Counted {
    std::vector<T>& v;
    int max;
    const char* what;
    Item item{};
    int width() const { return 1; }
    Routed routeAsField(BvStream& s) {
        int n = (int)v.size();
        if (s.isDecoding()) v.clear();
        if (!routeCount(s, n, max, what)) return {0, false};
        if (s.isEncoding()) {
            for (T& x : v)
                if (!item(s, x)) return {0, false};
        } else if (s.isDecoding()) {
            for (int i = 0; i < n; i++) {
                T x{};
                if (!item(s, x)) return {0, false};
                v.push_back(std::move(x));
            }
        }
        return {1, true};
    }
};
template <class T>
Counted<T> counted(std::vector<T>& v, int max, const char* what) {
    return Counted<T>{v, max, what};
}
template <class T, class Item>
Counted<T, Item> counted(std::vector<T>& v, int max, const char* what, Item item) {
    return Counted<T, Item>{v, max, what, std::move(item)};
}

// Fields present only when the condition holds. An absent group counts as its fields routed
// whole: there was nothing of it to route.
template <class Cond, class Tuple>
struct When {
    Cond cond;
    Tuple fields;
    int width() const { return listWidth(fields); }
    bool holds(BvStream& s) {
        if constexpr (std::is_invocable_v<Cond&, BvStream&>) return cond(s);
        else if constexpr (std::is_invocable_v<Cond&>) return cond();
        else return static_cast<bool>(cond);
    }
    Routed routeAsField(BvStream& s) {
        if (!holds(s)) return {width(), true};
        return routeFieldList(s, fields);
    }
};
template <class Cond, class... F>
When<Cond, std::tuple<F...>> when(Cond cond, F&&... f) {
    return {std::move(cond), std::tuple<F...>(std::forward<F>(f)...)};
}
template <class... F>
auto since(int peerVersion, int version, F&&... f) {
    return when(peerVersion >= version, std::forward<F>(f)...);
}

// Plain fields a decoder takes only when the record holds them: it reads them in order, and
// the first it cannot read keeps the value it had (as do those after it). An encoder writes
// them all.
template <class... T>
struct Optional {
    std::tuple<T&...> fields;
    int width() const { return (int)sizeof...(T); }
    Routed routeAsField(BvStream& s) {
        if (!s.isDecoding()) return routeFieldList(s, fields);
        std::apply(
            [&](auto&... f) {
                auto one = [&](auto& x) {
                    auto kept = x;
                    if (s.route(x)) return true;
                    x = std::move(kept);
                    return false;
                };
                (void)(one(f) && ...);
            },
            fields);
        return {width(), true};
    }
};
template <class... T>
Optional<T...> optional(T&... f) {
    return Optional<T...>{std::tie(f...)};
}

// A check between fields: a decoder stops there when pred answers 0 (pred logs why).
// checkBothWays makes the encoder refuse the body too.
template <class Pred>
struct Check {
    Pred pred;
    bool bothWays = false;
    int width() const { return 0; }
    Routed routeAsField(BvStream& s) {
        if (!s.isDecoding() && !(bothWays && s.isEncoding())) return {0, true};
        return {0, pred() != 0};
    }
};
template <class Pred>
Check<Pred> check(Pred pred) {
    return Check<Pred>{std::move(pred), false};
}
template <class Pred>
Check<Pred> checkBothWays(Pred pred) {
    return Check<Pred>{std::move(pred), true};
}

// ---------------------------------------------------------------- a body's list

// Encoding only reads the fields, though the stream's routines take them by reference.
template <class Body>
int encodeFields(const Body& b, BvStream& s) {
    return routeFieldList(s, const_cast<Body&>(b).fields()).whole ? 1 : 0;
}

template <class Body>
int decodeFields(Body& b, BvStream& s) {
    return routeFieldList(s, b.fields()).n;
}

// The fields routed whole in the stream's direction, for a body that names the first field
// it could not write as well as the one it could not read.
template <class Body>
int routeFields(const Body& b, BvStream& s) {
    return routeFieldList(s, const_cast<Body&>(b).fields()).n;
}

// 1 when every field of the body was read (and every check passed).
template <class Body>
int decodeAllFields(Body& b, BvStream& s) {
    return routeFieldList(s, b.fields()).whole ? 1 : 0;
}

// The same for a body whose fields depend on the peer's protocol version.
template <class Body>
int encodeFields(const Body& b, BvStream& s, int peerVersion) {
    return routeFieldList(s, const_cast<Body&>(b).fields(peerVersion)).whole ? 1 : 0;
}

template <class Body>
int decodeFields(Body& b, BvStream& s, int peerVersion) {
    return routeFieldList(s, b.fields(peerVersion)).n;
}

template <class Body>
int decodeAllFields(Body& b, BvStream& s, int peerVersion) {
    return routeFieldList(s, b.fields(peerVersion)).whole ? 1 : 0;
}

}  // namespace wire
}  // namespace brev
