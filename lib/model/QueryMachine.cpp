#include "model/QueryMachine.h"

#include <strings.h>

#include "wire/ModelWire.h"

namespace {
const char* kRsetNames[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED_RSET", "RSET_NONE"};
// More resources than this in one machine answer are refused.
constexpr size_t kMaxResources = 256;
}  // namespace

const char* enum_to_string(RSetSupportType t) {
    if (t < 0 || t > 3) return "RSET_UNKNOWN";
    return kRsetNames[t];
}

RSetSupportType rsetSupportOf(const string& name) {
    for (int i = 0; i < 4; i++)
        if (strcasecmp(name.c_str(), kRsetNames[i]) == 0) return (RSetSupportType)i;
    return RSET_NONE;
}

bool MachineListing::isListing(int id) {
    switch (id) {
    case BV_MACHINE_RESOURCES: case BV_MACHINE_RSET_SUPPORT: case BV_MACHINE_REGION: case BV_MACHINE_TIME_STAMP:
    case BV_MACHINE_HAS_STARTD: case BV_MACHINE_MAX_STARTERS: case BV_MACHINE_MAX_DSTG_STARTERS:
    case BV_MACHINE_PRESTARTED_STARTERS: case BV_MACHINE_MODE: case BV_MACHINE_CLASS_NAMES:
    case BV_MACHINE_CLASS_COUNTS: case BV_MACHINE_AVAILABLE_CPUS: case BV_MACHINE_MCMS: case BV_MACHINE_SMT_STATE:
        return true;
    default: return false;
    }
}

void MachineListing::clearResources() {
    for (BvResource* r : resources) r->rel_ref("MachineListing");
    resources.clear();
}

BvResource* MachineListing::resource(const char* name) const { return resources.getResource(string(name), 0); }

void MachineListing::take(int id, Element* e) {
    using namespace brev::wire;
    switch (id) {
    case BV_MACHINE_RESOURCES: {
        std::vector<BvResource*> got;
        if (!takeObjects(e, (BV_Type)BV_TYPE_RESOURCE, got)) return;
        clearResources();
        for (BvResource* r : got) {
            if (resources.size() < kMaxResources) resources.push_back(r);
            else r->rel_ref("brev::wire::takeObjects");
        }
        for (BvResource* r : resources) {
            r->get_ref("MachineListing");
            r->rel_ref("brev::wire::takeObjects");
        }
        return;
    }
    case BV_MACHINE_RSET_SUPPORT: takeInt(e, rsetSupport); return;
    case BV_MACHINE_REGION: takeString(e, region); return;
    case BV_MACHINE_TIME_STAMP: takeInt(e, timeStamp); return;
    case BV_MACHINE_HAS_STARTD: takeInt(e, hasStartd); return;
    case BV_MACHINE_MAX_STARTERS: takeInt(e, maxStarters); return;
    case BV_MACHINE_MAX_DSTG_STARTERS: takeInt(e, maxDstgStarters); return;
    case BV_MACHINE_PRESTARTED_STARTERS: takeInt(e, prestartedStarters); return;
    case BV_MACHINE_MODE: takeString(e, machineMode); return;
    case BV_MACHINE_CLASS_NAMES: takeStrings(e, classNames); return;
    case BV_MACHINE_CLASS_COUNTS: takeInts(e, classCounts); return;
    case BV_MACHINE_AVAILABLE_CPUS: takeString(e, cpuBytes); return;
    case BV_MACHINE_MCMS: takeString(e, mcmBytes); return;
    case BV_MACHINE_SMT_STATE: takeInt(e, smt); return;
    default: if (e) disposeElement(e); return;
    }
}

int MachineListing::encode(BvStream& s, int stamp) const {
    using namespace brev::wire;
    int ok = 1;
    if (!resources.empty()) ok = routeObjects(s, BV_MACHINE_RESOURCES, (BV_Type)BV_TYPE_RESOURCE, resources);
    ok = ok && routeField(s, BV_MACHINE_RSET_SUPPORT, Element::allocate_int(rsetSupport)) &&
         routeField(s, BV_MACHINE_REGION, Element::allocate_string(region)) &&
         routeField(s, BV_MACHINE_TIME_STAMP, Element::allocate_int(stamp >= 0 ? stamp : timeStamp)) &&
         routeField(s, BV_MACHINE_HAS_STARTD, Element::allocate_int(hasStartd));
    if (ok && hasStartd)
        ok = routeField(s, BV_MACHINE_MAX_STARTERS, Element::allocate_int(maxStarters)) &&
             routeField(s, BV_MACHINE_MAX_DSTG_STARTERS, Element::allocate_int(maxDstgStarters)) &&
             routeField(s, BV_MACHINE_PRESTARTED_STARTERS, Element::allocate_int(prestartedStarters)) &&
             routeField(s, BV_MACHINE_MODE, Element::allocate_string(machineMode)) &&
             routeField(s, BV_MACHINE_CLASS_NAMES, strings(classNames)) &&
             routeField(s, BV_MACHINE_CLASS_COUNTS, ints(classCounts));
    if (ok && !cpuBytes.empty()) ok = routeField(s, BV_MACHINE_AVAILABLE_CPUS, Element::allocate_string(cpuBytes));
    if (ok && !mcmBytes.empty()) ok = routeField(s, BV_MACHINE_MCMS, Element::allocate_string(mcmBytes));
    return ok && routeField(s, BV_MACHINE_SMT_STATE, Element::allocate_int(smt));
}
