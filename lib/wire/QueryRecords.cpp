/*
 * Maps field ids to the integers of a ScheddFigures, and through that one mapping stores, encodes
 * and compares them; a machine record is then written with these figures after the machine's own
 * fields.
 */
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

// Takes ownership of e and disposes of it even when the id is unknown or the value is no integer;
// the figure then keeps its old value.
void ScheddFigures::take(int id, Element* e) {
    if (!e) return;
    int v = 0;
    int* f = field(id);
    if (f && e->type() == BV_INTEGER && e->to_int(v)) *f = v;
    disposeElement(e);
}

int ScheddFigures::encode(BvStream& s) const {
    for (int id = BV_MACHINE_SCHEDD_STATE; id <= BV_MACHINE_RUNNING_TASKS; id++) {
        // field() is dereferenced unchecked here, so it must map every id in the loop's range.
        Element* e = Element::allocate_int(*field(id));
        int idv = id;
        int ok = s.route(idv) && s.route(e);
        // Released before ok is tested, so a failed write does not leak the element.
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
