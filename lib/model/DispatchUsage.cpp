#include "model/DispatchUsage.h"

#include <ctime>

#include "wire/ModelWire.h"

using namespace brev::wire;

namespace {
constexpr int kRusageMembers = 18;

long long* members(rusage64& r) { return &r.ru_utime_sec; }
const long long* members(const rusage64& r) { return &r.ru_utime_sec; }

// An rusage64 as an array of its 18 64-bit members.
Element* rusageElement(const rusage64& r) {
    auto* a = new ArrayElement(BV_INTEGER64);
    a->items.reserve(kRusageMembers);
    const long long* m = members(r);
    for (int i = 0; i < kRusageMembers; i++) a->items.push_back(Element::allocate_int64(m[i]));
    return a;
}
int takeRusage(Element* e, rusage64& r) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    int rc = 0;
    if (a && a->itemType == BV_INTEGER64 && a->count() == kRusageMembers) {
        long long* m = members(r);
        for (int i = 0; i < kRusageMembers; i++) a->items[i]->to_int64(m[i]);
        rc = 1;
    }
    if (e) disposeElement(e);
    return rc;
}

// Writes the field as route_variable writes rusageElement's array (its id, the array's tag,
// item type and count, the 18 bodies), without making the elements. A stream that looks at
// the elements (a transaction's filter, the routing trace) is given them.
template <class C>
int writeRusage(C& c, BV_Specification id, BvStream& s, const rusage64& r) {
    if (s.routeFilter() || dprintf_flag_is_set(D_ROUTE)) return c.route_variable(s, id);
    if (!s.putInts({(int)id, BV_ARRAY, BV_INTEGER64, kRusageMembers})) {
        Context::routeFailed(id);
        return 0;
    }
    rusage64 copy = r;
    long long* m = members(copy);
    for (int i = 0; i < kRusageMembers; i++)
        if (!s.route(m[i])) {
            Context::routeFailed(id);
            return 0;
        }
    return 1;
}

// Reads the field straight into the record where it is the array rusageElement makes; any
// other value is read as every element is and goes to the field's insert, which drops it.
template <class C>
int readRusage(C& c, BV_Specification id, BvStream& s, rusage64& r) {
    // Near the nesting bound the general way refuses what it must.
    if (s.depth + 2 >= BvStream::maxDepth) return c.Context::decode(id, s);
    int tag = 0;
    if (!s.route(tag)) return 0;
    if (tag != BV_ARRAY) return c.Context::decodeTagged(id, s, tag);
    int t = 0, n = 0;
    if (!s.route(t) || !s.route(n)) return 0;
    if (t == BV_INTEGER64 && n == kRusageMembers) {
        rusage64 got;
        long long* m = members(got);
        for (int i = 0; i < kRusageMembers; i++)
            if (!s.route(m[i])) return 0;
        r = got;
        return 1;
    }
    if (!ArrayElement::countAllowed(n)) return 0;
    s.depth++;
    int rc = ArrayElement::dropItems(s, t, n);
    s.depth--;
    return rc;
}
}  // namespace

rusage64 rusage64::from(const struct rusage& r) {
    rusage64 u;
    u.ru_utime_sec = r.ru_utime.tv_sec;
    u.ru_utime_usec = r.ru_utime.tv_usec;
    u.ru_stime_sec = r.ru_stime.tv_sec;
    u.ru_stime_usec = r.ru_stime.tv_usec;
    u.ru_maxrss = r.ru_maxrss;
    u.ru_ixrss = r.ru_ixrss;
    u.ru_idrss = r.ru_idrss;
    u.ru_isrss = r.ru_isrss;
    u.ru_minflt = r.ru_minflt;
    u.ru_majflt = r.ru_majflt;
    u.ru_nswap = r.ru_nswap;
    u.ru_inblock = r.ru_inblock;
    u.ru_oublock = r.ru_oublock;
    u.ru_msgsnd = r.ru_msgsnd;
    u.ru_msgrcv = r.ru_msgrcv;
    u.ru_nsignals = r.ru_nsignals;
    u.ru_nvcsw = r.ru_nvcsw;
    u.ru_nivcsw = r.ru_nivcsw;
    return u;
}

int update_rusage(rusage64& into, const rusage64& add) {
    const long long* a = members(add);
    for (int i = 0; i < kRusageMembers; i++)
        if (a[i] < 0) return -4;
    if (add.ru_utime_usec >= 1000000 || add.ru_stime_usec >= 1000000) return -4;
    long long* t = members(into);
    for (int i = 0; i < kRusageMembers; i++) {
        if (&t[i] == &into.ru_maxrss) continue;
        t[i] += a[i];
    }
    if (add.ru_maxrss > into.ru_maxrss) into.ru_maxrss = add.ru_maxrss;
    while (into.ru_utime_usec >= 1000000) {
        into.ru_utime_usec -= 1000000;
        into.ru_utime_sec++;
    }
    while (into.ru_stime_usec >= 1000000) {
        into.ru_stime_usec -= 1000000;
        into.ru_stime_sec++;
    }
    return 0;
}

// ---- Rusage ----

// A rusage64 member as one block element.
#define BREV_RUSAGE_FIELD(C, id, expr)                                                            \
    F::custom(id, {.get = [](C& c, BV_Specification) { return rusageElement(expr); },             \
                   .set = [](C& c, BV_Specification, Element* e) {                               \
                       takeRusage(e, expr);                                                       \
                       return 1;                                                                  \
                   },                                                                             \
                   .read = [](C& c, BV_Specification i, BvStream& s) { return readRusage(c, i, s, expr); }, \
                   .write = [](C& c, BV_Specification i, BvStream& s) { return writeRusage(c, i, s, expr); }})

const brev::FieldTable<Rusage>& Rusage::fields() {
    using F = brev::Field<Rusage>;
    static const brev::FieldTable<Rusage> table{
        BREV_RUSAGE_FIELD(Rusage, BV_RUSAGE_BLOCK, c.usage),
        {BV_RUSAGE_CKPT_TIME, &Rusage::ckptTime},
    };
    return table;
}

// ---- EventUsage ----

const brev::FieldTable<EventUsage>& EventUsage::fields() {
    using F = brev::Field<EventUsage>;
    static const brev::FieldTable<EventUsage> table{
        {BV_EVENTUSAGE_CODE, &EventUsage::code},
        {BV_EVENTUSAGE_NAME, &EventUsage::name},
        {BV_EVENTUSAGE_TIME, &EventUsage::time},
        BREV_RUSAGE_FIELD(EventUsage, BV_EVENTUSAGE_STARTER, c.starter),
        BREV_RUSAGE_FIELD(EventUsage, BV_EVENTUSAGE_JOB, c.job),
    };
    return table;
}

// ---- DispatchUsage ----

DispatchUsage::~DispatchUsage() { clearEvents(); }

void DispatchUsage::clearEvents() {
    for (EventUsage* e : events) e->rel_ref("DispatchUsage::clearEvents");
    events.clear();
}

void DispatchUsage::update_usage(int code, const string& name, Rusage* starter, Rusage* job) {
    if (starter) starterUsage.usage = starter->usage;
    if (job) {
        jobUsage.usage = job->usage;
        jobUsage.ckptTime = job->ckptTime;
    }
    if (code == 1 || code == 2) update_event(code, name, (int)::time(nullptr));
}

void DispatchUsage::update_event(int code, const string& name, int when) {
    auto* ev = new EventUsage();
    ev->code = code;
    ev->name = name;
    ev->time = when;
    ev->starter = starterUsage.usage;
    ev->job = jobUsage.usage;
    ev->get_ref("DispatchUsage::update_event");
    events.push_back(ev);
}

void DispatchUsage::dup(DispatchUsage* to) const {
    if (!to || to == this) return;
    to->starterUsage.usage = starterUsage.usage;
    to->starterUsage.ckptTime = starterUsage.ckptTime;
    to->jobUsage.usage = jobUsage.usage;
    to->jobUsage.ckptTime = jobUsage.ckptTime;
    to->clearEvents();
    for (EventUsage* e : events) {
        auto* c = new EventUsage();
        c->code = e->code;
        c->name = e->name;
        c->time = e->time;
        c->starter = e->starter;
        c->job = e->job;
        c->get_ref("DispatchUsage::dup");
        to->events.push_back(c);
    }
}

const brev::FieldTable<DispatchUsage>& DispatchUsage::fields() {
    using F = brev::Field<DispatchUsage>;
    static const brev::FieldTable<DispatchUsage> table{
        BREV_RUSAGE_FIELD(DispatchUsage, BV_DISPUSAGE_STARTER, c.starterUsage.usage),
        BREV_RUSAGE_FIELD(DispatchUsage, BV_DISPUSAGE_JOB, c.jobUsage.usage),
        // The job's checkpoint time, under the id of a usage record's.
        F::custom(BV_RUSAGE_CKPT_TIME,
                  {.get = [](DispatchUsage& d, BV_Specification) { return Element::allocate_int(d.jobUsage.ckptTime); },
                   .set = [](DispatchUsage& d, BV_Specification, Element* e) {
                       takeInt(e, d.jobUsage.ckptTime);
                       return 1;
                   }}),
        F::custom(BV_DISPUSAGE_EVENTS,
                  {.set = [](DispatchUsage& d, BV_Specification, Element* e) {
                       std::vector<EventUsage*> got;
                       if (takeObjects(e, BV_TYPE_EVENT_USAGE, got)) {
                           d.clearEvents();
                           d.events = got;
                       }
                       return 1;
                   },
                   .write = [](DispatchUsage& d, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, BV_TYPE_EVENT_USAGE, d.events);
                   }}),
    };
    return table;
}

// ---- MachineUsage ----

MachineUsage::~MachineUsage() {
    for (DispatchUsage* d : dispatches) d->rel_ref("MachineUsage::~MachineUsage");
}

void MachineUsage::addDispatchUsage(DispatchUsage* d) {
    if (!d) return;
    dispatches.push_back(d);
    int n = d->get_ref(nullptr);
    dprintfx(D_LOCKING | D_REFCOUNT, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "void MachineUsage::addDispatchUsage(DispatchUsage*)", (void*)d, n);
}

const brev::FieldTable<MachineUsage>& MachineUsage::fields() {
    using F = brev::Field<MachineUsage>;
    static const brev::FieldTable<MachineUsage> table{
        {BV_MACHUSAGE_MACHINE, &MachineUsage::machineName},
        F::custom(BV_MACHUSAGE_DISPATCHES,
                  {.set = [](MachineUsage& m, BV_Specification, Element* e) {
                       std::vector<DispatchUsage*> got;
                       if (takeObjects(e, BV_TYPE_DISPATCH_USAGE, got)) {
                           for (DispatchUsage* d : m.dispatches) d->rel_ref("MachineUsage::insert");
                           m.dispatches = got;
                       }
                       return 1;
                   },
                   .write = [](MachineUsage& m, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, BV_TYPE_DISPATCH_USAGE, m.dispatches);
                   }}),
    };
    return table;
}

#undef BREV_RUSAGE_FIELD
