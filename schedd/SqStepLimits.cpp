// Class limits of a step.
#include "config/BvCluster.h"
#include "config/BvStanza.h"
#include "core/Log.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"

static string limitText(long long v) {
    return v < 0 ? string("unlimited") : string::format("%lld", v);
}

int SqStep::validWallClockLimit(string& message) {
    StepVars* v = stepVars();
    if (!v) return 1;
    BvCluster* c = BvConfig::this_cluster;
    BvClass* cls = c ? c->findClass(v->className) : nullptr;
    if (!cls) {
        // Without its class stanza the step cannot be checked: it is refused, not let in.
        message = string::format("Unable to find class stanza %s for step %s.", v->className.c_str(),
                                 id().c_str());
        dprintfx(D_ALWAYS, "%s\n", message.c_str());
        return 0;
    }
    long long hard = -1, soft = -1;
    cls->wallClockLimit(hard, soft);
    long long mine = v->wallClockLimit.hard;
    if (hard >= 0 && (mine < 0 || mine > hard)) {
        message = string::format(
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class %s. ",
            limitText(mine).c_str(), id().c_str(), limitText(hard).c_str(), v->className.c_str());
        return 0;
    }
    return 1;
}
