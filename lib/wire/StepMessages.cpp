#include "wire/StepMessages.h"

#include <cstdlib>

#include "core/Log.h"
#include "wire/Element.h"
#include "wire/FieldIds.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

namespace {

// An object a body carries: encoding writes it (tag and body); decoding reads it into `obj`,
// which must be set, and refuses a null element or one of another type.
int routeObject(BvStream& s, Element* obj, const char* what) {
    if (!obj) return 0;
    if (s.isEncoding()) return s.route(obj);
    if (!s.isDecoding()) return 1;
    int tag = 0;
    if (!s.route(tag)) return 0;
    if (tag != obj->sub_type()) {
        dprintfx(D_ALWAYS, "%s: refused %s: an element of type %d where a %s (type %d) belongs.\n",
                 dprintf_command(), what, tag, obj->type_name(), obj->sub_type());
        return 0;
    }
    s.depth++;
    int rc = obj->route(s);
    s.depth--;
    return rc;
}

int routeId(BvStream& s, const string& id) {
    string v = id;
    return s.route(v);
}

bool isHierarchicalPayload(int tag) {
    return tag == BV_TYPE_JOB_START_ORDER || tag == BV_TYPE_HIER_JOB_CMD || tag == BV_TYPE_HIER_MASTER_PORT;
}

}  // namespace

// ---- one-int answers -------------------------------------------------------------------------

int StepAnswer::encode(BvStream& s) const {
    int v = value;
    return s.route(v);
}

int StepAnswer::decode(BvStream& s) { return s.route(value); }

int StepLimitNotice::encode(BvStream& s) const {
    string id = stepId;
    int k = kind;
    return s.route(id) && s.route(k);
}

int StepLimitNotice::decode(BvStream& s) { return s.route(stepId) && s.route(kind); }

int WallClockExtension::encode(BvStream& s) const {
    string id = stepId;
    long long sec = seconds;
    int h = hard, so = soft;
    return s.route(id) && s.route(sec) && s.route(h) && s.route(so);
}

int WallClockExtension::decode(BvStream& s) {
    fieldsRouted = 0;
    if (!s.route(stepId)) return 0;
    ++fieldsRouted;
    if (!s.route(seconds)) return 0;
    ++fieldsRouted;
    if (!s.route(hard)) return 0;
    ++fieldsRouted;
    if (!s.route(soft)) return 0;
    ++fieldsRouted;
    return 1;
}

int NetworkCount::encode(BvStream& s) const {
    int v = networks;
    return s.route(v);
}

int NetworkCount::decode(BvStream& s) { return s.route(networks); }

// ---- 3 ---------------------------------------------------------------------------------------

int JobStartRequest::encode(BvStream& s) const { return routeId(s, stepId) && routeObject(s, step, "the step"); }

int JobStartRequest::decodeId(BvStream& s) { return s.route(stepId); }

int JobStartRequest::decodeStep(BvStream& s) { return routeObject(s, step, "the step of a start order"); }

int DirectJobStart::encode(BvStream& s) const { return routeObject(s, job, "the job"); }

int DirectJobStart::decode(BvStream& s) { return routeObject(s, job, "the job of a start order"); }

// ---- 103 -------------------------------------------------------------------------------------

int HierarchicalMessage::encode(BvStream& s) const {
    int f = from, t = to, fl = flag, lv = level, fo = fanout;
    int n = static_cast<int>(destinations.size());
    string orig = originator, sender = senderNode;
    if (!s.route(f) || !s.route(t) || !s.route(fl) || !s.route(orig) || !s.route(sender) || !s.route(lv) ||
        !s.route(fo) || !routeCount(s, n, maxDestinations, "the destinations of a hierarchical message"))
        return 0;
    for (const string& d : destinations) {
        string name = d;
        if (!s.route(name)) return 0;
    }
    Element* e = data;
    return s.route(e);
}

namespace {
// The kinds a route word can name.
bool isRouteDaemon(int kind) {
    switch (kind) {
        case BV_NO_DAEMON: case BV_QUERY_CLIENT: case BV_SCHEDD: case BV_NEGOTIATOR: case BV_STARTD:
        case BV_STARTER: case BV_JOB_QUEUE_RECORD: case BV_HISTORY_RECORD: case BV_API_PROCESS:
        case BV_MASTER: case BV_REGION_MGR: case BV_RESOURCE_MGR:
            return true;
        default:
            return false;
    }
}
}  // namespace

int HierarchicalMessage::decode(BvStream& s) {
    int n = 0;
    if (!s.route(from) || !s.route(to) || !s.route(flag) || !s.route(originator) || !s.route(senderNode) ||
        !s.route(level) || !s.route(fanout) ||
        !routeCount(s, n, maxDestinations, "the destinations of a hierarchical message"))
        return 0;
    if (level < 0) {
        dprintfx(D_ALWAYS, "%s: refused a hierarchical message at level %d.\n", dprintf_command(), level);
        return 0;
    }
    if (!isRouteDaemon(from) || !isRouteDaemon(to)) {
        dprintfx(D_ALWAYS, "%s: refused a hierarchical message from daemon kind %d to daemon kind %d.\n",
                 dprintf_command(), from, to);
        return 0;
    }
    destinations.clear();
    for (int i = 0; i < n; i++) {
        string name;
        if (!s.route(name)) return 0;
        destinations.push_back(name);
    }
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    if (!e || !isHierarchicalPayload(e->sub_type())) {
        dprintfx(D_ALWAYS, "%s: refused a hierarchical message whose data is a %s.\n", dprintf_command(),
                 e ? e->type_name() : "null element");
        disposeElement(e);
        return 0;
    }
    data = e;
    return 1;
}

// ---- 63 --------------------------------------------------------------------------------------

int StatusReport::encode(BvStream& s) const {
    int dt = dispatchTime;
    fieldsRouted = 0;
    if (!routeId(s, stepId)) return 0;
    fieldsRouted = 1;
    if (!s.route(dt)) return 0;
    fieldsRouted = 2;
    if (!routeObject(s, status, "the status")) return 0;
    fieldsRouted = 3;
    return 1;
}

int StatusReport::decode(BvStream& s) {
    fieldsRouted = 0;
    if (!s.route(stepId)) return 0;
    fieldsRouted = 1;
    if (!s.route(dispatchTime)) return 0;
    fieldsRouted = 2;
    if (!routeObject(s, status, "the status of a status report")) return 0;
    fieldsRouted = 3;
    return 1;
}

int StarterStatusReport::packStep(Element* step) {
    buffer.clear();
    datum out{nullptr, 0};
    BvStream mem(&out, XDR_ENCODE);
    mem.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus));
    if (!routeObject(mem, step, "the step") || !mem.endofrecord(TRUE) || out.dsize <= 0) return 0;
    buffer.assign(out.dptr, out.dptr + out.dsize);
    return 1;
}

int StarterStatusReport::unpackStep(Element* step) const {
    datum in{const_cast<char*>(buffer.data()), static_cast<int>(buffer.size())};
    BvStream mem(&in, XDR_DECODE);
    mem.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus));
    return routeObject(mem, step, "the starter's step");
}

int StarterStatusReport::encode(BvStream& s) const {
    datum d{const_cast<char*>(buffer.data()), static_cast<int>(buffer.size())};
    fieldsRouted = 0;
    if (!routeId(s, stepId)) return 0;
    fieldsRouted = 1;
    if (!s.route(d)) return 0;
    fieldsRouted = 2;
    return 1;
}

int StarterStatusReport::decode(BvStream& s) {
    fieldsRouted = 0;
    if (!s.route(stepId)) return 0;
    fieldsRouted = 1;
    datum d{nullptr, 0};
    if (!s.route(d)) return 0;
    buffer.assign(d.dptr, d.dptr + d.dsize);
    std::free(d.dptr);
    fieldsRouted = 2;
    return 1;
}

// ---- 60 --------------------------------------------------------------------------------------

int AcctUpdate::encode(BvStream& s) const {
    fieldsRouted = 0;
    if (!routeId(s, stepId)) return 0;
    fieldsRouted = 1;
    if (!routeObject(s, status, "the status")) return 0;
    fieldsRouted = 2;
    return 1;
}

int AcctUpdate::decode(BvStream& s) {
    fieldsRouted = 0;
    if (!s.route(stepId)) return 0;
    fieldsRouted = 1;
    if (!routeObject(s, status, "the usage of an accounting update")) return 0;
    fieldsRouted = 2;
    return 1;
}

// ---- 88 and 59 -------------------------------------------------------------------------------

int StepIdBody::encode(BvStream& s) const { return routeId(s, stepId); }

int StepIdBody::decode(BvStream& s) { return s.route(stepId); }

int SendJobStepJob::encode(BvStream& s) const {
    s.setRouteWord(routeWord(sender, BV_STARTER, Trans::SendJobStep));
    return routeObject(s, job, "the job");
}

int SendJobStepJob::decode(BvStream& s) {
    s.setRouteWord(routeWord(sender, BV_STARTER, Trans::SendJobStep));
    return routeObject(s, job, "the job of a requested step");
}

int SendJobReply::encode(BvStream& s) const {
    s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::SendJobStep));
    int pid = starterPid;
    fieldsRouted = 0;
    if (!routeObject(s, job, "the job")) return 0;
    fieldsRouted = 1;
    if (!s.route(pid)) return 0;
    fieldsRouted = 2;
    return 1;
}

int SendJobReply::decode(BvStream& s) {
    s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::SendJobStep));
    if (!routeObject(s, job, "the job of a starter")) return 0;
    if (!s.route(starterPid)) starterPid = -1;
    return 1;
}

}  // namespace wire
}  // namespace brev
