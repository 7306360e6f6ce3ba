/*
 * Renders a resource as listing text, ties its members to their wire field ids and finds resources
 * by name. Resource names compare without regard to case.
 */
#include "model/BvResource.h"

#include <strings.h>

bool BvResource::isMemory(const string& n) {
    return strcasecmp(n.c_str(), "ConsumableMemory") == 0 || strcasecmp(n.c_str(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(n.c_str(), "ConsumableLargePageMemory") == 0;
}

// Replaces whatever out held. With both flags set, ConsumableMemory with a total of 512 gives
// "ConsumableMemory+<(512 mb)" and returns 2 | 4 = 6.
int BvResource::display(string& out) const {
    int shown = 0;
    out = name;
    if (flags & FROM_STARTD) {
        out += "+";
        shown |= 2;
    }
    if (flags & GENERATED) {
        out += "<";
        shown |= 4;
    }
    out += isMemory(name) ? string::format("(%lld mb)", initial) : string::format("(%lld)", initial);
    return shown;
}

const brev::FieldTable<BvResource>& BvResource::fields() {
    static const brev::FieldTable<BvResource> table{
        {BV_RESOURCE_NAME, &BvResource::name},
        {BV_RESOURCE_INITIAL, &BvResource::initial},
        {BV_RESOURCE_USED, &BvResource::used},
        {BV_RESOURCE_FLAGS, &BvResource::flags},
    };
    return table;
}

BvResource* BvResourceList::getResource(const string& name, int takeRef) const {
    for (BvResource* r : *this)
        if (strcasecmp(r->name.c_str(), name.c_str()) == 0) {
            // The reference is taken only on a hit, so a null result leaves the caller nothing to
            // release.
            if (takeRef) r->get_ref("BvResourceList::getResource");
            return r;
        }
    return nullptr;
}
