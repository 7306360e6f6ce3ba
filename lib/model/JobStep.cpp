/*
 * Gives a single job step and a list of them one way to be walked, and manages the references they
 * hold. A walk starts with getFirstJobStep, which resets the caller's cursor, and goes on with
 * getNextJobStep until it returns null. A list holds one reference on each member, taken in
 * addStep and given back when the list is destroyed or its steps are replaced from the wire. The
 * job pointer is passed down to members without a reference.
 */
#include "model/JobStep.h"

#include "model/Job.h"
#include "wire/ModelWire.h"
#include "model/Step.h"

using namespace brev::wire;

JobStep::JobStep() : _stepVars(new StepVars()) {
    brev::registerModelTypes();
    _stepVars->get_ref("JobStep::JobStep");
}

JobStep::JobStep(NoStepVars) : _stepVars(nullptr) { brev::registerModelTypes(); }

StepVars* JobStep::stepVars() const {
    if (!_stepVars) {
        _stepVars = new StepVars();
        _stepVars->get_ref("JobStep::stepVars");
    }
    return _stepVars;
}

JobStep::~JobStep() {
    if (_stepVars) _stepVars->rel_ref("JobStep::~JobStep");
}

JobStep* JobStep::getFirstJobStep(UiLink<JobStep>*& cursor) {
    cursor = nullptr;
    return this;
}

JobStep* JobStep::getNextJobStep(UiLink<JobStep>*&) { return nullptr; }

void JobStep::addSucc(Step* s) { _successors.insert_last(s); }
void JobStep::removeSucc(Step* s) { _successors.delete_elem(s); }

// Passing the pointer already held changes no count. Passing null drops the current variables, and
// the next stepVars() makes fresh ones.
void JobStep::stepVars(StepVars* v) {
    if (v == _stepVars) return;
    if (v) v->get_ref(__PRETTY_FUNCTION__);
    if (_stepVars) _stepVars->rel_ref(__PRETTY_FUNCTION__);
    _stepVars = v;
}

// ---- StepList ----

std::atomic<int> StepList::indexStepList{0};

// A job's step list is made with every job and never asked for its step variables by the
// daemons: they would cost kilobytes per job for nothing.
StepList::StepList() : JobStep(NoStepVars{}) {
    _listName = string("StepList.") + string(indexStepList.fetch_add(1));
}

StepList::~StepList() {
    while (JobStep* s = _steps.delete_first()) s->rel_ref("StepList::~StepList");
}

JobStep* StepList::getFirstJobStep(UiLink<JobStep>*& cursor) {
    cursor = nullptr;
    return _steps.next(cursor);
}

JobStep* StepList::getNextJobStep(UiLink<JobStep>*& cursor) { return _steps.next(cursor); }

// The list takes its own reference, so a caller holding one still has to release it.
void StepList::addStep(JobStep* s, UiLink<JobStep>*& cursor) {
    if (!s) return;
    s->get_ref("StepList::addStep");
    _steps.insert_last(s, cursor);
    s->job(_job);
}

void StepList::job(Job* j) {
    _job = j;
    UiLink<JobStep>* c = nullptr;
    while (JobStep* s = _steps.next(c)) s->job(j);
}

const brev::FieldTable<StepList>& StepList::fields() {
    using F = brev::Field<StepList>;
    static const brev::FieldTable<StepList> table{
        {BV_STEPLIST_NAME, &StepList::_listName},
        // The steps travel as an array of their own; fetch has none to give.
        F::custom(BV_STEPLIST_STEPS,
                  {.set = [](StepList& l, BV_Specification, Element* e) {
                       // The old members are released only once the new array has been taken;
                       // otherwise the list stays as it was.
                       std::vector<Step*> got;
                       if (takeObjects(e, BV_TYPE_STEP, got)) {
                           while (JobStep* s = l._steps.delete_first()) s->rel_ref("StepList::insert");
                           for (Step* st : got) {
                               l.addStep(st);
                               // addStep has added the list's reference, so the one that came with
                               // takeObjects is given back.
                               st->rel_ref("brev::wire::takeObjects");
                           }
                       }
                       return 1;
                   },
                   .write = [](StepList& l, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, BV_TYPE_STEP, listed(l._steps));
                   }}),
    };
    return table;
}
