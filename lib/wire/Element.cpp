/*
 * Encodes, decodes, copies and prints value elements, and keeps the tables that turn type tags and
 * specification ids into names. On decoding, route_decode() reads a tag, makes or checks the
 * matching element and lets its route() read the body. An array's route() reads item type and
 * count and hands them to decodeItems(), which routes primitive bodies directly and sends other
 * items back through route_decode(). This recursion is bounded by one counter, the stream's depth.
 * The name tables and the cache of generated names share one mutex.
 */
#include "wire/Element.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/Log.h"
#include "wire/Context.h"
#include "wire/BvStream.h"

namespace {

std::mutex& namesLock() {
    static std::mutex m;
    return m;
}
// Built on the first call, so names can be registered from static initialisers whatever order they
// run in. The map has no locking of its own: callers hold namesLock() while they use it.
std::unordered_map<int, const char*>& typeNames() {
    static std::unordered_map<int, const char*> m = {
        {BV_NULL_ELEMENT, "null"},         {BV_ARRAY, "array"},
        {BV_CONTEXT, "Context"},           {BV_FLOAT, "float"},
        {BV_INTEGER, "int"},               {BV_INTEGER64, "int64"},
        {BV_STRING, "string"},             {BV_CONTEXTLIST, "ContextList"},
        {BV_ATTRIBUTEDLIST, "AttributedList"}};
    return m;
}
std::unordered_map<int, const char*>& specNames() {
    static std::unordered_map<int, const char*> m = {
        {BV_ATTRLIST_CONTENTS, "BV_ATTRLIST_CONTENTS"},
        {BV_ATTRLIST_MERGE_MODE, "BV_ATTRLIST_MERGE_MODE"},
        {BV_ATTRLIST_LOCATE, "BV_ATTRLIST_LOCATE"},
        {BV_CTXLIST_CONTENTS, "BV_CTXLIST_CONTENTS"},
        {BV_CTXLIST_MERGE_MODE, "BV_CTXLIST_MERGE_MODE"},
        {BV_CTXLIST_OWNER, "BV_CTXLIST_OWNER"},
        {BV_CTXLIST_LOCATE, "BV_CTXLIST_LOCATE"}};
    return m;
}

// Texts handed out for unregistered tags and ids live as long as the process.
const char* keptText(std::unordered_map<int, const char*>& cache, const char* prefix, int n) {
    // Guarded by namesLock(), which both callers hold. The returned pointer stays good after the
    // lock is released because an unordered_map does not move its nodes when it grows, and entries
    // are neither changed nor erased.
    static std::unordered_map<long long, std::string> made;
    // The prefix's first character sits above the 32 bits of the number, so an unregistered 900
    // gives "type 900" under 't' and "BV_SPEC_900" under 'B' as separate entries. Another prefix
    // would need a different first character. The unsigned cast keeps a negative number's sign
    // bits out of the upper half.
    long long k = ((long long)(prefix[0]) << 32) | (unsigned)n;
    auto it = made.find(k);
    if (it == made.end()) it = made.emplace(k, std::string(prefix) + std::to_string(n)).first;
    (void)cache;
    return it->second.c_str();
}

}  // namespace

const char* type_to_string(BV_Type type) {
    std::lock_guard<std::mutex> g(namesLock());
    auto& m = typeNames();
    auto it = m.find(type);
    if (it != m.end()) return it->second;
    return keptText(m, "type ", type);
}

// Keeps the pointer, not a copy, so the text must stay valid as long as it can be looked up. A
// second registration of the same type replaces the first.
void register_type_name(BV_Type type, const char* name) {
    std::lock_guard<std::mutex> g(namesLock());
    typeNames()[type] = name;
}

const char* specification_name(BV_Specification id) {
    std::lock_guard<std::mutex> g(namesLock());
    auto& m = specNames();
    auto it = m.find(id);
    if (it != m.end()) return it->second;
    return keptText(m, "BV_SPEC_", id);
}

void register_specification_name(BV_Specification id, const char* name) {
    std::lock_guard<std::mutex> g(namesLock());
    specNames()[id] = name;
}

string& Element::to_string(string& s) {
    s = "";
    return s;
}

Element* Element::allocate_int(int v) { return new IntElement(v); }
Element* Element::allocate_int64(long long v) { return new Int64Element(v); }
Element* Element::allocate_float(double v) { return new FloatElement(v); }
Element* Element::allocate_string(const string& v) { return new StringElement(v); }
Element* Element::allocate_string(const char* v) { return new StringElement(string(v)); }
Element* Element::allocate_array(BV_Type itemType) { return new ArrayElement(itemType); }

Element* Element::allocate_primitive(BV_Type type) {
    switch (type) {
    case BV_INTEGER: return new IntElement();
    case BV_INTEGER64: return new Int64Element();
    case BV_FLOAT: return new FloatElement();
    case BV_STRING: return new StringElement();
    case BV_ARRAY: return new ArrayElement();
    default: return nullptr;
    }
}

// Must name the same types as allocate_primitive(): decodeItems() uses the allocated element
// without a null check whenever this returns true.
bool Element::is_primitive(BV_Type type) {
    return type == BV_INTEGER || type == BV_INTEGER64 || type == BV_FLOAT || type == BV_STRING ||
           type == BV_ARRAY;
}

void disposeElement(Element* e) {
    if (!e) return;
    if (Context* c = e->asContext()) {
        if (c->display_ref() <= 0) delete c;
        return;
    }
    e->deallocate();
}

int Element::route_decode(BvStream& s, Element*& e) {
    if (!s.isDecoding()) return s.route(e);
    int tag = 0;
    if (!s.route(tag)) return 0;
    return route_decode(s, e, tag);
}

int Element::route_decode(BvStream& s, Element*& e, int tag) {
    if (s.depth >= BvStream::maxDepth) {
        dprintfx(D_ALWAYS, "%s: refused an element nested deeper than %d levels.\n",
                 dprintf_command(), BvStream::maxDepth);
        return 0;
    }
    if (e) {
        // A null on the wire leaves the existing element as it was and still counts as success;
        // there is no body to read.
        if (tag == BV_NULL_ELEMENT) return 1;
        if (tag != e->sub_type()) {
            dprintfx(D_ALWAYS, "%s: refused an element of type %d where type %d (%s) was expected.\n",
                     dprintf_command(), tag, e->sub_type(), e->type_name());
            return 0;
        }
        // Lowered again before the result is looked at, so a failed body leaves the depth as it
        // was found.
        s.depth++;
        int rc = e->route(s);
        s.depth--;
        return rc;
    }
    if (tag == BV_NULL_ELEMENT) return 1;
    Element* made = allocate_primitive(tag);
    if (!made) made = Context::allocate_context(tag);
    if (!made) {
        dprintfx(D_ALWAYS, "%s: refused an element of unknown type %d.\n", dprintf_command(), tag);
        return 0;
    }
    s.depth++;
    int rc = made->route(s);
    s.depth--;
    if (!rc) {
        disposeElement(made);
        return 0;
    }
    e = made;
    return 1;
}

string& IntElement::to_string(string& s) {
    s = string(value);
    return s;
}
int IntElement::route(BvStream& s) { return s.route(value); }

string& Int64Element::to_string(string& s) {
    s = string(value);
    return s;
}
int Int64Element::route(BvStream& s) { return s.route(value); }

string& FloatElement::to_string(string& s) {
    // %g keeps six significant digits: 1234567 becomes "1.23457e+06", so the text may not give
    // back the exact value.
    s = string::format("%g", value);
    return s;
}
int FloatElement::route(BvStream& s) { return s.route(value); }

int StringElement::route(BvStream& s) { return s.route(value); }

ArrayElement::~ArrayElement() { clear(); }

namespace {
// An object item carries the array's reference (a copy of an object is the object itself,
// so two arrays may hold the same one); a plain item belongs to the array alone.
void holdItem(Element* e) {
    if (Context* c = e ? e->asContext() : nullptr) c->get_ref("ArrayElement");
}
void releaseItem(Element* e) {
    if (!e) return;
    if (Context* c = e->asContext()) c->rel_ref("ArrayElement");
    else e->deallocate();
}
}  // namespace

void ArrayElement::clear() {
    for (Element* e : items) releaseItem(e);
    items.clear();
}

string& ArrayElement::to_string(string& s) {
    s = "";
    string one;
    for (size_t i = 0; i < items.size(); i++) {
        if (i) s += " ";
        // Items are used without a null check here, in copy() and in route(); append() and
        // decodeItems() keep nulls out, and code that fills items directly has to do the same.
        s += items[i]->to_string(one);
    }
    return s;
}

Element* ArrayElement::copy() {
    ArrayElement* a = new ArrayElement(itemType);
    a->items.reserve(items.size());
    for (Element* e : items) {
        Element* c = e->copy();
        holdItem(c);
        a->items.push_back(c);
    }
    return a;
}

// On 0 nothing has been taken: no reference is held and the caller still has to give e up.
int ArrayElement::append(Element* e) {
    if (!e || e->sub_type() != itemType) return 0;
    holdItem(e);
    items.push_back(e);
    return 1;
}

int ArrayElement::route(BvStream& s) {
    if (s.isEncoding()) {
        int t = itemType;
        int n = (int)items.size();
        if (!s.route(t) || !s.route(n)) return 0;
        // Two ints 7 and 9 travel as item type, 2, 7, 9, with no tag between them; decodeItems()
        // makes the same choice from the item type, so both sides must agree on what is primitive.
        bool bodies = Element::is_primitive(itemType);
        for (Element* e : items) {
            if (bodies ? !e->route(s) : !s.route(e)) return 0;
        }
        return 1;
    }
    if (!s.isDecoding()) return 1;
    int t = 0, n = 0;
    if (!s.route(t) || !s.route(n)) return 0;
    // The count has to be tested first: decodeItems() passes it to reserve(), where a negative
    // number would turn into an enormous size.
    return countAllowed(n) && decodeItems(s, t, n);
}

bool ArrayElement::countAllowed(int n) {
    if (n >= 0 && n <= BvStream::maxVectorCount) return true;
    dprintfx(D_ALWAYS, "%s: refused an array of %d items.\n", dprintf_command(), n);
    return false;
}

// Reads into a temporary array whose destructor releases the items, which moves the stream past
// them without keeping anything.
int ArrayElement::dropItems(BvStream& s, int t, int n) {
    ArrayElement a;
    return a.decodeItems(s, t, n);
}

int ArrayElement::decodeItems(BvStream& s, int t, int n) {
    // Checked here as well as in route_decode(), because an array inside an array is primitive and
    // reaches this point through route() alone. An array that did come through route_decode() at
    // depth 0 arrives with depth 1, and its items are read at depth 2.
    if (s.depth >= BvStream::maxDepth) {
        dprintfx(D_ALWAYS, "%s: refused an element nested deeper than %d levels.\n",
                 dprintf_command(), BvStream::maxDepth);
        return 0;
    }
    // The old items go before anything is read, so a failure does not bring them back. If the
    // second of three items fails, the array is left with the first one and the new item type, and
    // the result is 0.
    clear();
    itemType = static_cast<BV_Type>(t);
    bool bodies = Element::is_primitive(t);
    // Room for the items at once, up to a bound: a count no input has backed yet reserves
    // no more than that.
    items.reserve((size_t)std::min(n, 1024));
    s.depth++;
    int rc = 1;
    for (int i = 0; i < n && rc; i++) {
        Element* e = bodies ? Element::allocate_primitive(t) : nullptr;
        if (bodies) {
            rc = e->route(s);
        } else {
            rc = Element::route_decode(s, e);
            // A null item also counts as success in route_decode(), so it is refused here and
            // logged as type 0.
            if (rc && (!e || e->sub_type() != t)) {
                dprintfx(D_ALWAYS, "%s: refused an array item of type %d in an array of type %d.\n",
                         dprintf_command(), e ? e->sub_type() : 0, t);
                rc = 0;
            }
        }
        if (rc) {
            holdItem(e);
            items.push_back(e);
        } else {
            // Frees a primitive whose body failed or an object of the wrong type; after a failure
            // inside route_decode() e is null and this does nothing.
            disposeElement(e);
        }
    }
    s.depth--;
    return rc;
}
