/*
 * Sends a list of cluster names as one temporary element and, on decoding, checks the element's
 * size before its names are taken.
 */
#include "wire/ScaleAcrossMessages.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "wire/ModelWire.h"

namespace brev {
namespace wire {

Routed ClusterNamesElement::routeAsField(BvStream& s) {
    if (s.isEncoding()) {
        Element* e = strings(names);
        int ok = s.route(e);
        disposeElement(e);
        return {ok ? 1 : 0, ok != 0};
    }
    // A stream in neither direction moves nothing, yet the field counts as routed.
    if (!s.isDecoding()) return {1, true};
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) {
        disposeElement(e);
        return {0, false};
    }
    // An element that is no array gives null here and falls through to takeStrings; 4096 names
    // pass, 4097 are refused.
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (a && a->count() > kMaxScaleAcrossClusters) {
        dprintfx(D_ALWAYS, "%s: refused a list of %d cluster names (at most %d).\n", dprintf_command(), a->count(),
                 kMaxScaleAcrossClusters);
        disposeElement(e);
        return {0, false};
    }
    if (!takeStrings(e, names)) {
        dprintfx(D_ALWAYS, "%s: refused a list of cluster names that is no array of strings.\n", dprintf_command());
        return {0, false};
    }
    return {1, true};
}

}  // namespace wire
}  // namespace brev
