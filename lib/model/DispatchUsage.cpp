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

int Rusage::encode(BvStream& s) {
    return routeField(s, BV_RUSAGE_BLOCK, rusageElement(usage)) &&
           routeField(s, BV_RUSAGE_CKPT_TIME, Element::allocate_int(ckptTime));
}
int Rusage::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }
Element* Rusage::fetch(BV_Specification id) {
    switch (id) {
    case BV_RUSAGE_BLOCK: return rusageElement(usage);
    case BV_RUSAGE_CKPT_TIME: return Element::allocate_int(ckptTime);
    default: return nullptr;
    }
}
int Rusage::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_RUSAGE_BLOCK: takeRusage(e, usage); return 1;
    case BV_RUSAGE_CKPT_TIME: takeInt(e, ckptTime); return 1;
    default: disposeElement(e); return 1;
    }
}

// ---- EventUsage ----

int EventUsage::encode(BvStream& s) {
    return routeField(s, BV_EVENTUSAGE_CODE, Element::allocate_int(code)) &&
           routeField(s, BV_EVENTUSAGE_NAME, Element::allocate_string(name)) &&
           routeField(s, BV_EVENTUSAGE_TIME, Element::allocate_int(time)) &&
           routeField(s, BV_EVENTUSAGE_STARTER, rusageElement(starter)) &&
           routeField(s, BV_EVENTUSAGE_JOB, rusageElement(job));
}
int EventUsage::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }
Element* EventUsage::fetch(BV_Specification id) {
    switch (id) {
    case BV_EVENTUSAGE_CODE: return Element::allocate_int(code);
    case BV_EVENTUSAGE_NAME: return Element::allocate_string(name);
    case BV_EVENTUSAGE_TIME: return Element::allocate_int(time);
    case BV_EVENTUSAGE_STARTER: return rusageElement(starter);
    case BV_EVENTUSAGE_JOB: return rusageElement(job);
    default: return nullptr;
    }
}
int EventUsage::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_EVENTUSAGE_CODE: takeInt(e, code); break;
    case BV_EVENTUSAGE_NAME: takeString(e, name); break;
    case BV_EVENTUSAGE_TIME: takeInt(e, time); break;
    case BV_EVENTUSAGE_STARTER: takeRusage(e, starter); break;
    case BV_EVENTUSAGE_JOB: takeRusage(e, job); break;
    default: disposeElement(e); break;
    }
    return 1;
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

int DispatchUsage::encode(BvStream& s) {
    return routeField(s, BV_DISPUSAGE_STARTER, rusageElement(starterUsage.usage)) &&
           routeField(s, BV_DISPUSAGE_JOB, rusageElement(jobUsage.usage)) &&
           routeField(s, BV_RUSAGE_CKPT_TIME, Element::allocate_int(jobUsage.ckptTime)) &&
           routeObjects(s, BV_DISPUSAGE_EVENTS, BV_TYPE_EVENT_USAGE, events);
}
int DispatchUsage::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }
Element* DispatchUsage::fetch(BV_Specification id) {
    switch (id) {
    case BV_DISPUSAGE_STARTER: return rusageElement(starterUsage.usage);
    case BV_DISPUSAGE_JOB: return rusageElement(jobUsage.usage);
    case BV_RUSAGE_CKPT_TIME: return Element::allocate_int(jobUsage.ckptTime);
    default: return nullptr;
    }
}
int DispatchUsage::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_DISPUSAGE_STARTER: takeRusage(e, starterUsage.usage); break;
    case BV_DISPUSAGE_JOB: takeRusage(e, jobUsage.usage); break;
    case BV_RUSAGE_CKPT_TIME: takeInt(e, jobUsage.ckptTime); break;
    case BV_DISPUSAGE_EVENTS: {
        std::vector<EventUsage*> got;
        if (takeObjects(e, BV_TYPE_EVENT_USAGE, got)) {
            clearEvents();
            events = got;
        }
        break;
    }
    default: disposeElement(e); break;
    }
    return 1;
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

int MachineUsage::encode(BvStream& s) {
    return routeField(s, BV_MACHUSAGE_MACHINE, Element::allocate_string(machineName)) &&
           routeObjects(s, BV_MACHUSAGE_DISPATCHES, BV_TYPE_DISPATCH_USAGE, dispatches);
}
int MachineUsage::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }
Element* MachineUsage::fetch(BV_Specification id) {
    if (id == BV_MACHUSAGE_MACHINE) return Element::allocate_string(machineName);
    return nullptr;
}
int MachineUsage::insert(BV_Specification id, Element* e) {
    if (id == BV_MACHUSAGE_MACHINE) {
        takeString(e, machineName);
    } else if (id == BV_MACHUSAGE_DISPATCHES) {
        std::vector<DispatchUsage*> got;
        if (takeObjects(e, BV_TYPE_DISPATCH_USAGE, got)) {
            for (DispatchUsage* d : dispatches) d->rel_ref("MachineUsage::insert");
            dispatches = got;
        }
    } else {
        disposeElement(e);
    }
    return 1;
}
