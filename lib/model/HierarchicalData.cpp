/*
 * Implements the payloads that hierarchical messages carry through a tree of machines, and the
 * name test that tells which machines lie below one hop. Each payload class lists its fields in
 * one static table, and the header's encode, decode, fetch and insert all work through those
 * tables. On the way out, a start order's enableRoute asks a HicSubtree which parts of the job the
 * hop needs. On the way back to the originator, the job and the scale-across buffers are left out
 * and the failed machines travel with their codes. Those names and codes sit in two vectors that
 * are matched by index.
 */
#include "model/HierarchicalData.h"

#include <cctype>
#include <cstdlib>

#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "wire/ModelWire.h"
#include "thread/Semaphore.h"

using namespace brev::wire;

// While a hook is null, createNew builds the library's own class. A program that wants its
// subclass must set the hook before the first payload is created through createNew.
JobStartOrder* (*JobStartOrder::_allocFcn)(int) = nullptr;
HierJobCmd* (*HierJobCmd::_allocFcn)() = nullptr;
HierMasterPort* (*HierMasterPort::_allocFcn)() = nullptr;

namespace {
std::string lowered(const char* name) {
    std::string k(name);
    // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
    // above 127 is where char is signed.
    for (char& c : k) c = (char)std::tolower((unsigned char)c);
    return k;
}
}  // namespace

// A name matches one of the set when they are the same but for case, or when one of the two
// has no domain and is the other's first label (as machine names compare).
HicSubtree::HicSubtree(const std::vector<string>& machines) {
    // The receiver is taken before empty names are skipped and keeps its case, so it is empty when
    // the list is empty or starts with an empty name.
    if (!machines.empty()) _receiver = machines.front();
    _names.reserve(machines.size());
    for (const string& m : machines) {
        if (m.empty()) continue;
        std::string n = lowered(m.c_str());
        size_t dot = n.find('.');
        if (dot == std::string::npos) _short.insert(n);
        else _labels.insert(n.substr(0, dot));
        // The move empties n, so this insert has to come after the label and short-name inserts
        // that read it.
        _names.insert(std::move(n));
        // Counts each non-empty entry, so a name listed twice counts twice although the sets hold
        // it once.
        ++_count;
    }
}

// With "n1.a" in the set, "N1" matches through _labels, while "n1.b" does not: both have a domain
// and the domains differ. With plain "n1" in the set, "n1.b" matches through _short.
bool HicSubtree::contains(const string& machine) const {
    if (machine.empty()) return false;
    std::string n = lowered(machine.c_str());
    if (_names.count(n)) return true;
    size_t dot = n.find('.');
    if (dot == std::string::npos) return _labels.count(n) > 0;
    return dot > 0 && _short.count(n.substr(0, dot)) > 0;
}

// This call is repeated for every payload built, so it has to stay harmless when run again.
HierarchicalData::HierarchicalData() { brev::registerModelTypes(); }
// The process behind _owner is not released here; the payload only points to it.
HierarchicalData::~HierarchicalData() = default;

void HierarchicalData::deliver(Semaphore* done, int&, HierarchicalCommunique&) {
    // A deliverer that overrides this must also release the semaphore once, or whoever waits on it
    // stays blocked.
    if (done) done->v();
}

int HierarchicalData::getErrorMachine(int index, string& machine, int& code) const {
    // The bound is the number of names, so _errorCodes must never be the shorter vector. On 0,
    // machine and code keep their old values.
    if (index < 0 || index >= errorCount()) return 0;
    machine = _errorMachines[index];
    code = _errorCodes[index];
    return 1;
}

// Both vectors grow together, so the new name and its code share an index. A machine added twice
// gets two entries.
void HierarchicalData::addErrorMachine(const string& machine, int code) {
    _errorMachines.push_back(machine);
    _errorCodes.push_back(code);
}

void HierarchicalData::clearErrors() {
    _errorMachines.clear();
    _errorCodes.clear();
}

// Codes are compared whole, not bit by bit: 0x80 has its own text, but 0x84 falls to the default
// and reads "delivery result 132". The text is written into the caller's string, and the returned
// reference is that same string.
string& HierarchicalData::hicErrorString(int code, string& text) {
    if (code == HIC_SEND_FAILED) {
        text = "the hierarchical message could not be sent to the machine";
    } else if (code == HIC_NOT_REACHED) {
        text = "the machine was not reached: a machine above it in the tree could not be reached";
    } else {
        switch (code) {
        case 0: text = "no result from the machine"; break;
        case 4: text = "the machine could not read the job of the order"; break;
        case 8: text = "the machine has no record of the step"; break;
        case 16: text = "the step has already terminated on the machine"; break;
        case 17: text = "the step ended on the machine and its end is reported again"; break;
        case 0x80: text = "the step is not for the machine or its status file could not be written"; break;
        case 0x100: text = "the step is active on the machine with another dispatch time"; break;
        default: text = string::format("delivery result %d", code); break;
        }
    }
    return text;
}

const brev::FieldTable<HierarchicalData>& HierarchicalData::fields() {
    using F = brev::Field<HierarchicalData>;
    // Names and codes travel apart and only when there are failures; they are kept paired.
    static auto paired = [](HierarchicalData& h) {
        // Missing codes become 0: three names with two codes give the third machine code 0, "no
        // result from the machine". Thus getErrorMachine can index the codes safely for every
        // name.
        if (h._errorCodes.size() < h._errorMachines.size()) h._errorCodes.resize(h._errorMachines.size(), 0);
    };
    // Both lists test the names, not their own content, so they are written together or not at
    // all. Returning 1 without writing counts as success, and the other fields still go out.
    static auto whenFailed = [](HierarchicalData& h, BV_Specification id, BvStream& s) {
        return h._errorMachines.empty() ? 1 : h.route_variable(s, id);
    };
    // Built once, on the first call, and shared by all payloads, so the handlers get the object as
    // an argument and keep no state of their own.
    static const brev::FieldTable<HierarchicalData> table{
        {BV_HIC_NUMBER, &HierarchicalData::_number},
        F::custom(BV_HIC_ERROR_MACHINES,
                  {.get = [](HierarchicalData& h, BV_Specification) { return strings(h._errorMachines); },
                   .set = [](HierarchicalData& h, BV_Specification, Element* e) {
                       takeStrings(e, h._errorMachines);
                       paired(h);
                       return 1;
                   },
                   .write = whenFailed}),
        F::custom(BV_HIC_ERROR_CODES,
                  {.get = [](HierarchicalData& h, BV_Specification) { return ints(h._errorCodes); },
                   .set = [](HierarchicalData& h, BV_Specification, Element* e) {
                       takeInts(e, h._errorCodes);
                       paired(h);
                       return 1;
                   },
                   .write = whenFailed}),
    };
    return table;
}

// ---- JobStartOrder ----

JobStartOrder::JobStartOrder(int flag) : flag(flag) {}

// Gives back the reference held on the attached job, if there is one.
JobStartOrder::~JobStartOrder() { setJob(nullptr); }

JobStartOrder* JobStartOrder::createNew(int flag) {
    return _allocFcn ? _allocFcn(flag) : new JobStartOrder(flag);
}

void JobStartOrder::setJob(Job* j) {
    // Setting the same job again must not touch its reference count, since the order holds exactly
    // one reference.
    if (j == _job) return;
    if (j) j->get_ref("void JobStartOrder::setJob(Job*)");
    Job* old = _job;
    // The member is switched before the old job is released, so the order never points to a job
    // whose last reference may just have gone.
    _job = j;
    if (old) old->rel_ref("void JobStartOrder::setJob(Job*)");
}

// Returns 1 to send the element and 0 to leave it out. Anything it cannot judge is sent: a null
// element, another type, or an element whose sub_type does not match its class. For an order of
// step "j.0", step "j.1" of the same job is left out on every hop.
int JobStartOrder::enableRoute(Element* e, const HicSubtree& hop) {
    if (!e) return 1;
    switch (e->sub_type()) {
    case BV_TYPE_STEP:
        // A machine keeps the ordered step of the job alone: the job's other steps would only
        // make each order of a job of many steps as long as the whole job.
        if (auto* st = dynamic_cast<Step*>(e)) return st->id() == stepId ? 1 : 0;
        return 1;
    case BV_TYPE_MACHINE:
        if (auto* m = dynamic_cast<Machine*>(e)) return hop.contains(m->name()) ? 1 : 0;
        return 1;
    case BV_TYPE_NODE:
        if (auto* n = dynamic_cast<Node*>(e)) {
            // A node that names no machine yet cannot be tied to a subtree, so it goes to every
            // hop.
            if (n->machines().empty()) return 1;
            for (const NodeMachineUsage& u : n->machines())
                if (hop.contains(u.machineName)) return 1;
            return 0;
        }
        return 1;
    default:
        return 1;
    }
}

namespace {
// Any id other than the job map's selects the credential map, so callers must pass only the two
// scale-across ids.
std::optional<string>& scaleAcrossBuffer(JobStartOrder& o, BV_Specification id) {
    return id == BV_JSO_SA_JOB_MAP ? o.scaleAcrossJobMap : o.scaleAcrossCredMap;
}

// A buffer of a scale-across order: its id and the bytes (an XDR opaque), only when present.
int writeScaleAcrossBuffer(JobStartOrder& o, BV_Specification id, BvStream& s) {
    std::optional<string>& b = scaleAcrossBuffer(o, id);
    // An absent buffer leaves no trace in the stream, not even its id. A buffer that is present
    // but empty is still sent, with length 0.
    if (!b || o.toOriginator()) return 1;
    int spec = id;
    datum d{const_cast<char*>(b->data()), (int)b->length()};
    return s.route(spec) && s.route(d);
}

int readScaleAcrossBuffer(JobStartOrder& o, BV_Specification id, BvStream& s) {
    // A null pointer makes the XDR routine allocate the bytes itself, which is why they are freed
    // with std::free below.
    datum d{nullptr, 0};
    if (!s.route(d)) return 0;
    // The bytes are copied by length, so zero bytes inside them survive. A zero-length buffer
    // still sets the optional, which keeps "present but empty" apart from "absent".
    scaleAcrossBuffer(o, id) = d.dptr ? string(d.dptr, d.dsize) : string();
    std::free(d.dptr);
    return 1;
}
}  // namespace

const brev::FieldTable<JobStartOrder>& JobStartOrder::fields() {
    using F = brev::Field<JobStartOrder>;
    static const brev::FieldTable<JobStartOrder> table{
        {BV_JSO_STEP_ID, &JobStartOrder::stepId},
        {BV_JSO_FLAG, &JobStartOrder::flag},
        // The job is read as a new one (the reader's own class) and must be a job.
        F::custom(BV_JSO_JOB,
                  {.get = [](JobStartOrder& o, BV_Specification) -> Element* { return o._job; },
                   .read = [](JobStartOrder& o, BV_Specification, BvStream& s) {
                       Element* e = nullptr;
                       if (!Element::route_decode(s, e)) return 0;
                       Job* j = dynamic_cast<Job*>(e);
                       if (!j) {
                           // An element of another class is disposed of here because nothing else
                           // holds it, and the 0 makes the decoding of the field fail.
                           disposeElement(e);
                           return 0;
                       }
                       // Going through setJob takes the order's own reference and drops that of
                       // any job attached before.
                       o.setJob(j);
                       return 1;
                   },
                   // A failure report goes back to the machine that built the order: it has the job.
                   .write = [](JobStartOrder& o, BV_Specification id, BvStream& s) {
                       return o.toOriginator() ? 1 : o.route_variable(s, id);
                   }}),
        F::custom(BV_JSO_SA_JOB_MAP, {.read = &readScaleAcrossBuffer, .write = &writeScaleAcrossBuffer}, 2),
    };
    return table;
}

// ---- HierJobCmd ----

HierJobCmd* HierJobCmd::createNew() { return _allocFcn ? _allocFcn() : new HierJobCmd(); }

const brev::FieldTable<HierJobCmd>& HierJobCmd::fields() {
    using F = brev::Field<HierJobCmd>;
    // The step id, command and dispatch time travel even at their defaults, so a reader gets 0 for
    // a dispatch time that was not given.
    static const brev::FieldTable<HierJobCmd> table{
        {BV_HJC_STEP_ID, &HierJobCmd::stepId},
        {BV_HJC_COMMAND, &HierJobCmd::command},
        {BV_HJC_DISPATCH_TIME, &HierJobCmd::dispatchTime},
        {BV_HJC_ADAPTER_PREEMPTABLE, &HierJobCmd::adapterPreemptable},
        {BV_HJC_VALUE, &HierJobCmd::value},
        {BV_HJC_VALUE_GIVEN, &HierJobCmd::valueGiven},
        F::custom(BV_HJC_FAILED_HOSTS,
                  {.get = [](HierJobCmd& c, BV_Specification) -> Element* {
                       // An empty list is fetched as null, unlike the error lists of the base
                       // class, which give an element in either case.
                       return c.failedHosts.empty() ? nullptr : strings(c.failedHosts);
                   },
                   .set = [](HierJobCmd& c, BV_Specification, Element* e) {
                       takeStrings(e, c.failedHosts);
                       return 1;
                   }}),
    };
    return table;
}

// ---- HierMasterPort ----

HierMasterPort* HierMasterPort::createNew() { return _allocFcn ? _allocFcn() : new HierMasterPort(); }

const brev::FieldTable<HierMasterPort>& HierMasterPort::fields() {
    static const brev::FieldTable<HierMasterPort> table{
        {BV_HMP_STEP_ID, &HierMasterPort::stepId},
        {BV_HMP_PORT, &HierMasterPort::port},
        {BV_HMP_HOST, &HierMasterPort::host},
    };
    return table;
}
