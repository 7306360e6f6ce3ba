#include "wire/QueryRecords.h"

#include "wire/FieldIds.h"

namespace brev {
namespace wire {

const int* ScheddFigures::field(int id) const {
    if (id == BV_MACHINE_SCHEDD_STATE) return &state;
    if (id == BV_MACHINE_RUNNING_TASKS) return &runningTasks;
    if (id >= BV_MACHINE_SCHEDD_RUNNING && id <= BV_MACHINE_SCHEDD_TOTAL_JOBS)
        return &counts[id - BV_MACHINE_SCHEDD_RUNNING];
    return nullptr;
}

int* ScheddFigures::field(int id) { return const_cast<int*>(static_cast<const ScheddFigures*>(this)->field(id)); }

void ScheddFigures::take(int id, Element* e) {
    if (!e) return;
    int v = 0;
    int* f = field(id);
    if (f && e->type() == BV_INTEGER && e->to_int(v)) *f = v;
    disposeElement(e);
}

int ScheddFigures::encode(BvStream& s) const {
    for (int id = BV_MACHINE_SCHEDD_STATE; id <= BV_MACHINE_RUNNING_TASKS; id++) {
        Element* e = Element::allocate_int(*field(id));
        int idv = id;
        int ok = s.route(idv) && s.route(e);
        e->deallocate();
        if (!ok) return 0;
    }
    return 1;
}

bool ScheddFigures::operator==(const ScheddFigures& o) const {
    for (int id = BV_MACHINE_SCHEDD_STATE; id <= BV_MACHINE_RUNNING_TASKS; id++)
        if (*field(id) != *o.field(id)) return false;
    return true;
}

int encodeQueryMachine(BvStream& s, Context* machine, const ScheddFigures& figures,
                       int (*more)(BvStream&, Context*)) {
    int tag = BV_TYPE_MACHINE, form = 0, end = BV_SPEC_END;
    return machine && s.route(tag) && s.route(form) && machine->encode(s) && figures.encode(s) &&
           (!more || more(s, machine)) && s.route(end);
}

}  // namespace wire
}  // namespace brev

int RegionRecord::encode(BvStream& s) {
    static const BV_Specification ids[] = {BV_REGION_NAME, BV_REGION_ACTIVE_MGR, BV_REGION_HB_INTERVAL,
                                           BV_REGION_HB_RETRIES};
    return encodeSpecifications(s, ids);
}

Element* RegionRecord::fetch(BV_Specification id) {
    if (id == BV_REGION_NAME) return Element::allocate_string(name);
    if (id == BV_REGION_ACTIVE_MGR) return Element::allocate_string(activeRegMgr);
    if (id == BV_REGION_HB_INTERVAL) return Element::allocate_int(hbInterval);
    if (id == BV_REGION_HB_RETRIES) return Element::allocate_int(hbRetries);
    return nullptr;
}

int RegionRecord::insert(BV_Specification id, Element* e) {
    if (!e) return 1;
    if (e->type() == BV_STRING && (id == BV_REGION_NAME || id == BV_REGION_ACTIVE_MGR))
        e->to_string(id == BV_REGION_NAME ? name : activeRegMgr);
    if (e->type() == BV_INTEGER && (id == BV_REGION_HB_INTERVAL || id == BV_REGION_HB_RETRIES))
        e->to_int(id == BV_REGION_HB_INTERVAL ? hbInterval : hbRetries);
    disposeElement(e);
    return 1;
}
