#include "model/Step.h"

#include <stdlib.h>

#include "core/DebugFlags.h"
#include "config/BvConfig.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "net/Transactions.h"
#include "model/ModelWire.h"

// The route word of the scheduler daemon's history records.
static constexpr unsigned kHistoryRecordWord = routeWord(BV_SCHEDD, BV_HISTORY_RECORD, Trans::EndOfTransmission);

using namespace brev::wire;

Step* (*Step::_allocFcn)() = nullptr;

Step* Step::createNew() { return _allocFcn ? _allocFcn() : new Step(); }

Step::Step() : _stepLock(1, 0, "Step"), _messagesLock(1, 0, "messages lock") {}

Step::~Step() {
    clearMachines();
    while (Node* n = _nodes.delete_first()) n->rel_ref("Step::~Step");
    for (MachineUsage* u : _usages) u->rel_ref("Step::~Step");
}

const char* Step::stateName(int s) {
    static const char* const names[] = {
        "Idle",      "Pending",  "Starting",  "Running",          "Complete Pending",
        "Reject Pending", "Remove Pending", "Vacate Pending", "Completed", "Rejected",
        "Removed",   "Vacated",  "Canceled",  "Not Run",          "Terminated",
        "Idle",      "Submission Error", "Hold", "Deferred",      "Not Queued",
        "Preempted", "Preempt Pending", "Resume Pending"};
    if (s < 0 || s >= (int)(sizeof(names) / sizeof(names[0]))) return "Unknown";
    return names[s];
}

void Step::number(int n) {
    _number = n;
    createId();
}

void Step::createId() {
    Job* j = job();
    if (!j) return;
    _id = j->submitHost + "." + string(j->number) + "." + string(_number);
}

// ---- machines ----

Status* Step::addMachine(BvMachine* m, Status* s) {
    if (!m) return nullptr;
    if (!s) s = new Status();
    s->get_ref("Step::addMachine");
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
    old.swap(_machines);
    for (StepMachine& sm : old) {
        if (sm.status) sm.status->rel_ref("Step::clearMachines");
        if (sm.machine) sm.machine->rel_ref("Step::clearMachines");
    }
}

BvMachine* Step::machineAt(int i) const {
    return i >= 0 && i < machineCount() ? _machines[i].machine : nullptr;
}

Status* Step::statusAt(int i) const {
    return i >= 0 && i < machineCount() ? _machines[i].status : nullptr;
}

int Step::machineIndex(const BvMachine* m) const {
    if (!m) return -1;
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
    n->get_ref("Step::addNode");
    n->step = this;
    _nodes.insert_last(n);
    return n;
}

Task* Step::masterTask() const {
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
    return findMachineUsage(m ? m->name() : string());
}

MachineUsage* Step::findMachineUsage(const string& name) {
    for (MachineUsage* u : _usages)
        if (brev::machineNameCompare(u->machineName.str(), name.str()) == 0) return u;
    auto* u = new MachineUsage(name);
    u->get_ref("Step::findMachineUsage");
    _usages.push_back(u);
    return u;
}

// ---- locks, references, messages ----

void Step::contextLock(Step* step, BvStream* s, const char* fn, int line) {
    if (s && s->routeWord() == kHistoryRecordWord) return;
    if (!step) {
        dprintfx(0x1, 0, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
        return;
    }
    if (dprintf_flag_is_set(0x20, 0))
        dprintfx(0x20, 0, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, line,
                 step->id().c_str(), step->_stepLock.value());
    step->_stepLock.p();
    dprintfx(0x20, 0, "%s: Got Step write lock, value = %d\n", fn, step->_stepLock.value());
}

void Step::contextReadLock(Step* step, BvStream* s, const char* fn, int line) {
    if (s && s->routeWord() == kHistoryRecordWord) return;
    if (!step) {
        dprintfx(0x1, 0, "%s: Attempt to lock null Step shared at line %d\n", fn, line);
        return;
    }
    if (dprintf_flag_is_set(0x20, 0))
        dprintfx(0x20, 0, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, line,
                 step->id().c_str(), step->_stepLock.value());
    step->_stepLock.pr();
    dprintfx(0x20, 0, "%s: Got Step read lock, value = %d\n", fn, step->_stepLock.value());
}

void Step::contextUnLock(Step* step, BvStream* s, const char* fn, int line) {
    if (s && s->routeWord() == kHistoryRecordWord) return;
    if (!step) {
        dprintfx(0x1, 0, "%s: Attempt to release lock on null Step at line %d\n", fn, line);
        return;
    }
    dprintfx(0x20, 0, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line,
             step->id().c_str(), step->_stepLock.value());
    step->_stepLock.v();
}

int Step::get_ref(const char* label) {
    string id = _id;
    int n = ++refCount_;
    dprintfx(0, 0x2, "+REF(STEP): %s: count incremented to %d, label %s.\n", id.c_str(), n,
             label ? label : "NULL");
    return n;
}

int Step::rel_ref(const char* label) {
    string id = _id;
    int n = --refCount_;
    if (n < 0) abort();
    if (n == 0) delete this;
    dprintfx(0, 0x2, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.c_str(), n,
             label ? label : "NULL");
    return n;
}

string& Step::getMessages(string& out) {
    const char* fn = "string& Step::getMessages(string&)";
    dprintfx(0x20, 0, "%s: Getting read lock of messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.pr();
    dprintfx(0x20, 0, "%s: Got messages lock for read, value = %d\n", fn, _messagesLock.value());
    out = _messages;
    dprintfx(0x20, 0, "%s: Releasing messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.v();
    return out;
}

void Step::messages(const string& text) {
    const char* fn = "void Step::messages(const string&)";
    dprintfx(0x20, 0, "%s: Attempting to get messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.p();
    dprintfx(0x20, 0, "%s: Got messages lock, value = %d\n", fn, _messagesLock.value());
    _messages += text;
    dprintfx(0x20, 0, "%s: Releasing messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.v();
}

void Step::clearMessages() {
    const char* fn = "void Step::clearMessages()";
    dprintfx(0x20, 0, "%s: Attempting to get messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.p();
    dprintfx(0x20, 0, "%s: Got messages lock, value = %d\n", fn, _messagesLock.value());
    _messages = "";
    dprintfx(0x20, 0, "%s: Releasing messages lock, value = %d\n", fn, _messagesLock.value());
    _messagesLock.v();
}

void Step::addSucc(Step* s) { _successors.insert_last(s); }
void Step::removeSucc(Step* s) { _successors.delete_elem(s); }

// ---- routing ----

namespace {
const BV_Specification kStepIds[] = {
    BV_STEP_ID,           BV_STEP_NUMBER,          BV_STEP_NAME,
    BV_STEP_TYPE,         BV_STEP_FLAGS,           BV_STEP_STATE,
    BV_STEP_DISPATCH_TIME, BV_STEP_START_TIME,     BV_STEP_COMPLETION_TIME,
    BV_STEP_COMPLETION_CODE, BV_STEP_JOB_KEY,      BV_STEP_HIC_FANOUT,
    BV_STEP_ADAPTER_PREEMPTABLE, BV_STEP_CKPT_FLAG, BV_STEP_CKPT_START_TIME,
    BV_STEP_CKPT_PORT,    BV_STEP_SNAPWELL_ID,     BV_STEP_PEXA_HOST,
    BV_STEP_RESMGR_ID,    BV_STEP_MESSAGES,        BV_STEP_NUMBER_OF_NETWORKS,
    BV_STEP_VARS,
};
}  // namespace

int Step::encode(BvStream& s) {
    if (!encodeSpecifications(s, kStepIds)) return 0;
    // The machines the stream's filter lets through, with their statuses in the same order.
    std::vector<BvMachine*> ms;
    std::vector<Status*> ss;
    for (const StepMachine& sm : _machines) {
        if (!sm.machine || !sm.status || !s.enableRoute(sm.machine)) continue;
        ms.push_back(sm.machine);
        ss.push_back(sm.status);
    }
    return routeObjects(s, BV_STEP_MACHINES, BV_TYPE_MACHINE, ms) &&
           routeObjects(s, BV_STEP_STATUSES, BV_TYPE_STATUS, ss) &&
           routeObjects(s, BV_STEP_NODES, BV_TYPE_NODE, listed(_nodes)) &&
           routeObjects(s, BV_STEP_MACHINE_USAGES, BV_TYPE_MACHINE_USAGE, _usages);
}

int Step::decode(BV_Specification id, BvStream& s) {
    if (id == BV_STEP_VARS) {
        Element* target = _stepVars;
        return Element::route_decode(s, target);
    }
    return Context::decode(id, s);
}

Element* Step::fetch(BV_Specification id) {
    switch (id) {
    case BV_STEP_ID: return Element::allocate_string(_id);
    case BV_STEP_NUMBER: return Element::allocate_int(_number);
    case BV_STEP_NAME: return Element::allocate_string(name);
    case BV_STEP_TYPE: return Element::allocate_int(stepType);
    case BV_STEP_FLAGS: return Element::allocate_int(flags);
    case BV_STEP_STATE: return Element::allocate_int(_state);
    case BV_STEP_DISPATCH_TIME: return Element::allocate_int(dispatchTime);
    case BV_STEP_START_TIME: return Element::allocate_int(startTime);
    case BV_STEP_COMPLETION_TIME: return Element::allocate_int(completionTime);
    case BV_STEP_COMPLETION_CODE: return Element::allocate_int(completionCode);
    case BV_STEP_JOB_KEY: return Element::allocate_int(jobKey);
    case BV_STEP_HIC_FANOUT: return Element::allocate_int(hicFanout);
    case BV_STEP_ADAPTER_PREEMPTABLE: return Element::allocate_int(adapter_preemptable);
    case BV_STEP_CKPT_FLAG: return Element::allocate_int(checkpointing);
    case BV_STEP_CKPT_START_TIME: return Element::allocate_int(ckptStartTime);
    case BV_STEP_CKPT_PORT: return Element::allocate_int(ckptPort);
    case BV_STEP_SNAPWELL_ID: return Element::allocate_string(snapwellJobId);
    case BV_STEP_PEXA_HOST: return Element::allocate_string(pexaHost);
    case BV_STEP_RESMGR_ID: return Element::allocate_string(_resmgrid);
    case BV_STEP_NUMBER_OF_NETWORKS: return Element::allocate_int(numberOfNetworks);
    case BV_STEP_MESSAGES: {
        string m;
        return Element::allocate_string(getMessages(m));
    }
    case BV_STEP_VARS: return _stepVars;
    default: return nullptr;
    }
}

int Step::insert(BV_Specification id, Element* e) {
    int v = 0;
    switch (id) {
    case BV_STEP_ID: takeString(e, _id); break;
    case BV_STEP_NUMBER: takeInt(e, _number); break;
    case BV_STEP_NAME: takeString(e, name); break;
    case BV_STEP_TYPE: takeInt(e, stepType); break;
    case BV_STEP_FLAGS: takeInt(e, flags); break;
    case BV_STEP_STATE:
        // Only the states of the table; anything else refuses the step.
        if (!takeInt(e, v)) return 0;
        if (v < IDLE || v > RESUME_PENDING) return 0;
        _state = static_cast<state_code>(v);
        break;
    case BV_STEP_DISPATCH_TIME: takeInt(e, dispatchTime); break;
    case BV_STEP_START_TIME: takeInt(e, startTime); break;
    case BV_STEP_COMPLETION_TIME: takeInt(e, completionTime); break;
    case BV_STEP_COMPLETION_CODE: takeInt(e, completionCode); break;
    case BV_STEP_JOB_KEY: takeInt(e, jobKey); break;
    case BV_STEP_HIC_FANOUT: takeInt(e, hicFanout); break;
    case BV_STEP_ADAPTER_PREEMPTABLE: takeInt(e, adapter_preemptable); break;
    case BV_STEP_CKPT_FLAG: takeInt(e, checkpointing); break;
    case BV_STEP_CKPT_START_TIME: takeInt(e, ckptStartTime); break;
    case BV_STEP_CKPT_PORT: takeInt(e, ckptPort); break;
    case BV_STEP_SNAPWELL_ID: takeString(e, snapwellJobId); break;
    case BV_STEP_PEXA_HOST: takeString(e, pexaHost); break;
    case BV_STEP_RESMGR_ID: takeString(e, _resmgrid); break;
    case BV_STEP_NUMBER_OF_NETWORKS: takeInt(e, numberOfNetworks); break;
    case BV_STEP_MESSAGES: {
        string m;
        if (takeString(e, m)) {
            clearMessages();
            messages(m);
        }
        break;
    }
    case BV_STEP_MACHINES: {
        // Decoded machine records are replaced by the process's records of the same names,
        // so that every step of the process shares one record per machine.
        std::vector<Machine*> got;
        if (takeObjects(e, BV_TYPE_MACHINE, got)) {
            clearMachines();
            for (Machine* m : got) {
                Machine* known = Machine::adopt(m);
                auto* bm = dynamic_cast<BvMachine*>(known);
                if (bm) {
                    bm->get_ref("Step::insert");
                    _machines.push_back(StepMachine{bm, nullptr});
                }
                m->rel_ref("brev::wire::takeObjects");
            }
        }
        break;
    }
    case BV_STEP_STATUSES: {
        std::vector<Status*> got;
        if (takeObjects(e, BV_TYPE_STATUS, got)) {
            if (got.size() != _machines.size())
                dprintfx(0x1, 0, "%s: step %s came with %d machines and %d statuses.\n",
                         dprintf_command(), _id.c_str(), machineCount(), (int)got.size());
            for (size_t i = 0; i < got.size(); i++) {
                if (i < _machines.size()) {
                    if (_machines[i].status) _machines[i].status->rel_ref("Step::insert");
                    _machines[i].status = got[i];  // keeps the reference takeObjects took
                } else {
                    got[i]->rel_ref("Step::insert");
                }
            }
            for (StepMachine& sm : _machines) {
                if (!sm.status) {
                    sm.status = new Status();
                    sm.status->get_ref("Step::insert");
                }
            }
        }
        break;
    }
    case BV_STEP_NODES: {
        std::vector<Node*> got;
        if (takeObjects(e, BV_TYPE_NODE, got)) {
            while (Node* n = _nodes.delete_first()) n->rel_ref("Step::insert");
            for (Node* n : got) {
                addNode(n);
                n->rel_ref("brev::wire::takeObjects");
            }
        }
        break;
    }
    case BV_STEP_MACHINE_USAGES: {
        std::vector<MachineUsage*> got;
        if (takeObjects(e, BV_TYPE_MACHINE_USAGE, got)) {
            for (MachineUsage* u : _usages) u->rel_ref("Step::insert");
            _usages = got;
        }
        break;
    }
    default: disposeElement(e); break;
    }
    return 1;
}
