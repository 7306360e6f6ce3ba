/*
 * Keeps the machines one cluster gave a step, paired with statuses, and moves them with the state,
 * dispatch time and two byte buffers through streams. The route word of the stream decides how
 * much encode() writes. Decoding handles the state and buffers directly and leaves other ids to
 * the base class, while insert() stores values that arrive as elements. The last two functions
 * wrap whole attributes, each preceded by its cluster name, into a counted list.
 */
#include "model/BvClusterAttribute.h"

#include <cstdlib>

#include "core/Log.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "wire/BvStream.h"
#include "wire/ModelWire.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/Transactions.h"

using namespace brev::wire;

namespace {
const char* const kEncodeLabel = "virtual int BvClusterAttribute::encode(BvStream&)";

int routeBuffer(BvStream& s, int id, const string& bytes) {
    // The datum type wants a non-const pointer, hence the cast; this helper is for encoding only,
    // since the bytes belong to a const string.
    datum d{const_cast<char*>(bytes.data()), (int)bytes.length()};
    return s.route(id) && s.route(d);
}
}  // namespace

unsigned BvClusterAttribute::queryAnswerRoute() { return routeWord(BV_SCHEDD, BV_QUERY_CLIENT, Trans::Query); }

BvClusterAttribute::~BvClusterAttribute() { clearMachines(); }

bool BvClusterAttribute::hasMachine(const BvMachine* m) const {
    for (const StepMachine& sm : _machines)
        if (sm.machine == m) return true;
    return false;
}

// The list holds its own reference on both the machine and the new status, and clearMachines()
// gives back exactly these two. A null or already listed machine adds nothing, so no status is
// created for it.
void BvClusterAttribute::addMachine(BvMachine* m) {
    if (!m || hasMachine(m)) return;
    m->get_ref("BvClusterAttribute::addMachine");
    auto* st = new Status();
    st->get_ref("BvClusterAttribute::addMachine");
    _machines.push_back(StepMachine{m, st});
}

void BvClusterAttribute::clearMachines() {
    std::vector<StepMachine> gone;
    // The list is emptied before any reference is released, so code run by a release sees no entry
    // that is about to go.
    gone.swap(_machines);
    for (StepMachine& sm : gone) {
        if (sm.status) sm.status->rel_ref("BvClusterAttribute::addMachine");
        if (sm.machine) sm.machine->rel_ref("BvClusterAttribute::addMachine");
    }
}

bool BvClusterAttribute::moveMachineToFront(const BvMachine* m) {
    for (size_t i = 0; i < _machines.size(); i++) {
        if (_machines[i].machine != m) continue;
        if (i == 0) return true;
        // The entry moves with its status and its references, so no count changes. The others keep
        // their order: A, B, C with C moved becomes C, A, B.
        StepMachine sm = _machines[i];
        _machines.erase(_machines.begin() + (long)i);
        _machines.insert(_machines.begin(), sm);
        return true;
    }
    return false;
}

int BvClusterAttribute::encode(BvStream& s) {
    unsigned word = s.routeWord();
    if (word == BvStream::JobQueueRouteWord) {
        for (BV_Specification id : {BV_CLUSTER_ATTR_STATE, BV_CLUSTER_ATTR_MACHINES, BV_CLUSTER_ATTR_DISPATCH_TIME})
            if (!route_variable(s, id)) return 0;
        // Presence is what counts, not length: a buffer that is set but empty still travels as its
        // id and zero bytes, while an unset one leaves no trace.
        if (jobMap && !routeBuffer(s, BV_CLUSTER_ATTR_JOB_MAP, *jobMap)) {
            dprintfx(D_ALWAYS | D_PROCESS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(BV_CLUSTER_ATTR_JOB_MAP), (long)BV_CLUSTER_ATTR_JOB_MAP, kEncodeLabel);
            return 0;
        }
        if (credMap && !routeBuffer(s, BV_CLUSTER_ATTR_CRED_MAP, *credMap)) {
            dprintfx(D_ALWAYS | D_PROCESS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(BV_CLUSTER_ATTR_CRED_MAP), (long)BV_CLUSTER_ATTR_CRED_MAP, kEncodeLabel);
            return 0;
        }
        return 1;
    }
    if (word == queryAnswerRoute()) return route_variable(s, BV_CLUSTER_ATTR_MACHINES);
    // On any other route nothing is written and the call still succeeds.
    return 1;
}

int BvClusterAttribute::decode(BV_Specification id, BvStream& s) {
    switch ((int)id) {
    case BV_CLUSTER_ATTR_JOB_MAP:
    case BV_CLUSTER_ATTR_CRED_MAP: {
        // With a null pointer the stream allocates the bytes while decoding; they are copied into
        // a string and the allocation is freed here.
        datum d{nullptr, 0};
        if (!s.route(d)) return 0;
        string bytes = d.dptr ? string(d.dptr, d.dsize) : string();
        std::free(d.dptr);
        (id == BV_CLUSTER_ATTR_JOB_MAP ? jobMap : credMap) = bytes;
        return 1;
    }
    case BV_CLUSTER_ATTR_STATE: {
        // The job queue keeps the state under this id: it comes back into the field.
        Element* e = nullptr;
        // insert() has no case for this id and would dispose of the element, so the state is read
        // and stored here.
        if (!Element::route_decode(s, e)) return 0;
        int v = 0;
        if (!takeInt(e, v)) return 0;
        state = v;
        return 1;
    }
    default: return Context::decode(id, s);
    }
}

Element* BvClusterAttribute::fetch(BV_Specification id) {
    switch ((int)id) {
    case BV_CLUSTER_ATTR_STATE: return Element::allocate_int(state);
    case BV_CLUSTER_ATTR_DISPATCH_TIME: return Element::allocate_int(dispatchTime);
    case BV_CLUSTER_ATTR_MACHINES: {
        auto* a = new ArrayElement(BV_TYPE_MACHINE);
        // Only the machines go into the array; their statuses are not part of it.
        for (const StepMachine& sm : _machines)
            if (sm.machine) a->append(sm.machine);
        return a;
    }
    default:
        dprintfx(D_ALWAYS, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                 "virtual Element* BvClusterAttribute::fetch(BV_Specification)", specification_name(id), (long)id);
        dprintfx(D_ALWAYS, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), "virtual Element* BvClusterAttribute::fetch(BV_Specification)",
                 specification_name(id), (long)id);
        return nullptr;
    }
}

int BvClusterAttribute::insert(BV_Specification id, Element* e) {
    switch ((int)id) {
    case BV_STEP_STATE: {
        int v = 0;
        if (takeInt(e, v)) state = v;
        return 1;
    }
    case BV_CLUSTER_ATTR_DISPATCH_TIME: {
        int v = 0;
        if (takeInt(e, v)) dispatchTime = v;
        return 1;
    }
    case BV_CLUSTER_ATTR_MACHINES: {
        // Decoded machine records give way to the process's records of the same names.
        std::vector<Machine*> got;
        if (!takeObjects(e, BV_TYPE_MACHINE, got)) return 1;
        // The old list goes only once the new objects have been taken, so an element that yields
        // none leaves it as it was.
        clearMachines();
        for (Machine* m : got) {
            auto* bm = dynamic_cast<BvMachine*>(Machine::adopt(m));
            // addMachine() takes its own reference, so the one from takeObjects() is released
            // below whether or not the machine was added. Two records that adopt to the same
            // machine give one entry.
            if (bm) addMachine(bm);
            m->rel_ref("brev::wire::takeObjects");
        }
        return 1;
    }
    default:
        // The element belongs to insert(), so an unknown id must dispose of it too; the call still
        // reports success.
        if (e) disposeElement(e);
        return 1;
    }
}

int encodeStepClusters(BvStream& s, const std::vector<StepClusterRecord>& clusters) {
    int n = (int)clusters.size();
    if (!routeCount(s, n, kMaxScaleAcrossClusters, "the clusters of a step")) return 0;
    for (const StepClusterRecord& r : clusters) {
        // route() works in both directions and needs modifiable variables, so the name and pointer
        // are copied out of the const record.
        string name = r.cluster;
        Element* e = r.attribute;
        if (!s.route(name) || !s.route(e)) return 0;
    }
    return 1;
}

int decodeStepClusters(BvStream& s, std::vector<StepClusterRecord>& clusters) {
    int n = 0;
    if (!routeCount(s, n, kMaxScaleAcrossClusters, "the clusters of a step")) return 0;
    for (int i = 0; i < n; i++) {
        StepClusterRecord r;
        if (!s.route(r.cluster)) return 0;
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            disposeElement(e);
            return 0;
        }
        r.attribute = dynamic_cast<BvClusterAttribute*>(e);
        // Covers both a missing element, logged as type 0, and one of another class. Neither
        // reaches the list.
        if (!r.attribute) {
            dprintfx(D_ALWAYS, "%s: refused the clusters of a step: an element of type %d where a cluster attribute "
                               "belongs.\n",
                     dprintf_command(), e ? (int)e->sub_type() : 0);
            disposeElement(e);
            return 0;
        }
        // This reference passes to the caller with the record, also when a later record fails.
        r.attribute->get_ref("decodeStepClusters");
        clusters.push_back(r);
    }
    return 1;
}
