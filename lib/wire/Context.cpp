/*
 * Moves a Context over a stream, either as id and element pairs or through the subclass's fast
 * path, and keeps named fields for values stored with do_insert. Encoding runs from route through
 * encode and route_variable to fetch; decoding runs from route through decodeSpecifications and
 * decode to insert. The factory at the end maps type tags to allocators in one process-wide table
 * guarded by a shared mutex.
 */
#include "wire/Context.h"

#include <stdlib.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "wire/ContextList.h"
#include "containers/Vector.h"
#include "core/Log.h"
#include "wire/ModelWire.h"
#include "wire/BvStream.h"

// Parallel arrays: index i means the same field in all three, so entries must be appended
// together. Lookup goes by name, and replacing a value keeps the id stored first.
struct Context::NamedFields {
    Vector<string> names{0, 5};
    Vector<Element*> values{0, 5};
    std::vector<BV_Specification> ids;
};

Context::Context() = default;

int Context::fieldCount() const { return named_ ? named_->names.size() : 0; }

Semaphore& Context::contextSemaphore() {
    Semaphore* s = contextLock_.load(std::memory_order_acquire);
    if (s) return *s;
    Semaphore* made = new Semaphore(1, 0, nullptr);
    // When the exchange fails it loads the winner's pointer into s, which is why s can be returned
    // after the losing semaphore is deleted.
    if (contextLock_.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made it first
    return *s;
}

Context::~Context() {
    delete contextLock_.load();
    if (!named_) return;
    for (int i = 0; i < named_->values.size(); i++) {
        Element* e = named_->values[i];
        if (!e) continue;
        // deallocate() does nothing on a Context, so the reference do_insert took has to be
        // released instead.
        if (Context* c = e->asContext()) c->rel_ref(__PRETTY_FUNCTION__);
        else e->deallocate();
    }
    delete named_;
}

int Context::get_ref(const char*) { return ++refCount_; }

// The count starts at 0, so a release without an earlier get_ref aborts. The result is kept in a
// local because the object may be gone by the return.
int Context::rel_ref(const char*) {
    int n = --refCount_;
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int Context::route(BvStream& s) {
    if (s.isEncoding()) {
        // specificationOnly on the stream overrides a class's preference for the fast path. The
        // fast path writes no end id after its body.
        int form = (!s.specificationOnly && preferFastPath()) ? 1 : 0;
        if (!s.route(form)) return 0;
        if (form) return routeFastPath(s);
        if (!encode(s)) return 0;
        int end = BV_SPEC_END;
        return s.route(end);
    }
    if (!s.isDecoding()) return 1;
    int form = -1;
    if (!s.route(form)) return 0;
    if (form == 1) return routeFastPath(s);
    if (form == 0) return decodeSpecifications(s);
    dprintfx(D_ALWAYS, "%s: refused a %s with form word %d.\n", dprintf_command(), type_name(), form);
    return 0;
}

// The span points into the stored ids, so it must not be held across a do_insert that adds a
// field.
std::span<const BV_Specification> Context::encodeIds(BvStream&) {
    if (!named_) return {};
    return std::span<const BV_Specification>(named_->ids.data(), named_->ids.size());
}

int Context::encode(BvStream& s) {
    auto ids = encodeIds(s);
    for (BV_Specification id : ids) {
        if (!route_variable(s, id)) return 0;
    }
    return 1;
}

int Context::encodeSpecifications(BvStream& s, std::span<const BV_Specification> ids) {
    for (BV_Specification id : ids) {
        if (!route_variable(s, id)) return 0;
    }
    return 1;
}

int Context::routeSpecifications(BvStream& s, std::span<const BV_Specification> ids) {
    if (s.isEncoding()) {
        // Form 0 is written even for a class that prefers the fast path, since a chosen set of ids
        // can only travel as pairs.
        int form = 0;
        int end = BV_SPEC_END;
        return s.route(form) && encodeSpecifications(s, ids) && s.route(end);
    }
    return route(s);
}

// Success comes only with the end id. Fields inserted before a failure stay in place, so a refused
// context may be partly filled.
int Context::decodeSpecifications(BvStream& s) {
    for (;;) {
        int id = 0;
        if (!s.route(id)) return 0;
        if (id == BV_SPEC_END) return 1;
        if (id < 0) return refusedSpecificationId(id);
        if (!decode(id, s)) return 0;
    }
}

int Context::refusedSpecificationId(int id) {
    dprintfx(D_ALWAYS, "%s: refused a %s with specification id %d.\n", dprintf_command(), type_name(), id);
    return 0;
}

int Context::decode(BV_Specification id, BvStream& s) {
    int tag = 0;
    if (!s.route(tag)) return 0;
    return decodeTagged(id, s, tag);
}

// A null element counts as read and skips insert. The element belongs to insert once passed, so
// the refusal branch does not free it. fieldRefused is a second way to report a misfit besides a
// zero result; it is cleared beforehand so an older refusal is not blamed on this field.
int Context::decodeTagged(BV_Specification id, BvStream& s, int tag) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e, tag)) return 0;
    if (!e) return 1;
    brev::wire::fieldRefused = 0;
    int ok = insert(id, e);
    if (!ok || brev::wire::fieldRefused) {
        brev::wire::fieldRefused = 0;
        dprintfx(D_ALWAYS, "%s: refused a %s: the value of %s (%d) does not fit the field.\n", dprintf_command(),
                 type_name(), specification_name(id), (int)id);
        return 0;
    }
    return 1;
}

namespace {
// Where the field writes' lines say they come from.
constexpr const char* kRouteVariable = "int Context::route_variable(BvStream&, BV_Specification)";
}  // namespace

int Context::route_variable(BvStream& s, BV_Specification id) { return routeElement(s, id, fetch(id)); }

int Context::routeElement(BvStream& s, BV_Specification id, Element* e) {
    if (!e) return 1;
    int rc = 1;
    if (s.enableRoute(e)) {
        int spec = id;
        rc = s.route(spec) && s.route(e);
    }
    // Reached also when the filter leaves the element out, so the fetched element is given up
    // either way. For a Context this does nothing, which lets fetch return the member object
    // itself.
    e->deallocate();
    if (!rc) {
        routeFailed(id);
    } else if (dprintf_flag_is_set(D_ROUTE)) {
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(id), (long)id,
                 kRouteVariable);
    }
    return rc;
}

void Context::routeFailed(BV_Specification id) {
    dprintfx(D_ALWAYS | D_PROCESS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(id), (long)id, kRouteVariable);
}

int Context::findField(const char* name) const {
    if (!named_) return -1;
    Vector<string>& names = named_->names;
    for (int i = 0; i < names.size(); i++) {
        if (names[i] == name) return i;
    }
    return -1;
}

Element* Context::fetch(BV_Specification id) { return fetch(specification_name(id)); }

Element* Context::fetch(const char* name) {
    int i = findField(name);
    if (i < 0) return nullptr;
    Element* e = named_->values[i];
    // The caller deallocates what it gets, so it receives a copy and the stored value stays.
    return e ? e->copy() : nullptr;
}

int Context::insert(BV_Specification id, Element* e) { return do_insert(id, e); }

int Context::do_insert(BV_Specification id, Element* e) {
    // Null succeeds and leaves an earlier value of the field untouched.
    if (!e) return 1;
    if (Context* c = e->asContext()) c->get_ref("Context::do_insert");
    const char* name = specification_name(id);
    int i = findField(name);
    if (i < 0) {
        if (!named_) named_ = new NamedFields();
        named_->names.insert(string(name));
        named_->values.insert(e);
        named_->ids.push_back(id);
        return 1;
    }
    Element* old = named_->values[i];
    named_->values[i] = e;
    if (old && old != e) {
        if (Context* c = old->asContext()) c->rel_ref("Context::do_insert");
        else old->deallocate();
    }
    return 1;
}

// ---- allocation hooks ----

namespace {
// Function-local statics are made at the first call, so allocators can be registered from static
// initializers in any order.
std::shared_mutex& factoryLock() {
    static std::shared_mutex m;
    return m;
}
std::unordered_map<int, ContextFactory::AllocFcn>& allocators() {
    static std::unordered_map<int, ContextFactory::AllocFcn> m;
    return m;
}
Context* newPlainContext() { return new Context(); }
Context* newContextList() { return new ContextList<Context>(); }
}  // namespace

void ContextFactory::add_context_allocator(BV_Type type, AllocFcn fn) {
    std::unique_lock<std::shared_mutex> g(factoryLock());
    if (fn) allocators()[type] = fn;
    else allocators().erase(type);
}

// The table is asked first, so a registered allocator takes precedence over a built-in kind, and
// removing it brings the built-in back.
ContextFactory::AllocFcn ContextFactory::allocator(BV_Type type) {
    {
        std::shared_lock<std::shared_mutex> g(factoryLock());
        auto it = allocators().find(type);
        if (it != allocators().end()) return it->second;
    }
    // Built-in kinds a program may decode without a class of its own.
    if (type == BV_CONTEXT) return &newPlainContext;
    if (type == BV_CONTEXTLIST) return &newContextList;
    return nullptr;
}

Context* ContextFactory::allocate(BV_Type type) {
    // The lock is already released when fn runs, so an allocator may itself use the factory
    // without deadlock.
    AllocFcn fn = allocator(type);
    return fn ? fn() : nullptr;
}

Context* Context::allocate_context(BV_Type type) { return ContextFactory::allocate(type); }
