/*
 * Holds the parameters of a modify request and ties its own wire fields to members through one
 * static table of get and set functions, which encode, fetch and insert use after the CmdParms
 * fields. kinds and values are parallel lists: whatever adds to or replaces one has to keep the
 * indexes of the other in step. The values are owned here and released by clearValues(), which the
 * destructor and the decoding of new values both call.
 */
#include "config/BvModifyParms.h"

#include "wire/ModelWire.h"

using namespace brev::wire;

using brev::fromStd;
using brev::toStd;

namespace {
// The filter for both directions: only these types are sent or accepted as values, and null
// answers false.
bool plainValue(Element* e) {
    return e && (e->type() == BV_INTEGER || e->type() == BV_INTEGER64 || e->type() == BV_STRING);
}
}  // namespace

BvModifyParms::~BvModifyParms() { clearValues(); }

// Takes ownership of the value. Null may be given and still fills its slot, so that value i
// belongs to kind i.
void BvModifyParms::add(int kind, Element* value) {
    kinds.insert(kind);
    values.insert(value);
}

void BvModifyParms::clearValues() {
    for (int i = 0; i < values.count(); ++i)
        if (values[i]) values[i]->deallocate();
    // Emptying the list after the release keeps a later call, such as the destructor's, from
    // releasing the same elements again.
    values.clear();
}

const brev::FieldTable<BvModifyParms>& BvModifyParms::fields() {
    using F = brev::Field<BvModifyParms>;
    using P = BvModifyParms;
    static const brev::FieldTable<BvModifyParms> table{
        F::custom(BV_MODIFY_KINDS,
                  {.get = [](P& p, BV_Specification) {
                       std::vector<int> v;
                       for (int i = 0; i < p.kinds.count(); ++i) v.push_back(p.kinds[i]);
                       return ints(v);
                   },
                   .set = [](P& p, BV_Specification, Element* e) {
                       std::vector<int> v;
                       // The old kinds are cleared only after the new ones were read, so a refused
                       // element changes nothing.
                       if (!takeInts(e, v)) return 0;
                       p.kinds.clear();
                       for (int k : v) p.kinds.insert(k);
                       return 1;
                   }}),
        // Values of several types in one list: each travels in an array of its own.
        F::custom(BV_MODIFY_VALUES,
                  {.get = [](P& p, BV_Specification) -> Element* {
                       auto* a = new ArrayElement(BV_ARRAY);
                       for (int i = 0; i < p.values.count(); ++i) {
                           Element* v = p.values[i];
                           // A value that cannot be sent becomes an empty array instead of being
                           // left out, which would shift the later ones: 5, null, "x" travels as
                           // [5], [], ["x"].
                           auto* one = new ArrayElement(plainValue(v) ? v->type() : BV_INTEGER);
                           if (plainValue(v)) one->append(v->copy());
                           a->append(one);
                       }
                       return a;
                   },
                   .set = [](P& p, BV_Specification, Element* e) {
                       auto* a = dynamic_cast<ArrayElement*>(e);
                       // The setter consumes e on both paths; checking its type before
                       // clearValues() keeps the old values when the element is refused.
                       if (!a || a->itemType != BV_ARRAY) {
                           disposeElement(e);
                           return 0;
                       }
                       p.clearValues();
                       for (Element* item : a->items) {
                           auto* one = dynamic_cast<ArrayElement*>(item);
                           // Copied because e is disposed of below. An inner array without exactly
                           // one plain item gives null, which is still inserted to hold the index.
                           Element* v = one && one->count() == 1 && plainValue(one->at(0)) ? one->at(0)->copy() : nullptr;
                           p.values.insert(v);
                       }
                       disposeElement(e);
                       return 1;
                   }}),
        F::custom(BV_MODIFY_WORDS,
                  {.get = [](P& p, BV_Specification) { return strings(toStd(p.extraList)); },
                   .set = [](P& p, BV_Specification, Element* e) {
                       std::vector<string> v;
                       if (takeStrings(e, v)) fromStd(v, p.extraList);
                       return 1;
                   }}),
        {BV_MODIFY_TEXT, &P::extraText},
        F::custom(BV_MODIFY_STEP_IDS,
                  {.get = [](P& p, BV_Specification) { return strings(toStd(p.stepIds)); },
                   .set = [](P& p, BV_Specification, Element* e) {
                       std::vector<string> v;
                       if (!takeStrings(e, v)) return 0;
                       fromStd(v, p.stepIds);
                       return 1;
                   }}),
    };
    return table;
}

// Decoded records are made by their tag.
namespace {
struct ModifyParmsAllocator {
    ModifyParmsAllocator() {
        // Runs during static initialization, through the constructor of the object declared below.
        ContextFactory::add_context_allocator(BV_TYPE_MODIFYPARMS, []() -> Context* { return new BvModifyParms(); });
    }
} modifyParmsAllocator;
}  // namespace
