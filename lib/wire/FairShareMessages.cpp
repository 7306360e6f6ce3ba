/*
 * Builds the table key of a fair-share record and checks its kind, name and usage, logging a line
 * for each refusal.
 */
#include "wire/FairShareMessages.h"

#include <cmath>

#include "core/Log.h"

namespace brev {
namespace wire {

string FairShareRecord::key() const { return string(kind == Group ? "GROUP:" : "USER:") + name; }

bool FairShareRecord::valid() const {
    if (kind != User && kind != Group) {
        dprintfx(D_ALWAYS, "Fair-share record %s has the unknown kind %d; refused.\n", name.c_str(), kind);
        return false;
    }
    // The isfinite test is needed beside cpu < 0, because NaN compares false there and would pass.
    if (name.empty() || !std::isfinite(cpu) || cpu < 0) {
        dprintfx(D_ALWAYS, "Fair-share record \"%s\" carries no name or an invalid usage; refused.\n",
                 name.c_str());
        return false;
    }
    return true;
}

}  // namespace wire
}  // namespace brev
