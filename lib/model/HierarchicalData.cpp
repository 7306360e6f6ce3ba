#include "model/HierarchicalData.h"

#include "model/Job.h"
#include "wire/ModelWire.h"
#include "thread/Semaphore.h"

using namespace brev::wire;

JobStartOrder* (*JobStartOrder::_allocFcn)(int) = nullptr;
HierJobCmd* (*HierJobCmd::_allocFcn)() = nullptr;
HierMasterPort* (*HierMasterPort::_allocFcn)() = nullptr;

HierarchicalData::HierarchicalData() { brev::registerModelTypes(); }
HierarchicalData::~HierarchicalData() = default;

void HierarchicalData::deliver(Semaphore* done, int&, HierarchicalCommunique&) {
    if (done) done->v();
}

int HierarchicalData::getErrorMachine(int index, string& machine, int& code) const {
    if (index < 0 || index >= errorCount()) return 0;
    machine = _errorMachines[index];
    code = _errorCodes[index];
    return 1;
}

void HierarchicalData::addErrorMachine(const string& machine, int code) {
    _errorMachines.push_back(machine);
    _errorCodes.push_back(code);
}

void HierarchicalData::clearErrors() {
    _errorMachines.clear();
    _errorCodes.clear();
}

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

int HierarchicalData::encode(BvStream& s) {
    if (!routeField(s, BV_HIC_NUMBER, Element::allocate_int(_number))) return 0;
    if (_errorMachines.empty()) return 1;
    return routeField(s, BV_HIC_ERROR_MACHINES, strings(_errorMachines)) &&
           routeField(s, BV_HIC_ERROR_CODES, ints(_errorCodes));
}

int HierarchicalData::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }

Element* HierarchicalData::fetch(BV_Specification id) {
    switch (id) {
    case BV_HIC_NUMBER: return Element::allocate_int(_number);
    case BV_HIC_ERROR_MACHINES: return strings(_errorMachines);
    case BV_HIC_ERROR_CODES: return ints(_errorCodes);
    default: return nullptr;
    }
}

int HierarchicalData::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_HIC_NUMBER: takeInt(e, _number); break;
    case BV_HIC_ERROR_MACHINES: takeStrings(e, _errorMachines); break;
    case BV_HIC_ERROR_CODES: takeInts(e, _errorCodes); break;
    default: disposeElement(e); break;
    }
    // Names and codes travel apart; keep them paired.
    if (_errorCodes.size() < _errorMachines.size()) _errorCodes.resize(_errorMachines.size(), 0);
    return 1;
}

// ---- JobStartOrder ----

JobStartOrder::JobStartOrder(int flag) : flag(flag) {}

JobStartOrder::~JobStartOrder() { setJob(nullptr); }

JobStartOrder* JobStartOrder::createNew(int flag) {
    return _allocFcn ? _allocFcn(flag) : new JobStartOrder(flag);
}

void JobStartOrder::setJob(Job* j) {
    if (j == _job) return;
    if (j) j->get_ref("void JobStartOrder::setJob(Job*)");
    Job* old = _job;
    _job = j;
    if (old) old->rel_ref("void JobStartOrder::setJob(Job*)");
}

int JobStartOrder::encode(BvStream& s) {
    if (!HierarchicalData::encode(s)) return 0;
    if (!routeField(s, BV_JSO_STEP_ID, Element::allocate_string(stepId)) ||
        !routeField(s, BV_JSO_FLAG, Element::allocate_int(flag)))
        return 0;
    // A failure report goes back to the machine that built the order: it has the job.
    if (toOriginator()) return 1;
    return route_variable(s, BV_JSO_JOB);
}

int JobStartOrder::decode(BV_Specification id, BvStream& s) {
    if (id == BV_JSO_JOB) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        Job* j = dynamic_cast<Job*>(e);
        if (!j) {
            disposeElement(e);
            return 0;
        }
        setJob(j);
        return 1;
    }
    return HierarchicalData::decode(id, s);
}

Element* JobStartOrder::fetch(BV_Specification id) {
    switch (id) {
    case BV_JSO_STEP_ID: return Element::allocate_string(stepId);
    case BV_JSO_FLAG: return Element::allocate_int(flag);
    case BV_JSO_JOB: return _job;
    default: return HierarchicalData::fetch(id);
    }
}

int JobStartOrder::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_JSO_STEP_ID: takeString(e, stepId); break;
    case BV_JSO_FLAG: takeInt(e, flag); break;
    default: return HierarchicalData::insert(id, e);
    }
    return 1;
}

// ---- HierJobCmd ----

HierJobCmd* HierJobCmd::createNew() { return _allocFcn ? _allocFcn() : new HierJobCmd(); }

int HierJobCmd::encode(BvStream& s) {
    if (!HierarchicalData::encode(s)) return 0;
    if (!routeField(s, BV_HJC_STEP_ID, Element::allocate_string(stepId)) ||
        !routeField(s, BV_HJC_COMMAND, Element::allocate_int(command)) ||
        !routeField(s, BV_HJC_DISPATCH_TIME, Element::allocate_int(dispatchTime)) ||
        !routeField(s, BV_HJC_ADAPTER_PREEMPTABLE, Element::allocate_int(adapterPreemptable)) ||
        !routeField(s, BV_HJC_VALUE, Element::allocate_int(value)) ||
        !routeField(s, BV_HJC_VALUE_GIVEN, Element::allocate_int(valueGiven)))
        return 0;
    if (failedHosts.empty()) return 1;
    return routeField(s, BV_HJC_FAILED_HOSTS, strings(failedHosts));
}

int HierJobCmd::decode(BV_Specification id, BvStream& s) { return HierarchicalData::decode(id, s); }

Element* HierJobCmd::fetch(BV_Specification id) {
    switch (id) {
    case BV_HJC_STEP_ID: return Element::allocate_string(stepId);
    case BV_HJC_COMMAND: return Element::allocate_int(command);
    case BV_HJC_DISPATCH_TIME: return Element::allocate_int(dispatchTime);
    case BV_HJC_FAILED_HOSTS: return failedHosts.empty() ? nullptr : strings(failedHosts);
    case BV_HJC_ADAPTER_PREEMPTABLE: return Element::allocate_int(adapterPreemptable);
    case BV_HJC_VALUE: return Element::allocate_int(value);
    case BV_HJC_VALUE_GIVEN: return Element::allocate_int(valueGiven);
    default: return HierarchicalData::fetch(id);
    }
}

int HierJobCmd::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_HJC_STEP_ID: takeString(e, stepId); break;
    case BV_HJC_COMMAND: takeInt(e, command); break;
    case BV_HJC_DISPATCH_TIME: takeInt(e, dispatchTime); break;
    case BV_HJC_FAILED_HOSTS: takeStrings(e, failedHosts); break;
    case BV_HJC_ADAPTER_PREEMPTABLE: takeInt(e, adapterPreemptable); break;
    case BV_HJC_VALUE: takeInt(e, value); break;
    case BV_HJC_VALUE_GIVEN: takeInt(e, valueGiven); break;
    default: return HierarchicalData::insert(id, e);
    }
    return 1;
}

// ---- HierMasterPort ----

HierMasterPort* HierMasterPort::createNew() { return _allocFcn ? _allocFcn() : new HierMasterPort(); }

int HierMasterPort::encode(BvStream& s) {
    return HierarchicalData::encode(s) &&
           routeField(s, BV_HMP_STEP_ID, Element::allocate_string(stepId)) &&
           routeField(s, BV_HMP_PORT, Element::allocate_int(port)) &&
           routeField(s, BV_HMP_HOST, Element::allocate_string(host));
}

int HierMasterPort::decode(BV_Specification id, BvStream& s) { return HierarchicalData::decode(id, s); }

Element* HierMasterPort::fetch(BV_Specification id) {
    switch (id) {
    case BV_HMP_STEP_ID: return Element::allocate_string(stepId);
    case BV_HMP_PORT: return Element::allocate_int(port);
    case BV_HMP_HOST: return Element::allocate_string(host);
    default: return HierarchicalData::fetch(id);
    }
}

int HierMasterPort::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_HMP_STEP_ID: takeString(e, stepId); break;
    case BV_HMP_PORT: takeInt(e, port); break;
    case BV_HMP_HOST: takeString(e, host); break;
    default: return HierarchicalData::insert(id, e);
    }
    return 1;
}
