#include "wire/ResMgrMessages.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "wire/FieldIds.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

namespace {

const char* const kHolder = "brev::wire::Held";
const char* const kEndOfList = ".end of context list.";

int refuseTag(const char* what, int tag, int expected) {
    dprintfx(D_ALWAYS, "%s: refused %s: an element of type %d where type %d was expected.\n", dprintf_command(), what,
             tag, expected);
    return 0;
}

// The body of an element whose tag was read: a new object of that tag, held by `out`.
int makeObject(BvStream& s, int tag, Held& out, const char* what) {
    Context* c = Context::allocate_context(tag);
    if (!c) {
        dprintfx(D_ALWAYS, "%s: refused %s: no object of type %d.\n", dprintf_command(), what, tag);
        return 0;
    }
    s.depth++;
    int rc = c->route(s);
    s.depth--;
    if (!rc) {
        disposeElement(c);
        return 0;
    }
    out = Held(c);
    return 1;
}

// One element that must be an object of `type`, made from its tag.
int decodeObject(BvStream& s, int type, Held& out, const char* what) {
    int tag = 0;
    if (!s.route(tag)) return 0;
    if (tag != type) return refuseTag(what, tag, type);
    return makeObject(s, tag, out, what);
}

// One element read into `into`, whose own type the tag must be.
int decodeInto(BvStream& s, Context* into, const char* what) {
    if (!into) return 0;
    int tag = 0;
    if (!s.route(tag)) return 0;
    if (tag != into->sub_type()) return refuseTag(what, tag, into->sub_type());
    s.depth++;
    int rc = into->route(s);
    s.depth--;
    return rc;
}

int encodeObject(BvStream& s, Context* c) {
    if (!c) return 0;
    Element* e = c;
    return s.route(e);
}

}  // namespace

Held::Held(Context* c) : c_(c) {
    if (c_) c_->get_ref(kHolder);
}

Held::~Held() {
    if (c_) c_->rel_ref(kHolder);
}

// ---------------------------------------------------------------- registrations

int SchedulerRegistration::encode(BvStream& s) const {
    string i = id, h = hostname;
    int p = port, t = registrationTime, e = enabled;
    return s.route(i) && s.route(h) && s.route(p) && s.route(t) && s.route(e);
}

int SchedulerRegistration::decode(BvStream& s) {
    return s.route(id) && s.route(hostname) && s.route(port) && s.route(registrationTime) && s.route(enabled);
}

int SchedulerRegistrationList::encode(BvStream& s) const {
    int l = locate, o = owner, m = merge;
    if (!(s.route(l) && s.route(o) && s.route(m))) return 0;
    for (const SchedulerRegistration& r : registrations) {
        Element* key = Element::allocate_int(0);
        int type = SchedulerRegistration::TYPE;
        int ok = s.route(key) && s.route(type) && r.encode(s);
        key->deallocate();
        if (!ok) return 0;
    }
    Element* end = Element::allocate_string(kEndOfList);
    int ok = s.route(end);
    end->deallocate();
    return ok;
}

int SchedulerRegistrationList::decode(BvStream& s) {
    registrations.clear();
    if (!(s.route(locate) && s.route(owner) && s.route(merge))) return 0;
    if (merge < 0 || merge > 2) {
        dprintfx(D_ALWAYS, "%s: refused a registration list: merge mode %d.\n", dprintf_command(), merge);
        return 0;
    }
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
        string text;
        bool end = key && key->type() == BV_STRING && key->to_string(text) == kEndOfList;
        disposeElement(key);
        if (end) return 1;
        if ((int)registrations.size() >= kMaxRegistrations) {
            dprintfx(D_ALWAYS, "%s: refused a registration list of more than %d registrations.\n", dprintf_command(),
                     kMaxRegistrations);
            return 0;
        }
        int type = 0;
        if (!s.route(type)) return 0;
        if (type != SchedulerRegistration::TYPE)
            return refuseTag("a registration list", type, SchedulerRegistration::TYPE);
        SchedulerRegistration r;
        if (!r.decode(s)) return 0;
        registrations.push_back(r);
    }
}

int SchedulerRegistrationCmd::encode(BvStream& s) const {
    int a = action;
    return list.encode(s) && s.route(a);
}

int SchedulerRegistrationCmd::decode(BvStream& s) {
    listRead = false;
    if (!list.decode(s)) return 0;
    listRead = true;
    return s.route(action);
}

int RegisterSchedulerRequest::encode(BvStream& s) const {
    return encodeObject(s, parms.get()) && registration.encode(s);
}

int RegisterSchedulerRequest::decode(BvStream& s) {
    parmsRead = false;
    if (!decodeInto(s, parms.get(), "the parameters of a registration")) return 0;
    parmsRead = true;
    return registration.decode(s);
}

int RmReply::encode(BvStream& s) const {
    int v = value;
    return s.route(v);
}

int RmReply::decode(BvStream& s) { return s.route(value); }

// ---------------------------------------------------------------- job events

int RmApiEvent::eventTypeOf(int objectType) {
    switch (objectType) {
    case ADD_JOB: return 0;
    case DELETE_JOB: return 1;
    case STATE_CHANGE: return 2;
    case MACHINE_CONFIG: return 3;
    case MACHINE_UPDATE: return 4;
    case MACHINE_DOWN: return 5;
    case RESOURCE_MGR_UP: return 6;
    case RESOURCE_MGR_DOWN: return 7;
    case JOB_MGR_UP: return 8;
    case JOB_MGR_DOWN: return 9;
    case ALL_JOBS: return 10;
    case ALL_MACHINES: return 11;
    case UPDATE_STEP: return 12;
    case JOB_ID_CHANGED: return 13;
    case MACHINE_UPDATE_ADAPTER: return 14;
    default: return -1;
    }
}

const char* RmApiEvent::eventName(int objectType) {
    switch (objectType) {
    case ADD_JOB: return "BVR_JOB_ADD_EVENT";
    case DELETE_JOB: return "BVR_JOB_DELETE_EVENT";
    case STATE_CHANGE: return "BVR_JOB_STEP_STATE_CHANGE_EVENT";
    case MACHINE_CONFIG: return "BVR_MACHINE_CONFIG_EVENT";
    case MACHINE_UPDATE: return "BVR_MACHINE_UPDATE_EVENT";
    case MACHINE_DOWN: return "BVR_MACHINE_DOWN_EVENT";
    case RESOURCE_MGR_UP: return "BVR_RESOURCE_MGR_UP_EVENT";
    case RESOURCE_MGR_DOWN: return "BVR_RESOURCE_MGR_DOWN_EVENT";
    case JOB_MGR_UP: return "BVR_JOB_MGR_UP_EVENT";
    case JOB_MGR_DOWN: return "BVR_JOB_MGR_DOWN_EVENT";
    case ALL_JOBS: return "BVR_ALL_JOBS_EVENT";
    case ALL_MACHINES: return "BVR_ALL_MACHINES_EVENT";
    case JOB_ID_CHANGED: return "BVR_JOB_ID_CHANGE_EVENT";
    case MACHINE_UPDATE_ADAPTER: return "BVR_MACHINE_UPDATE_ADAPTER_EVENT";
    default: return "";
    }
}

bool RmApiEvent::carriesMachines(int objectType) {
    return objectType == MACHINE_CONFIG || objectType == MACHINE_UPDATE || objectType == ALL_MACHINES ||
           objectType == MACHINE_UPDATE_ADAPTER;
}

RmApiEvent RmApiEvent::of(int objectType) {
    RmApiEvent e;
    e.objectType = objectType;
    e.eventType = eventTypeOf(objectType);
    return e;
}

namespace {

int encodeStrings(BvStream& s, const std::vector<string>& list, const char* what) {
    int n = (int)list.size();
    if (!routeCount(s, n, kMaxEventSteps, what)) return 0;
    for (const string& t : list) {
        string c = t;
        if (!s.route(c)) return 0;
    }
    return 1;
}

int decodeStrings(BvStream& s, std::vector<string>& list, const char* what) {
    list.clear();
    int n = 0;
    if (!routeCount(s, n, kMaxEventSteps, what)) return 0;
    for (int i = 0; i < n; i++) {
        string t;
        if (!s.route(t)) return 0;
        list.push_back(t);
    }
    return 1;
}

}  // namespace

int RmApiEvent::encode(BvStream& s) const {
    auto write = [&](Context* c) -> int {
        if (!c) return 0;
        return writeObject ? writeObject(s, c) : encodeObject(s, c);
    };
    int type = objectType, ev = eventType;
    string to = addressee;
    if (!(s.route(type) && s.route(ev) && s.route(to))) return 0;
    if (carriesMachines(objectType)) {
        int n = (int)machines.size();
        if (!routeCount(s, n, kMaxEventMachines, "the machines of an event")) return 0;
        for (const Held& m : machines)
            if (!write(m.get())) return 0;
        return 1;
    }
    switch (objectType) {
    case ADD_JOB: return !jobs.empty() && write(jobs[0].get());
    case DELETE_JOB: {
        string id = jobId;
        return s.route(id);
    }
    case STATE_CHANGE: {
        StateChange c = change;
        return s.route(c.stepId) && s.route(c.state) && s.route(c.completionTime) && s.route(c.exitStatus) &&
               s.route(c.flags);
    }
    case MACHINE_DOWN:
    case JOB_MGR_UP:
    case JOB_MGR_DOWN: {
        string m = machineName;
        return s.route(m);
    }
    case ALL_JOBS: {
        int n = (int)jobs.size();
        if (!routeCount(s, n, kMaxEventJobs, "the jobs of an all-jobs event")) return 0;
        for (const Held& j : jobs)
            if (!write(j.get())) return 0;
        return 1;
    }
    case UPDATE_STEP: return write(step.get());
    case JOB_ID_CHANGED: {
        string a = jobId, b = newJobId, c = newJobMgr;
        return s.route(a) && s.route(b) && s.route(c) && encodeStrings(s, oldStepIds, "the old step ids") &&
               encodeStrings(s, newStepIds, "the new step ids");
    }
    default: return 1;
    }
}

int RmApiEvent::decode(BvStream& s) {
    typeRead = false;
    jobs.clear();
    machines.clear();
    step = Held();
    if (!s.route(objectType)) return 0;
    typeRead = true;
    if (!(s.route(eventType) && s.route(addressee))) return 0;
    if (carriesMachines(objectType)) {
        int n = 0;
        if (!routeCount(s, n, kMaxEventMachines, "the machines of an event")) return 0;
        for (int i = 0; i < n; i++) {
            Held m;
            if (!decodeObject(s, BV_TYPE_MACHINE, m, "a machine of an event")) return 0;
            machines.push_back(m);
        }
        return 1;
    }
    switch (objectType) {
    case ADD_JOB: {
        Held j;
        if (!decodeObject(s, BV_TYPE_JOB, j, "the job of an event")) return 0;
        jobs.push_back(j);
        return 1;
    }
    case DELETE_JOB: return s.route(jobId);
    case STATE_CHANGE:
        return s.route(change.stepId) && s.route(change.state) && s.route(change.completionTime) &&
               s.route(change.exitStatus) && s.route(change.flags);
    case MACHINE_DOWN:
    case JOB_MGR_UP:
    case JOB_MGR_DOWN: return s.route(machineName);
    case ALL_JOBS: {
        int n = 0;
        if (!routeCount(s, n, kMaxEventJobs, "the jobs of an all-jobs event")) return 0;
        for (int i = 0; i < n; i++) {
            Held j;
            if (!decodeObject(s, BV_TYPE_JOB, j, "a job of an all-jobs event")) return 0;
            jobs.push_back(j);
        }
        return 1;
    }
    case UPDATE_STEP: return decodeObject(s, BV_TYPE_STEP, step, "the step of an event");
    case JOB_ID_CHANGED:
        return s.route(jobId) && s.route(newJobId) && s.route(newJobMgr) &&
               decodeStrings(s, oldStepIds, "the old step ids") && decodeStrings(s, newStepIds, "the new step ids");
    default: return 1;
    }
}

// ---------------------------------------------------------------- queries

int QueryRequest::encode(BvStream& s) const { return encodeObject(s, parms.get()); }

int QueryRequest::decode(BvStream& s) { return decodeInto(s, parms.get(), "the parameters of a query"); }

int QueryAnswer::encodeRecord(BvStream& s, Context* record) { return encodeObject(s, record); }

int QueryAnswer::encodeEnd(BvStream& s, int admin) {
    Element* e = Element::allocate_int(admin);
    int ok = s.route(e);
    e->deallocate();
    return ok;
}

int QueryAnswer::encode(BvStream& s) const {
    for (const Held& r : records)
        if (!encodeRecord(s, r.get())) return 0;
    return encodeEnd(s, admin);
}

int QueryAnswer::decode(BvStream& s) {
    records.clear();
    for (;;) {
        int tag = 0;
        if (!s.route(tag)) return 0;
        if (tag == BV_INTEGER) return s.route(admin);
        if (tag != recordType) return refuseTag("a record of a query answer", tag, recordType);
        Held r;
        if (!makeObject(s, tag, r, "a record of a query answer")) return 0;
        if (onRecord) {
            if (!onRecord(r.get())) return 0;
        } else {
            records.push_back(r);
        }
    }
}

}  // namespace wire
}  // namespace brev
