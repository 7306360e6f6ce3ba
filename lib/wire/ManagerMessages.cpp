/*
 * Packs machine elements into byte records and reads them back, routes the lists that end in a
 * count, and holds the value checks that the field lists run. A fill method writes through a
 * memory stream under the sender's and receiver's route word, and the finished bytes then travel
 * as one byte string. Lists of names or jobs have no leading count: the decoder takes elements
 * until an integer element arrives. Elements decoded into a job list belong to the caller on
 * success and are disposed of on refusal.
 */
#include "wire/ManagerMessages.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "wire/Wire.h"

namespace brev {
namespace wire {

// ---------------------------------------------------------------- StartdInfo (20)

MachineValue MachineValue::ofNumber(int id, long long v) {
    // Only the member that belongs to the kind is set; the others keep their defaults, so the
    // defaulted comparison finds two values built alike equal.
    MachineValue m;
    m.id = id;
    m.kind = Number;
    m.number = v;
    return m;
}

MachineValue MachineValue::ofReal(int id, double v) {
    MachineValue m;
    m.id = id;
    m.kind = Real;
    m.real = v;
    return m;
}

MachineValue MachineValue::ofText(int id, const string& v) {
    MachineValue m;
    m.id = id;
    m.kind = Text;
    m.text = v;
    return m;
}

MachineValue MachineValue::ofBytes(int id, const string& v) {
    MachineValue m;
    m.id = id;
    // Bytes shares the text member with Text, so only the kind tells the two apart.
    m.kind = Bytes;
    m.text = v;
    return m;
}

const MachineValue* MachineReport::find(int id) const {
    // Searching from the back makes the last duplicate win: with ids 5, 7, 5, find(5) gives the
    // third value. The pointer leads into values and is good only until that vector changes.
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

bool MachineValue::knownKind() const {
    // The kind is a plain int that a decoder fills from the wire, so it can hold a number outside
    // the enum, such as 4. No value field would match it.
    if (kind == Number || kind == Real || kind == Text || kind == Bytes) return true;
    dprintfx(D_ALWAYS, "%s: refused a machine report: attribute %d has a value of kind %d.\n", dprintf_command(), id,
             kind);
    return false;
}

bool MachineGroupInstanceRecord::alike(const MachineGroupInstanceRecord& o) const {
    return group == o.group && level == o.level && arch == o.arch && opsys == o.opsys && cpus == o.cpus &&
           memory == o.memory;
}

bool MachineGroupInstanceRecord::TextFits::operator()() const {
    // The limit is inclusive: 1024 bytes pass, 1025 are refused.
    if ((int)v.length() <= maxText) return true;
    dprintfx(D_ALWAYS, "%s: refused a machine group instance: its %s has %d bytes (at most %d).\n",
             dprintf_command(), what, (int)v.length(), maxText);
    return false;
}

bool MachineGroupInstanceRecord::shapeValid() const {
    // Zero is accepted for both numbers; only negative ones are refused.
    if (cpus >= 0 && memory >= 0) return true;
    dprintfx(D_ALWAYS, "%s: refused a machine group instance: %d processors, %lld MB of memory.\n",
             dprintf_command(), cpus, memory);
    return false;
}

// ---------------------------------------------------------------- SendAllAdapters (120)

namespace {
// The bytes of one record written by `body` under the route word.
int fillRecord(std::vector<char>& record, unsigned word, const std::function<int(BvStream&)>& body) {
    // Cleared first, so that a failure leaves an empty record and not the bytes of an earlier
    // fill.
    record.clear();
    datum d{nullptr, 0};
    BvStream mem(&d, XDR_ENCODE);
    // Must come before body runs, because the elements are routed under this word.
    mem.setRouteWord(word);
    // The record is closed before its bytes are taken, so that they include the record mark.
    if (!body(mem) || !mem.endofrecord(TRUE)) return 0;
    record = mem.memoryBytes();
    return 1;
}
// A null element counts as a routing failure, which makes the fill return 0.
int routeElement(BvStream& s, Element* e) { return e && s.route(e); }
}  // namespace

int AdapterReport::fill(Element* machine, int receiverKind) {
    return fillRecord(record, routeWord(BV_STARTD, receiverKind, Trans::SendAllAdapters),
                      [&](BvStream& s) { return routeElement(s, machine); });
}

int MachineRecordReport::read(Element& machine) const {
    datum d{const_cast<char*>(record.data()), (int)record.size()};
    BvStream mem(&d, XDR_DECODE);
    return mem.route(machine);
}

int HeartbeatStatusReport::fill(const std::vector<string>& names,
                                const std::function<int(size_t i, BvStream& s)>& machine, int receiverKind) {
    return fillRecord(record, routeWord(BV_REGION_MGR, receiverKind, Trans::HeartbeatStatus), [&](BvStream& s) {
        // Two machines go out as 2, name 0, element 0, name 1, element 1; read expects the same
        // order.
        int n = (int)names.size();
        if (!s.route(n)) return 0;
        for (size_t i = 0; i < names.size(); ++i) {
            // The names are const and route takes a modifiable string, so a copy is routed.
            string nm = names[i];
            if (!s.route(nm) || !machine(i, s)) return 0;
        }
        return 1;
    });
}

int HeartbeatStatusReport::read(const std::function<int(const string& name, BvStream& s)>& each) const {
    datum d{const_cast<char*>(record.data()), (int)record.size()};
    BvStream mem(&d, XDR_DECODE);
    int n = 0;
    // A count of 0 is valid and returns 0, which is why failure is -1 here and not 0.
    if (!mem.route(n) || n < 0 || n > maxMachines) return -1;
    for (int i = 0; i < n; ++i) {
        string name;
        // The callback must read exactly one machine's element, since the next name is read from
        // where it stops. When a later machine fails, the callback has already run for the earlier
        // ones, although the result is -1.
        if (!mem.route(name) || !each(name, mem)) return -1;
    }
    return n;
}

// ---------------------------------------------------------------- ScheddInfo (19)

int ScheddReport::fill(Element* machine, int receiverKind) {
    if (!machine) {
        // Drops an earlier record, so that it cannot be taken for the result of this call.
        record.clear();
        return 0;
    }
    return fillRecord(record, routeWord(BV_SCHEDD, receiverKind, Trans::ScheddInfo),
                      [&](BvStream& s) { return routeElement(s, machine); });
}

// ---------------------------------------------------------------- manager notices

// ---------------------------------------------------------------- GetActiveSchedds (14)

Routed ActiveScheddList::Names::routeAsField(BvStream& s) {
    if (s.isEncoding()) {
        for (const string& n : names) {
            Element* e = Element::allocate_string(n);
            int ok = s.route(e);
            // Disposed of before ok is tested, so the temporary element is released on failure
            // too.
            disposeElement(e);
            if (!ok) return {0, false};
        }
        Element* end = Element::allocate_int((int)names.size());
        int ok = s.route(end);
        disposeElement(end);
        return {ok ? 1 : 0, ok != 0};
    }
    // A stream that neither encodes nor decodes has nothing to route here and counts as success.
    if (!s.isDecoding()) return {1, true};
    names.clear();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return {0, false};
        // Tested before the limit below, so a list of exactly maxNames names can still be closed.
        // The type alone ends the list; the number in the element is not used.
        if (e->type() == BV_INTEGER) {
            disposeElement(e);
            return {1, true};
        }
        if (e->type() != BV_STRING || (int)names.size() >= maxNames) {
            disposeElement(e);
            return {0, false};
        }
        string name;
        e->to_string(name);
        disposeElement(e);
        names.push_back(name);
    }
}

// ---------------------------------------------------------------- ResetCM (22)

// ---------------------------------------------------------------- SendAllJobs (25)

int JobListAnswer::encodeEnd(BvStream& s, int count) {
    // Writes the tag and the number directly, which gives the bytes of an integer element without
    // allocating one.
    int tag = BV_INTEGER;
    return s.route(tag) && s.route(count);
}

Routed JobListAnswer::Jobs::routeAsField(BvStream& s) {
    if (s.isEncoding()) {
        for (Element* e : jobs)
            if (!s.route(e)) return {0, false};
        // The number sent is the count member, not jobs.size(), so the sender must set it before
        // encoding.
        bool ok = encodeEnd(s, count) != 0;
        return {ok ? 1 : 0, ok};
    }
    if (!s.isDecoding()) return {1, true};
    // Drops the pointers only; objects from an earlier decode are the caller's to dispose of
    // beforehand.
    jobs.clear();
    count = 0;
    // Releases the element in hand and every job read so far, then empties the list so that the
    // caller is left with no dangling pointers.
    auto refuse = [this](Element* e) {
        disposeElement(e);
        for (Element* j : jobs) disposeElement(j);
        jobs.clear();
        return Routed{0, false};
    };
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return refuse(nullptr);
        if (e && e->type() == BV_INTEGER) {
            int n = 0;
            e->to_int(n);
            if (n < 0 || n > maxJobs) {
                dprintfx(D_ALWAYS, "%s: refused a job list: a count of %d (at most %d).\n", dprintf_command(), n,
                         maxJobs);
                return refuse(e);
            }
            disposeElement(e);
            // Set only once the list is accepted; after a refusal count is still 0.
            count = n;
            return {1, true};
        }
        // Anything other than the closing integer must be a context object, so a null or a string
        // element refuses the whole list.
        if (!e || !e->asContext()) {
            dprintfx(D_ALWAYS, "%s: refused a job list: a %s where a job was expected.\n", dprintf_command(),
                     e ? e->type_name() : "null element");
            return refuse(e);
        }
        // Reached only for a further job, so maxJobs jobs followed by their count still pass.
        if ((int)jobs.size() >= maxJobs) {
            dprintfx(D_ALWAYS, "%s: refused a job list of more than %d jobs.\n", dprintf_command(), maxJobs);
            return refuse(e);
        }
        jobs.push_back(e);
    }
}

}  // namespace wire
}  // namespace brev
