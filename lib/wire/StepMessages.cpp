/*
 * Holds the parts of the step messages that their field lists cannot express: the checks on a
 * hierarchical message and the packing of a step into a starter's report.
 * HierarchicalMessage::fields() calls the two checks while it routes, and each logs what it
 * refuses. packStep and unpackStep run a second stream over memory, so the step travels as opaque
 * bytes inside the outer record.
 */
#include "wire/StepMessages.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "wire/FieldIds.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

// ---- 103 -------------------------------------------------------------------------------------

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

// fields() places this check after the fan-out and before the destinations, so a bad header stops
// the routing before the list and the payload.
bool HierarchicalMessage::valid() const {
    if (level < 0) {
        dprintfx(D_ALWAYS, "%s: refused a hierarchical message at level %d.\n", dprintf_command(), level);
        return false;
    }
    if (!isRouteDaemon(from) || !isRouteDaemon(to)) {
        dprintfx(D_ALWAYS, "%s: refused a hierarchical message from daemon kind %d to daemon kind %d.\n",
                 dprintf_command(), from, to);
        return false;
    }
    return true;
}

bool HierarchicalMessage::acceptPayload(Element* e) {
    int tag = e ? e->sub_type() : 0;
    if (tag == BV_TYPE_JOB_START_ORDER || tag == BV_TYPE_HIER_JOB_CMD || tag == BV_TYPE_HIER_MASTER_PORT) return true;
    dprintfx(D_ALWAYS, "%s: refused a hierarchical message whose data is a %s.\n", dprintf_command(),
             e ? e->type_name() : "null element");
    return false;
}

// ---- 63 --------------------------------------------------------------------------------------

int StarterStatusReport::packStep(Element* step) {
    // Cleared first, so that every failure below leaves an empty buffer rather than an earlier
    // step.
    buffer.clear();
    datum out{nullptr, 0};
    BvStream mem(&out, XDR_ENCODE);
    mem.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus));
    // The record is closed before out is examined; a size of zero or less counts as failure.
    if (!into(step, "the step").route(mem) || !mem.endofrecord(TRUE) || out.dsize <= 0) return 0;
    buffer.assign(out.dptr, out.dptr + out.dsize);
    return 1;
}

int StarterStatusReport::unpackStep(Element* step) const {
    datum in{const_cast<char*>(buffer.data()), static_cast<int>(buffer.size())};
    BvStream mem(&in, XDR_DECODE);
    // Must match the route word packStep encodes under.
    mem.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus));
    return into(step, "the starter's step").route(mem);
}

}  // namespace wire
}  // namespace brev
