/*
 * Turns the placement of a step start into wire elements and back, and ties the record's type tag
 * to a constructor. Each machine or network entry travels in two fields, its name in a string list
 * and its numbers in an array of int arrays, so the two lists match by position. Setters fill the
 * name lists and the entry lists independently, in whatever order the fields arrive. Only
 * verify_content then joins them, so entry names are blank between decoding and that call.
 */
#include "config/RmStartJobStepParms.h"

#include "wire/ModelWire.h"

using namespace brev::wire;

namespace {
// A machine entry as ints: the task count, 1 when task entries follow (else 0), then per
// task entry its identifier, its CPU count and the CPU numbers.
std::vector<int> machineInts(const PlacementMachine& m) {
    // With taskCount 2 and one task 0 on CPUs 4 and 5 this gives {2, 1, 0, 2, 4, 5}. Tasks must be
    // empty when hasTasks is false, since machineFromInts refuses ints after a zero flag.
    std::vector<int> v{m.taskCount, m.hasTasks ? 1 : 0};
    for (const PlacementTask& t : m.tasks) {
        v.push_back(t.taskId);
        v.push_back((int)t.cpus.size());
        v.insert(v.end(), t.cpus.begin(), t.cpus.end());
    }
    return v;
}

// Expects a fresh entry, because tasks are appended; on false the entry may be partly filled.
bool machineFromInts(const std::vector<int>& v, PlacementMachine& m) {
    if (v.size() < 2 || v[0] < 0 || (v[1] != 0 && v[1] != 1)) return false;
    m.taskCount = v[0];
    m.hasTasks = v[1] == 1;
    size_t i = 2;
    while (i < v.size()) {
        // A task needs at least its identifier and CPU count, so a single leftover int is refused.
        if (!m.hasTasks || v.size() - i < 2) return false;
        PlacementTask t;
        t.taskId = v[i];
        int n = v[i + 1];
        i += 2;
        // The sign is tested before the cast, which would turn -1 into a huge size. The bound
        // keeps the iterators below inside v: in {1, 1, 0, 3, 4} the count 3 exceeds the one int
        // left.
        if (n < 0 || (size_t)n > v.size() - i) return false;
        t.cpus.assign(v.begin() + (long)i, v.begin() + (long)i + n);
        i += (size_t)n;
        m.tasks.push_back(std::move(t));
    }
    return true;
}

// A network entry as 64-bit ints: identifier, count, the two words, mode, adapter.
constexpr size_t kNetworkInts = 6;

// The array holds the given pointers themselves, not copies.
Element* arrayOf(BV_Type item, const std::vector<Element*>& items) {
    auto* a = new ArrayElement(item);
    for (Element* e : items) a->items.push_back(e);
    return a;
}

// The int arrays of an array of arrays; false when it is something else.
template <class T>
bool takeNested(Element* e, BV_Type item, std::vector<std::vector<T>>& out) {
    // A null or non-array element gives a null cast here and so a false result.
    auto* a = dynamic_cast<ArrayElement*>(e);
    bool ok = a && a->itemType == BV_ARRAY;
    for (size_t i = 0; ok && i < a->items.size(); i++) {
        auto* one = dynamic_cast<ArrayElement*>(a->items[i]);
        if (!one || one->itemType != item) {
            ok = false;
            // Leaves the loop instead of returning, so that the element is still disposed of
            // below.
            break;
        }
        std::vector<T> v;
        for (Element* x : one->items) {
            long long n = 0;
            x->to_int64(n);
            v.push_back((T)n);
        }
        out.push_back(std::move(v));
    }
    disposeElement(e);
    return ok;
}
}  // namespace

void RmStartJobStepParms::freeResource() {
    machines.clear();
    networks.clear();
    machineNames.clear();
    networkNames.clear();
}

// All checks come before the first name is written, so a refusal leaves the entries as they were.
// A step with no machines and no networks passes.
int RmStartJobStepParms::verify_content() {
    if (stepId.empty() || machineNames.size() != machines.size() || networkNames.size() != networks.size()) return 0;
    for (size_t i = 0; i < machines.size(); i++) machines[i].name = machineNames[i];
    for (size_t i = 0; i < networks.size(); i++) networks[i].name = networkNames[i];
    return 1;
}

const brev::FieldTable<RmStartJobStepParms>& RmStartJobStepParms::fields() {
    using F = brev::Field<RmStartJobStepParms>;
    using P = RmStartJobStepParms;
    static const brev::FieldTable<RmStartJobStepParms> table{
        {BV_RMSTART_STEP_ID, &P::stepId},
        {BV_RMSTART_DATA_STAGING, &P::dataStaging},
        F::custom(BV_RMSTART_MACHINE_NAMES,
                  {.get = [](P& p, BV_Specification) {
                       // Read from the entries, not from machineNames, so a decoded record gives
                       // its names back only after verify_content.
                       std::vector<string> v;
                       for (const PlacementMachine& m : p.machines) v.push_back(m.name);
                       return strings(v);
                   },
                   .set = [](P& p, BV_Specification, Element* e) { return takeStrings(e, p.machineNames); }}),
        F::custom(BV_RMSTART_MACHINE_TASKS,
                  {.get = [](P& p, BV_Specification) {
                       std::vector<Element*> items;
                       for (const PlacementMachine& m : p.machines) items.push_back(ints(machineInts(m)));
                       return arrayOf(BV_ARRAY, items);
                   },
                   .set = [](P& p, BV_Specification, Element* e) {
                       std::vector<std::vector<int>> got;
                       if (!takeNested(e, BV_INTEGER, got)) return 0;
                       // Replaces earlier entries instead of adding to them. If a later entry is
                       // malformed, those before it stay in the list although the result is 0.
                       p.machines.clear();
                       for (const auto& v : got) {
                           PlacementMachine m;
                           if (!machineFromInts(v, m)) return 0;
                           p.machines.push_back(std::move(m));
                       }
                       return 1;
                   }}),
        F::custom(BV_RMSTART_NETWORK_NAMES,
                  {.get = [](P& p, BV_Specification) {
                       std::vector<string> v;
                       for (const PlacementNetwork& n : p.networks) v.push_back(n.name);
                       return strings(v);
                   },
                   .set = [](P& p, BV_Specification, Element* e) { return takeStrings(e, p.networkNames); }}),
        F::custom(BV_RMSTART_NETWORKS,
                  {.get = [](P& p, BV_Specification) {
                       std::vector<Element*> items;
                       for (const PlacementNetwork& n : p.networks) {
                           std::vector<Element*> v;
                           // The order must match the indexes the setter reads. The casts give the
                           // braced list one element type, which the loop needs.
                           for (long long x : {n.networkId, (long long)n.count, (long long)n.word1, (long long)n.word2,
                                               (long long)n.mode, (long long)n.adapter})
                               v.push_back(Element::allocate_int64(x));
                           items.push_back(arrayOf(BV_INTEGER64, v));
                       }
                       return arrayOf(BV_ARRAY, items);
                   },
                   .set = [](P& p, BV_Specification, Element* e) {
                       std::vector<std::vector<long long>> got;
                       if (!takeNested(e, BV_INTEGER64, got)) return 0;
                       p.networks.clear();
                       for (const auto& v : got) {
                           // An exact length keeps the indexes 0 to 5 below in range.
                           if (v.size() != kNetworkInts) return 0;
                           PlacementNetwork n;
                           n.networkId = v[0];
                           // Keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
                           n.count = (int)(v[1] & 0xffff);
                           n.word1 = (int)v[2];
                           n.word2 = (int)v[3];
                           n.mode = (int)v[4];
                           n.adapter = (int)v[5];
                           p.networks.push_back(n);
                       }
                       return 1;
                   }}),
        {BV_RMSTART_PARTITION_ID, &P::partitionId},
    };
    return table;
}

// Decoded records are made by their tag.
namespace {
// The constructor of the one static instance registers the tag during static initialization, in no
// fixed order relative to other source files.
struct RmStartJobStepParmsAllocator {
    RmStartJobStepParmsAllocator() {
        ContextFactory::add_context_allocator(BV_TYPE_RMSTARTJOBSTEPPARMS,
                                              []() -> Context* { return new RmStartJobStepParms(); });
    }
} rmStartJobStepParmsAllocator;
}  // namespace
