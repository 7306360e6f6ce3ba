/*
 * Carries the extra fields of a machine answer between the stream and the model. One table,
 * kListingFields, gives each listing field its id, getter, taker and, for the resources, a writer
 * of its own; encode walks it in order, while field and take look an entry up by id.
 * QueryMachine::fields wraps the same entries so that the generic field code can reach the listing
 * inside a machine, after the scheduler daemon's figures. Decoded elements are handed over to the
 * takers, and the listing holds one labelled reference on each resource it keeps.
 */
#include "model/QueryMachine.h"

#include <strings.h>

#include "wire/ModelWire.h"

namespace {
// Indexed by the RSetSupportType value, so the order must follow the enum. The bound 3 in
// enum_to_string and the 4 in rsetSupportOf count these entries and have to change with them.
const char* kRsetNames[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED_RSET", "RSET_NONE"};
// More resources than this in one machine answer are refused.
constexpr size_t kMaxResources = 256;
}  // namespace

// The range test matters because MachineListing keeps the type as a plain int taken from a decoded
// element: a 7 cast to the enum would otherwise index past the names.
const char* enum_to_string(RSetSupportType t) {
    if (t < 0 || t > 3) return "RSET_UNKNOWN";
    return kRsetNames[t];
}

// An unknown name and "rset_none" both give RSET_NONE, so a caller cannot tell a misspelt name
// from a real none.
RSetSupportType rsetSupportOf(const string& name) {
    for (int i = 0; i < 4; i++)
        if (strcasecmp(name.c_str(), kRsetNames[i]) == 0) return (RSetSupportType)i;
    return RSET_NONE;
}

// The label must match the one takeResources gives to get_ref. Emptying the list afterwards keeps
// released pointers out of reach and makes a second call, such as the destructor's, do nothing.
void MachineListing::clearResources() {
    for (BvResource* r : resources) r->rel_ref("MachineListing");
    resources.clear();
}

BvResource* MachineListing::resource(const char* name) const { return resources.getResource(string(name), 0); }

namespace {
using namespace brev::wire;
using LF = MachineListing::Field;

// The plain fields of the listing, by kind.
template <int MachineListing::*M>
Element* intOf(const MachineListing& l, int) { return Element::allocate_int(l.*M); }
// The member is a template argument, not a captured value, so every instantiation is a plain
// function whose address fits the function pointers in Field.
template <int MachineListing::*M>
void takeIntOf(MachineListing& l, Element* e) { takeInt(e, l.*M); }
template <string MachineListing::*M>
Element* stringOf(const MachineListing& l, int) { return Element::allocate_string(l.*M); }
template <string MachineListing::*M>
void takeStringOf(MachineListing& l, Element* e) { takeString(e, l.*M); }
// A text the listing carries only when there is one (the reported topology).
template <string MachineListing::*M>
Element* textOf(const MachineListing& l, int) { return (l.*M).empty() ? nullptr : Element::allocate_string(l.*M); }
// A field the listing carries only for a machine with execution daemon settings.
template <Element* (*G)(const MachineListing&, int)>
Element* withStartd(const MachineListing& l, int stamp) { return l.hasStartd ? G(l, stamp) : nullptr; }

Element* classNamesOf(const MachineListing& l, int) { return strings(l.classNames); }
void takeClassNames(MachineListing& l, Element* e) { takeStrings(e, l.classNames); }
Element* classCountsOf(const MachineListing& l, int) { return ints(l.classCounts); }
void takeClassCounts(MachineListing& l, Element* e) { takeInts(e, l.classCounts); }
// Zero counts as a given stamp: 0 sends 0, while -1 sends the listing's own timeStamp.
Element* timeStampOf(const MachineListing& l, int stamp) { return Element::allocate_int(stamp >= 0 ? stamp : l.timeStamp); }

// The resources travel as an array of their own, and only when there are some; fetch has none
// to give.
Element* noElement(const MachineListing&, int) { return nullptr; }
// An empty list writes nothing, not even the id, and still returns 1, since 0 would make encode
// stop there.
int writeResources(const MachineListing& l, BvStream& s) {
    return l.resources.empty() ? 1 : routeObjects(s, BV_MACHINE_RESOURCES, (BV_Type)BV_TYPE_RESOURCE, l.resources);
}
// The old list is dropped only after takeObjects has succeeded, so an element it refuses leaves
// the resources as they were. Of 300 decoded resources the first 256 are kept and the other 44 are
// released at once.
void takeResources(MachineListing& l, Element* e) {
    std::vector<BvResource*> got;
    if (!takeObjects(e, (BV_Type)BV_TYPE_RESOURCE, got)) return;
    l.clearResources();
    for (BvResource* r : got) {
        if (l.resources.size() < kMaxResources) l.resources.push_back(r);
        else r->rel_ref("brev::wire::takeObjects");
    }
    // The listing's own reference is taken before the decoder's is dropped; the other way round
    // the count could reach zero and the resource would be gone while still in the list.
    for (BvResource* r : l.resources) {
        r->get_ref("MachineListing");
        r->rel_ref("brev::wire::takeObjects");
    }
}

// A row without a fourth entry has a null writer and goes out through its getter. The withStartd
// rows are left out when hasStartd is 0, but their takers do not test it: they store whatever
// arrives.
const LF kListingFields[] = {
    {BV_MACHINE_RESOURCES, &noElement, &takeResources, &writeResources},
    {BV_MACHINE_RSET_SUPPORT, &intOf<&MachineListing::rsetSupport>, &takeIntOf<&MachineListing::rsetSupport>},
    {BV_MACHINE_REGION, &stringOf<&MachineListing::region>, &takeStringOf<&MachineListing::region>},
    {BV_MACHINE_TIME_STAMP, &timeStampOf, &takeIntOf<&MachineListing::timeStamp>},
    {BV_MACHINE_HAS_STARTD, &intOf<&MachineListing::hasStartd>, &takeIntOf<&MachineListing::hasStartd>},
    {BV_MACHINE_MAX_STARTERS, &withStartd<&intOf<&MachineListing::maxStarters>>,
     &takeIntOf<&MachineListing::maxStarters>},
    {BV_MACHINE_MAX_DSTG_STARTERS, &withStartd<&intOf<&MachineListing::maxDstgStarters>>,
     &takeIntOf<&MachineListing::maxDstgStarters>},
    {BV_MACHINE_PRESTARTED_STARTERS, &withStartd<&intOf<&MachineListing::prestartedStarters>>,
     &takeIntOf<&MachineListing::prestartedStarters>},
    {BV_MACHINE_MODE, &withStartd<&stringOf<&MachineListing::machineMode>>,
     &takeStringOf<&MachineListing::machineMode>},
    {BV_MACHINE_CLASS_NAMES, &withStartd<&classNamesOf>, &takeClassNames},
    {BV_MACHINE_CLASS_COUNTS, &withStartd<&classCountsOf>, &takeClassCounts},
    {BV_MACHINE_AVAILABLE_CPUS, &textOf<&MachineListing::cpuBytes>, &takeStringOf<&MachineListing::cpuBytes>},
    {BV_MACHINE_MCMS, &textOf<&MachineListing::mcmBytes>, &takeStringOf<&MachineListing::mcmBytes>},
    {BV_MACHINE_SMT_STATE, &intOf<&MachineListing::smt>, &takeIntOf<&MachineListing::smt>},
};
}  // namespace

std::span<const MachineListing::Field> MachineListing::fields() { return kListingFields; }

const MachineListing::Field* MachineListing::field(int id) {
    for (const Field& f : kListingFields)
        if (f.id == id) return &f;
    return nullptr;
}

// The element is used up on both paths, so the caller must not touch it afterwards. An unknown id
// changes nothing in the listing.
void MachineListing::take(int id, Element* e) {
    if (const Field* f = field(id)) f->take(*this, e);
    else if (e) disposeElement(e);
}

// Stops at the first field that fails and returns 0; the fields before it have already gone to the
// stream.
int MachineListing::encode(BvStream& s, int stamp) const {
    for (const Field& f : kListingFields) {
        int ok = f.write ? f.write(*this, s) : routeField(s, f.id, f.get(*this, stamp));
        if (!ok) return 0;
    }
    return 1;
}

// ---- QueryMachine ----

const brev::FieldTable<QueryMachine>& QueryMachine::fields() {
    using F = brev::Field<QueryMachine>;
    // Built on the first call and shared from then on. A lambda fills it because the listing's
    // rows have to be added in a loop.
    static const brev::FieldTable<QueryMachine> table = [] {
        // The figures' single entry covers a run of ids, both ends included, hence the + 1 in its
        // length. Its getter dereferences figures.field(id) untested, so every id in that run must
        // be a figure.
        std::vector<F> all;
        // The scheduler daemon's figures, a run of ids.
        all.push_back(F::custom(
            BV_MACHINE_SCHEDD_STATE,
            {.get = [](QueryMachine& q, BV_Specification id) { return Element::allocate_int(*q.figures.field(id)); },
             .set = [](QueryMachine& q, BV_Specification id, Element* e) {
                 q.figures.take(id, e);
                 return 1;
             }},
            BV_MACHINE_RUNNING_TASKS - BV_MACHINE_SCHEDD_STATE + 1));
        // The listing's fields, each through the listing's own entry.
        for (const MachineListing::Field& f : MachineListing::fields()) {
            // These lambdas capture nothing and so find the row again from the id. The lookup
            // cannot give null, because each id registered here comes from the same table. The -1
            // makes the getter use the listing's own time stamp.
            brev::FieldCode<QueryMachine> code{
                .get = [](QueryMachine& q, BV_Specification id) { return MachineListing::field(id)->get(q.listing, -1); },
                .set = [](QueryMachine& q, BV_Specification id, Element* e) {
                    // take returns nothing, so the field is reported as accepted even when
                    // takeResources kept the old list.
                    MachineListing::field(id)->take(q.listing, e);
                    return 1;
                }};
            // Set only for a row that has a writer. For the resources this is essential, as their
            // getter always gives null.
            if (f.write)
                code.write = [](QueryMachine& q, BV_Specification id, BvStream& s) {
                    return MachineListing::field(id)->write(q.listing, s);
                };
            all.push_back(F::custom(f.id, code));
        }
        return brev::FieldTable<QueryMachine>(std::span<const F>(all));
    }();
    return table;
}

// ---- RegionRecord ----

const brev::FieldTable<RegionRecord>& RegionRecord::fields() {
    static const brev::FieldTable<RegionRecord> table{
        {BV_REGION_NAME, &RegionRecord::name},
        {BV_REGION_ACTIVE_MGR, &RegionRecord::activeRegMgr},
        {BV_REGION_HB_INTERVAL, &RegionRecord::hbInterval},
        {BV_REGION_HB_RETRIES, &RegionRecord::hbRetries},
    };
    return table;
}
