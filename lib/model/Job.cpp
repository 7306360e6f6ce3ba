#include "model/Job.h"

#include <stdlib.h>

#include "core/Credential.h"
#include "model/ModelWire.h"

using namespace brev::wire;

Job* (*Job::_allocFcn)() = nullptr;

Job* Job::createNew() { return _allocFcn ? _allocFcn() : new Job(); }

Job::Job() : _steps(new StepList()) {
    brev::registerModelTypes();
    _steps->get_ref("Job::Job");
    _steps->job(this);
}

Job::~Job() {
    // Steps may outlive the job through their own references: they forget it.
    _steps->job(nullptr);
    _steps->rel_ref("Job::~Job");
    if (_credential) _credential->rel_ref("Job::~Job");
}

string Job::id() const { return submitHost + "." + string(number); }
string Job::name() const { return scheddHost + "." + string(number); }

int Job::get_ref(const char* label) {
    string who = id();
    int n = ++refCount_;
    if (dprintf_flag_is_set(0, 0x2)) {
        string named = who + string::format("(%p)", (void*)this);
        dprintfx(0, 0x2, "+REF(JOB): %s: count incremented to %d, label %s.\n", named.c_str(), n,
                 label ? label : "NULL");
    }
    return n;
}

int Job::rel_ref(const char* label) {
    string who = id();
    void* self = this;
    int n = --refCount_;
    if (n < 0) abort();
    if (n == 0) delete this;
    if (dprintf_flag_is_set(0, 0x2)) {
        string named = who + string::format("(%p)", self);
        dprintfx(0, 0x2, "-REF(JOB): %s: count decremented to %d, label %s.\n", named.c_str(), n,
                 label ? label : "NULL");
    }
    return n;
}

int Job::display_ref() { return refCount_; }

void Job::addStep(Step* s) {
    if (!s) return;
    _steps->addStep(s);
    s->job(this);
    s->createId();
}

Step* Job::firstStep() const {
    UiLink<JobStep>* c = nullptr;
    return dynamic_cast<Step*>(_steps->getFirstJobStep(c));
}

Step* Job::findStep(const string& stepId) const {
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = _steps->getFirstJobStep(c); js; js = _steps->getNextJobStep(c))
        if (js->id() == stepId) return dynamic_cast<Step*>(js);
    return nullptr;
}

void Job::credential(Credential& c) {
    if (_credential == &c) return;
    c.get_ref("void Job::credential(Credential&)");
    Credential* old = _credential;
    _credential = &c;
    if (old) old->rel_ref("void Job::credential(Credential&)");
}

namespace {
const BV_Specification kJobIds[] = {
    BV_JOB_NUMBER, BV_JOB_SUBMIT_HOST, BV_JOB_SCHEDD_HOST, BV_JOB_OWNER,    BV_JOB_UID,
    BV_JOB_GID,    BV_JOB_GROUP,       BV_JOB_KIND,        BV_JOB_SUBMIT_TIME, BV_JOB_API_PORT,
    BV_JOB_NAME,   BV_JOB_EXECUTABLE_COUNT, BV_JOB_STEPS,
};
}  // namespace

int Job::encode(BvStream& s) { return encodeSpecifications(s, kJobIds); }

int Job::decode(BV_Specification id, BvStream& s) {
    if (id == BV_JOB_STEPS) {
        Element* target = _steps;
        if (!Element::route_decode(s, target)) return 0;
        _steps->job(this);
        return 1;
    }
    return Context::decode(id, s);
}

Element* Job::fetch(BV_Specification id) {
    switch (id) {
    case BV_JOB_NUMBER: return Element::allocate_int(number);
    case BV_JOB_SUBMIT_HOST: return Element::allocate_string(submitHost);
    case BV_JOB_SCHEDD_HOST: return Element::allocate_string(scheddHost);
    case BV_JOB_OWNER: return Element::allocate_string(owner);
    case BV_JOB_UID: return Element::allocate_int(uid);
    case BV_JOB_GID: return Element::allocate_int(gid);
    case BV_JOB_GROUP: return Element::allocate_string(group);
    case BV_JOB_KIND: return Element::allocate_int(kind);
    case BV_JOB_SUBMIT_TIME: return Element::allocate_int(submitTime);
    case BV_JOB_API_PORT: return Element::allocate_int(apiPort);
    case BV_JOB_NAME: return Element::allocate_string(jobName);
    case BV_JOB_EXECUTABLE_COUNT: return Element::allocate_int(executableCount);
    case BV_JOB_STEPS: return _steps;
    default: return nullptr;
    }
}

int Job::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_JOB_NUMBER: takeInt(e, number); break;
    case BV_JOB_SUBMIT_HOST: takeString(e, submitHost); break;
    case BV_JOB_SCHEDD_HOST: takeString(e, scheddHost); break;
    case BV_JOB_OWNER: takeString(e, owner); break;
    case BV_JOB_UID: takeInt(e, uid); break;
    case BV_JOB_GID: takeInt(e, gid); break;
    case BV_JOB_GROUP: takeString(e, group); break;
    case BV_JOB_KIND: takeInt(e, kind); break;
    case BV_JOB_SUBMIT_TIME: takeInt(e, submitTime); break;
    case BV_JOB_API_PORT: takeInt(e, apiPort); break;
    case BV_JOB_NAME: takeString(e, jobName); break;
    case BV_JOB_EXECUTABLE_COUNT: takeInt(e, executableCount); break;
    default: disposeElement(e); break;
    }
    return 1;
}
