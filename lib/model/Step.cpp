/*
 * Holds a job step in memory and routes it through a stream: its id, its machines paired with
 * their statuses, its nodes, usage records and messages. Those machines, statuses, nodes and usage
 * records are reference counted: the step holds a reference to each and gives it back when it
 * drops the entry. On decoding, the machines have to arrive before the statuses, which are matched
 * to them by index. Callers bracket their work with contextLock() or contextReadLock() and
 * contextUnLock(), while the message methods take a separate lock themselves.
 */
#include "model/Step.h"

#include <stdlib.h>

#include <ostream>

#include "model/MachineName.h"
#include "core/DebugFlags.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "wire/ModelWire.h"

using namespace brev::wire;

Step* (*Step::_allocFcn)() = nullptr;

// Goes through the hook when one is set, so that a program can have its own subclass of Step
// created here; otherwise a plain Step results. The new step has no reference taken on it yet.
Step* Step::createNew() { return _allocFcn ? _allocFcn() : new Step(); }

// The two locks are independent: `_messagesLock` is taken inside the message methods, so the text
// can be read or extended without holding `_stepLock`.
Step::Step() : _stepLock(1, 0, "Step"), _messagesLock(1, 0, "messages lock") {}

Step::~Step() {
    clearMachines();
    while (Node* n = _nodes.delete_first()) n->rel_ref("Step::~Step");
    // Saved nodes carry a reference of their own, apart from the one addNode() takes, so a node
    // that stands in both lists is released once for each.
    for (Node* n : _savedNodes) n->rel_ref("Step::saveNodes");
    for (MachineUsage* u : _usages) u->rel_ref("Step::~Step");
}

std::ostream& Step::printMe(std::ostream& os) {
    // A step may have no job yet; the job's id and owner then print as empty text.
    Job* j = job();
    os << "Step id: " << id().c_str() << "\n";
    os << "  Job: " << (j ? j->id().c_str() : "") << "\n";
    os << "  Owner: " << (j ? j->owner.c_str() : "") << "\n";
    os << "  Name: " << name.c_str() << "\n";
    os << "  State: " << stateName() << "\n";
    os << "  Flags: " << flags << "\n";
    os << "  Priority: " << priority << "\n";
    os << "  Dispatch time: " << dispatchTime << "\n";
    os << "  Machines:";
    for (int i = 0; i < machineCount(); i++)
        if (BvMachine* m = machineAt(i)) os << " " << m->name().c_str();
    os << "\n";
    return os;
}

const char* Step::stateName(int s) {
    // The position in the array is the state code, so a new state needs its name at the matching
    // place. Codes 0 and 15 both read "Idle". This numbering is not that of Status: running is 3
    // here and 4 there.
    static const char* const names[] = {
        "Idle",      "Pending",  "Starting",  "Running",          "Complete Pending",
        "Reject Pending", "Remove Pending", "Vacate Pending", "Completed", "Rejected",
        "Removed",   "Vacated",  "Canceled",  "Not Run",          "Terminated",
        "Idle",      "Submission Error", "Hold", "Deferred",      "Not Queued",
        "Preempted", "Preempt Pending", "Resume Pending"};
    // The bound follows the size of the array, so with 23 names the codes 0 to 22 are accepted,
    // and -1 or 23 gives "Unknown".
    if (s < 0 || s >= (int)(sizeof(names) / sizeof(names[0]))) return "Unknown";
    return names[s];
}

bool Step::isRunningLike(int s) {
    // Preempted steps count as running here, as do those with an order pending. Any value not
    // listed answers false, so a new state has to be added here if it should count.
    switch (s) {
    case PENDING: case STARTING: case RUNNING: case COMPLETE_PENDING: case REJECT_PENDING:
    case REMOVE_PENDING: case VACATE_PENDING: case PREEMPTED: case PREEMPT_PENDING: case RESUME_PENDING:
        return true;
    default:
        return false;
    }
}

void Step::number(int n) {
    // The id contains the number, so it is rebuilt at once.
    _number = n;
    createId();
}

void Step::createId() {
    Job* j = job();
    // Without a job the id keeps its old value, so createId() has to run again once the job is
    // known. With submit host "h1", job number 12 and step number 0 the id becomes "h1.12.0".
    if (!j) return;
    _id = j->submitHost + "." + string(j->number) + "." + string(_number);
}

// ---- machines ----

Status* Step::addMachine(BvMachine* m, Status* s) {
    if (!m) {
        // A status handed over with no machine is not kept: it is released like one the step
        // gave up (a caller's own reference keeps it).
        if (s) {
            s->get_ref("Step::addMachine");
            s->rel_ref("Step::addMachine");
        }
        return nullptr;
    }
    if (!s) s = new Status();
    // The reference on the new status is taken before the old status is released, so handing over
    // the status that is already stored doesn't destroy it.
    s->get_ref("Step::addMachine");
    // A machine counts as present when the same record or one of the same name is listed. Then
    // only the status changes: the listed record stays, and `m` gets no reference.
    int i = machineIndex(m);
    if (i >= 0) {
        Status* old = _machines[i].status;
        _machines[i].status = s;
        if (old) old->rel_ref("Step::addMachine");
        return s;
    }
    m->get_ref("Step::addMachine");
    _machines.push_back(StepMachine{m, s});
    return s;
}

void Step::clearMachines() {
    std::vector<StepMachine> old;
    // The member list is emptied before anything is released, so code that runs during a release
    // and looks at the step finds no entry that is half gone.
    old.swap(_machines);
    for (StepMachine& sm : old) {
        // The status can be null between the decoding of the machines and that of the statuses.
        if (sm.status) sm.status->rel_ref("Step::clearMachines");
        if (sm.machine) sm.machine->rel_ref("Step::clearMachines");
    }
}

BvMachine* Step::machineAt(int i) const {
    return i >= 0 && i < machineCount() ? _machines[i].machine : nullptr;
}

Status* Step::statusAt(int i) const {
    // Out of range gives null, and findStatus() relies on this: it passes on the -1 that
    // machineIndex() answers for an unknown machine.
    return i >= 0 && i < machineCount() ? _machines[i].status : nullptr;
}

int Step::machineIndex(const BvMachine* m) const {
    if (!m) return -1;
    // The same record is looked for first; failing that, the name decides, so a different record
    // of the same machine is found too.
    for (int i = 0; i < machineCount(); i++)
        if (_machines[i].machine == m) return i;
    return machineIndex(m->name());
}

int Step::machineIndex(const string& name) const {
    for (int i = 0; i < machineCount(); i++)
        if (_machines[i].machine->nameCompare(name) == 0) return i;
    return -1;
}

Status* Step::findStatus(const BvMachine* m) const { return statusAt(machineIndex(m)); }
Status* Step::findStatus(const string& name) const { return statusAt(machineIndex(name)); }

void Step::removeDispatchData() { clearMachines(); }

// ---- nodes ----

Node* Step::addNode(Node* n) {
    if (!n) return nullptr;
    // The step takes its own reference and the caller keeps the one it had. The back pointer lets
    // the node reach its step.
    n->get_ref("Step::addNode");
    n->step = this;
    _nodes.insert_last(n);
    return n;
}

Task* Step::masterTask() const {
    // A null cursor starts the walk at the first node. The first node that has a master task
    // decides the result.
    UiLink<Node>* c = nullptr;
    while (Node* n = _nodes.next(c))
        if (Task* t = n->masterTask()) return t;
    return nullptr;
}

int Step::initiatorCount() const {
    int count = 0;
    UiLink<Node>* c = nullptr;
    while (Node* n = _nodes.next(c)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks().next(tc))
            if (t->type != Task::TASK_MASTER) count += t->instances().count();
    }
    return count;
}

int Step::taskInstanceCount() const {
    int count = 0;
    UiLink<Node>* c = nullptr;
    while (Node* n = _nodes.next(c)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks().next(tc)) count += t->instances().count();
    }
    return count;
}

// ---- usage ----

MachineUsage* Step::findMachineUsage(const BvMachine* m) {
    // A null machine is looked up under the empty name, so it too gets a record rather than a null
    // answer.
    return findMachineUsage(m ? m->name() : string());
}

MachineUsage* Step::findMachineUsage(const string& name) {
    for (MachineUsage* u : _usages)
        if (brev::machineNameCompare(u->machineName.str(), name.str()) == 0) return u;
    // A lookup that finds nothing adds a record, so the result is never null, but the call can
    // change the step and needs the same care as a write. The step holds the reference; the caller
    // gets a plain pointer.
    auto* u = new MachineUsage(name);
    u->get_ref("Step::findMachineUsage");
    _usages.push_back(u);
    return u;
}

// ---- locks, references, messages ----

void Step::contextLock(Step* step, BvStream* s, const char* fn, int line) {
    // A stream with `recordLocks` off skips the locking, and a null stream does not. The matching
    // contextUnLock() makes the same test, so it has to be given a stream with the same setting,
    // or a lock would be left held or released without having been taken.
    if (s && !s->recordLocks) return;
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
        return;
    }
    // Testing the flag first saves fetching the id and the lock value when lock tracing is off.
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, line,
                 step->id().c_str(), step->_stepLock.value());
    step->_stepLock.p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", fn, step->_stepLock.value());
}

void Step::contextReadLock(Step* step, BvStream* s, const char* fn, int line) {
    if (s && !s->recordLocks) return;
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Step shared at line %d\n", fn, line);
        return;
    }
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, line,
                 step->id().c_str(), step->_stepLock.value());
    // Takes the lock shared, where contextLock() takes it exclusively.
    step->_stepLock.pr();
    dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", fn, step->_stepLock.value());
}

void Step::contextUnLock(Step* step, BvStream* s, const char* fn, int line) {
    if (s && !s->recordLocks) return;
    if (!step) {
        dprintfx(D_ALWAYS, "%s: Attempt to release lock on null Step at line %d\n", fn, line);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line,
             step->id().c_str(), step->_stepLock.value());
    // One release serves both kinds of lock, so the caller doesn't have to say which one it took.
    step->_stepLock.v();
}

int Step::get_ref(const char* label) {
    string id = _id;
    int n = ++refCount_;
    dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id.c_str(), n,
             label ? label : "NULL");
    return n;
}

int Step::rel_ref(const char* label) {
    // The id is copied because `delete this` below destroys the member, while the log line after
    // it still needs the text. For the same reason the count is kept in a local.
    string id = _id;
    int n = --refCount_;
    // A count below zero means more releases than references; the process stops here instead of
    // deleting the step a second time.
    if (n < 0) abort();
    // After an answer of 0 the step is gone, and the caller must not use its pointer again.
    if (n == 0) delete this;
    dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.c_str(), n,
             label ? label : "NULL");
    return n;
}

string& Step::getMessages(string& out) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_LOCKING, "%s: Getting read lock of messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.pr();
    dprintfx(D_LOCKING, "%s: Got messages lock for read, value = %d\n", fn, _messagesLock.value());
    // The text is copied while the lock is held, and the reference returned is to the caller's own
    // string, so it stays valid when another thread changes the messages.
    out = _messages;
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.v();
    return out;
}

void Step::messages(const string& text) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.p();
    dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", fn, _messagesLock.value());
    // Appends without a separator; a caller that wants line breaks puts them in the text. To
    // replace the text, clearMessages() has to come first.
    _messages += text;
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.v();
}

void Step::clearMessages() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.p();
    dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", fn, _messagesLock.value());
    _messages = "";
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.v();
}

// Takes no reference, unlike addNode(), and the destructor releases none, so a successor has to be
// removed with removeSucc() before it goes away.
void Step::addSucc(Step* s) { _successors.insert_last(s); }
void Step::removeSucc(Step* s) { _successors.delete_elem(s); }

// ---- routing ----

namespace {
// The machines that the stream's filter lets through, each with its status, in the step's
// order: the machine list and the status list of a step always travel as such a pair.
template <class Pick>
auto routedMachines(const std::vector<StepMachine>& machines, BvStream& s, Pick pick) {
    // The element type follows from what `pick` returns. The call to front() stands inside
    // decltype and is not executed, so an empty list does no harm.
    std::vector<decltype(pick(machines.front()))> v;
    for (const StepMachine& sm : machines) {
        // An entry lacking its machine or status is left out of both lists, as is one the filter
        // refuses. If the filter refuses the second of three machines, both lists carry the first
        // and third, and index i still means the same pair on the other side.
        if (!sm.machine || !sm.status || !s.enableRoute(sm.machine)) continue;
        v.push_back(pick(sm));
    }
    return v;
}
}  // namespace

// The integers the modify requests and outside starts set, by id (40081-40084).
static int* modifiedInt(Step& st, BV_Specification id) {
    // An id other than the first three ends at `dataStaging`, so this may be called only with ids
    // of the block that the table entry covers.
    switch (id) {
    case BV_STEP_MODIFY_INT: return &st.modifyInt;
    case BV_STEP_MODIFY_INT_PREV: return &st.modifyIntPrev;
    case BV_STEP_CLASS_NICE: return &st.classNice;
    default: return &st.dataStaging;
    }
}

namespace {
// A text of the job description that travels only when it is set.
template <string Step::*M>
brev::Field<Step> optionalText(BV_Specification id) {
    // The member is a template argument, so the lambdas need no capture. A null from `get` stands
    // for a text that is not sent.
    return brev::Field<Step>::custom(
        id, {.get = [](Step& st, BV_Specification) {
                 return (st.*M).empty() ? nullptr : Element::allocate_string(st.*M);
             },
             .set = [](Step& st, BV_Specification, Element* e) { return brev::wire::takeString(e, st.*M); }});
}
}  // namespace

// The table is built at the first call and then shared by all steps. Its order matters for the
// pairs that depend on each other: BV_STEP_MACHINES stands ahead of BV_STEP_STATUSES.
const brev::FieldTable<Step>& Step::fields() {
    using F = brev::Field<Step>;
    static const brev::FieldTable<Step> table{
        {BV_STEP_ID, &Step::_id},
        {BV_STEP_NUMBER, &Step::_number},
        {BV_STEP_NAME, &Step::name},
        {BV_STEP_TYPE, &Step::stepType},
        {BV_STEP_FLAGS, &Step::flags},
        // Only the states of the table; anything else refuses the step.
        F::custom(BV_STEP_STATE,
                  {.get = [](Step& st, BV_Specification) { return Element::allocate_int(st._state); },
                   .set = [](Step& st, BV_Specification, Element* e) {
                       int v = 0;
                       // Stricter than the state of a Status: an element that gives no number also
                       // refuses the step.
                       if (!takeInt(e, v)) return 0;
                       if (v < IDLE || v > RESUME_PENDING) return 0;
                       st._state = static_cast<state_code>(v);
                       return 1;
                   }}),
        {BV_STEP_DISPATCH_TIME, &Step::dispatchTime},
        {BV_STEP_START_TIME, &Step::startTime},
        {BV_STEP_COMPLETION_TIME, &Step::completionTime},
        {BV_STEP_COMPLETION_CODE, &Step::completionCode},
        {BV_STEP_JOB_KEY, &Step::jobKey},
        {BV_STEP_HIC_FANOUT, &Step::hicFanout},
        {BV_STEP_ADAPTER_PREEMPTABLE, &Step::adapter_preemptable},
        {BV_STEP_CKPT_FLAG, &Step::checkpointing},
        {BV_STEP_CKPT_START_TIME, &Step::ckptStartTime},
        {BV_STEP_CKPT_PORT, &Step::ckptPort},
        {BV_STEP_SNAPWELL_ID, &Step::snapwellJobId},
        {BV_STEP_PEXA_HOST, &Step::pexaHost},
        {BV_STEP_RESMGR_ID, &Step::_resmgrid},
        // The messages text lives under its own lock.
        F::custom(BV_STEP_MESSAGES,
                  {.get = [](Step& st, BV_Specification) {
                       string m;
                       return Element::allocate_string(st.getMessages(m));
                   },
                   .set = [](Step& st, BV_Specification, Element* e) {
                       string m;
                       if (takeString(e, m)) {
                           // messages() appends, so without this the arriving text would be added
                           // to the old one. Both calls take the messages lock themselves, so it
                           // must not be held here.
                           st.clearMessages();
                           st.messages(m);
                       }
                       return 1;
                   }}),
        {BV_STEP_NUMBER_OF_NETWORKS, &Step::numberOfNetworks},
        F::custom(BV_STEP_RESERVATION_ID,
                  {.get = [](Step& st, BV_Specification) {
                       return st.reservationId.empty() ? nullptr : Element::allocate_string(st.reservationId);
                   },
                   .set = [](Step& st, BV_Specification, Element* e) { return takeString(e, st.reservationId); }}),
        F::custom(BV_STEP_RESERVATION_MARKER,
                  {.get = [](Step& st, BV_Specification) {
                       return st.reservationMarker.empty() ? nullptr : Element::allocate_string(st.reservationMarker);
                   },
                   .set = [](Step& st, BV_Specification, Element* e) { return takeString(e, st.reservationMarker); }}),
        F::custom(BV_STEP_BINDING_METHOD,
                  {.get = [](Step& st, BV_Specification) {
                       return st.bindingMethod ? Element::allocate_int(st.bindingMethod) : nullptr;
                   },
                   .set = [](Step& st, BV_Specification, Element* e) { return takeInt(e, st.bindingMethod); }}),
        F::custom(BV_STEP_RECURRING,
                  {.get = [](Step& st, BV_Specification) {
                       return st.recurring ? Element::allocate_int(st.recurring) : nullptr;
                   },
                   .set = [](Step& st, BV_Specification, Element* e) { return takeInt(e, st.recurring); }}),
        optionalText<&Step::comment>(BV_STEP_COMMENT),
        optionalText<&Step::dependency>(BV_STEP_DEPENDENCY),
        optionalText<&Step::taskGeometry>(BV_STEP_TASK_GEOMETRY),
        optionalText<&Step::rejectReason>(BV_STEP_REJECT_REASON),
        {BV_STEP_PRIORITY, &Step::priority},
        {BV_STEP_PREEMPTING_STEP, &Step::preemptingStepId},
        {BV_STEP_PREEMPT_TIME, &Step::preemptStartTime},
        F::custom(BV_STEP_PREEMPTABLE,
                  {.get = [](Step& st, BV_Specification) {
                       // The test is the reverse of its neighbours: only the value 0 is sent, and
                       // a step that can be preempted sends nothing.
                       return st.preemptable ? nullptr : Element::allocate_int(st.preemptable);
                   },
                   .set = [](Step& st, BV_Specification, Element* e) { return takeInt(e, st.preemptable); }}),
        {BV_STEP_USER_HOLD_TIME, &Step::userHoldTime},
        {BV_STEP_LAST_HOLD_TIME, &Step::lastHoldTime},
        {BV_STEP_LAST_SYSTEM_HOLD_TIME, &Step::lastSystemHoldTime},
        // Absent while they hold their defaults (0 or empty).
        F::custom(BV_STEP_MODIFY_INT,
                  {.get = [](Step& st, BV_Specification id) -> Element* {
                       // One entry serves a whole block of ids: the last argument gives its
                       // length, from the first id to BV_STEP_DATA_STAGING inclusive, and the id
                       // passed in picks the member.
                       int v = *modifiedInt(st, id);
                       return v ? Element::allocate_int(v) : nullptr;
                   },
                   .set = [](Step& st, BV_Specification id, Element* e) { return takeInt(e, *modifiedInt(st, id)); }},
                  BV_STEP_DATA_STAGING - BV_STEP_MODIFY_INT + 1),
        F::custom(BV_STEP_PARTITION_ID,
                  {.get = [](Step& st, BV_Specification) {
                       return st.partitionId.empty() ? nullptr : Element::allocate_string(st.partitionId);
                   },
                   .set = [](Step& st, BV_Specification, Element* e) { return takeString(e, st.partitionId); }}),
        F::custom(BV_STEP_NETWORK_USAGES,
                  {.get = [](Step& st, BV_Specification) -> Element* {
                       return st.networkUsages.empty() ? nullptr : strings(BvNetworkUsage::texts(st.networkUsages));
                   },
                   .set = [](Step& st, BV_Specification, Element* e) {
                       std::vector<string> v;
                       // The list is replaced as a whole, and only when the texts could be read;
                       // otherwise the old usages stay and the field still counts as handled.
                       if (takeStrings(e, v)) st.networkUsages = BvNetworkUsage::fromTexts(v);
                       return 1;
                   }}),
        F::custom(BV_STEP_PREEMPTED_STEPS,
                  {.get = [](Step& st, BV_Specification) -> Element* {
                       return st.preemptedSteps.empty() ? nullptr : strings(st.preemptedSteps);
                   },
                   .set = [](Step& st, BV_Specification, Element* e) {
                       takeStrings(e, st.preemptedSteps);
                       return 1;
                   }}),
        F::object(BV_STEP_VARS, [](Step& st, BV_Specification) -> Context* { return st._stepVars; }),
        // Decoded machine records are replaced by the process's records of the same names, so
        // that every step of the process shares one record per machine.
        F::custom(BV_STEP_MACHINES,
                  {.set = [](Step& st, BV_Specification, Element* e) {
                       std::vector<Machine*> got;
                       // An element that holds no machine list leaves the current machines in
                       // place and does not refuse the step.
                       if (!takeObjects(e, BV_TYPE_MACHINE, got)) return 1;
                       // This drops the old statuses together with the old machines, which is why
                       // the statuses have to be read afterwards.
                       st.clearMachines();
                       for (Machine* m : got) {
                           // The answer may be a different record from `m`, so the step takes a
                           // reference on `bm`, the one it stores.
                           Machine* known = Machine::adopt(m);
                           auto* bm = dynamic_cast<BvMachine*>(known);
                           if (bm) {
                               bm->get_ref("Step::insert");
                               // The status stays null until the status list is read, which fills
                               // or creates it.
                               st._machines.push_back(StepMachine{bm, nullptr});
                           }
                           // Gives back the reference takeObjects() took on the decoded record,
                           // whether or not that record is the one kept.
                           m->rel_ref("brev::wire::takeObjects");
                       }
                       return 1;
                   },
                   .write = [](Step& st, BV_Specification id, BvStream& s) {
                       auto ms = routedMachines(st._machines, s, [](const StepMachine& sm) { return sm.machine; });
                       return routeObjects(s, id, BV_TYPE_MACHINE, ms);
                   }}),
        F::custom(BV_STEP_STATUSES,
                  {.set = [](Step& st, BV_Specification, Element* e) {
                       std::vector<Status*> got;
                       if (!takeObjects(e, BV_TYPE_STATUS, got)) return 1;
                       // A difference in length is logged but does not refuse the step. With 3
                       // machines and 2 statuses the third machine gets a new Status below; with 2
                       // machines and 3 statuses the third status is released.
                       if (got.size() != st._machines.size())
                           dprintfx(D_ALWAYS, "%s: step %s came with %d machines and %d statuses.\n",
                                    dprintf_command(), st._id.c_str(), st.machineCount(), (int)got.size());
                       for (size_t i = 0; i < got.size(); i++) {
                           if (i < st._machines.size()) {
                               if (st._machines[i].status) st._machines[i].status->rel_ref("Step::insert");
                               st._machines[i].status = got[i];  // keeps the reference takeObjects took
                           } else {
                               got[i]->rel_ref("Step::insert");
                           }
                       }
                       for (StepMachine& sm : st._machines) {
                           // Every listed machine leaves here with a status; routedMachines()
                           // would otherwise skip it when the step is sent on.
                           if (!sm.status) {
                               sm.status = new Status();
                               sm.status->get_ref("Step::insert");
                           }
                       }
                       return 1;
                   },
                   .write = [](Step& st, BV_Specification id, BvStream& s) {
                       auto ss = routedMachines(st._machines, s, [](const StepMachine& sm) { return sm.status; });
                       return routeObjects(s, id, BV_TYPE_STATUS, ss);
                   }}),
        F::custom(BV_STEP_NODES,
                  {.set = [](Step& st, BV_Specification, Element* e) {
                       std::vector<Node*> got;
                       if (!takeObjects(e, BV_TYPE_NODE, got)) return 1;
                       while (Node* n = st._nodes.delete_first()) n->rel_ref("Step::insert");
                       for (Node* n : got) {
                           // addNode() takes a reference for the step, so the one from
                           // takeObjects() is given back next, leaving a single reference held by
                           // the step.
                           st.addNode(n);
                           n->rel_ref("brev::wire::takeObjects");
                       }
                       return 1;
                   },
                   .write = [](Step& st, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, BV_TYPE_NODE, listed(st._nodes));
                   }}),
        F::custom(BV_STEP_MACHINE_USAGES,
                  {.set = [](Step& st, BV_Specification, Element* e) {
                       std::vector<MachineUsage*> got;
                       if (!takeObjects(e, BV_TYPE_MACHINE_USAGE, got)) return 1;
                       for (MachineUsage* u : st._usages) u->rel_ref("Step::insert");
                       // The references takeObjects() took pass to the step along with the
                       // pointers, so unlike for the nodes nothing is added or given back.
                       st._usages = got;
                       return 1;
                   },
                   .write = [](Step& st, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, BV_TYPE_MACHINE_USAGE, st._usages);
                   }}),
    };
    return table;
}

void Step::updateSmtStatus(const string& machine, int smt) {
    // Names are compared as exact strings here, not with nameCompare() as in machineIndex(), so
    // updateSmtStatus() and smtStatus() need the same spelling. A known machine is overwritten, so
    // each name stands in the list once.
    for (auto& m : _smtStates)
        if (m.first == machine) {
            m.second = smt;
            return;
        }
    _smtStates.push_back({machine, smt});
}

int Step::smtStatus(const string& machine) const {
    for (const auto& m : _smtStates)
        if (m.first == machine) return m.second;
    // -1 tells that nothing was recorded for this machine, as distinct from a recorded 0.
    return -1;
}
