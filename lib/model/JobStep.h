#pragma once
// `JobStep` is what a job is made of: either one `Step` or a `StepList` of job steps. A step
// is its own single job step; a step list walks its members with a caller-held cursor.
// Every job step keeps its step variables and its successor list (the steps that depend on
// it).
#include <atomic>

#include "containers/UiList.h"
#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "model/StepVars.h"

class Job;
class JobQueue;
class Step;

class JobStep : public Context {
public:
    JobStep();
    ~JobStep() override;

    // The step identifier (submitting host, job number, step number joined by dots).
    virtual const string& id() const { return _id; }
    virtual const string& resmgrid() const { return _resmgrid; }
    // A step answers itself and then none; a step list walks its members.
    virtual JobStep* getFirstJobStep(UiLink<JobStep>*& cursor);
    virtual JobStep* getNextJobStep(UiLink<JobStep>*& cursor);
    virtual int size() const { return 1; }
    virtual void addPred(Step*) {}
    virtual void removePred(Step*) {}
    virtual void addSucc(Step* s);
    virtual void removeSucc(Step* s);
    virtual Job* job() const { return _job; }
    virtual void job(Job* j) { _job = j; }

    // The step variables (owned; a step makes them with itself, a step list, which does not
    // travel with them, when they are first asked for).
    StepVars* stepVars() const;
    void stepVars(StepVars* v);  // takes ownership

    UiList<Step>& successors() { return _successors; }

    int stepNumber() const { return _number; }

protected:
    // A job step made without step variables (they are made on first use).
    struct NoStepVars {};
    explicit JobStep(NoStepVars);

    string _id;
    string _resmgrid;
    int _number = 0;
    Job* _job = nullptr;  // the owning job (not referenced: the job owns its steps)
    mutable StepVars* _stepVars;
    UiList<Step> _successors;
};

// The steps of a job, in order. Owns its members.
class StepList : public JobStep {
public:
    StepList();
    ~StepList() override;
    int sub_type() const override { return BV_TYPE_STEPLIST; }
    const char* type_name() const override { return "StepList"; }

    JobStep* getFirstJobStep(UiLink<JobStep>*& cursor) override;
    JobStep* getNextJobStep(UiLink<JobStep>*& cursor) override;
    int size() const override { return _steps.count(); }

    // Appends a job step (taken over); its job becomes the list's job.
    void addStep(JobStep* s, UiLink<JobStep>*& cursor);
    void addStep(JobStep* s) {
        UiLink<JobStep>* c = nullptr;
        addStep(s, c);
    }
    // Binds the list (and every member) to a job.
    void job(Job* j, int) { job(j); }
    void job(Job* j) override;
    Job* job() const override { return _job; }
    const string& name() const { return _listName; }

    // Counter that names new lists ("StepList." and the counter's value); jobs are made on
    // several threads at once (the job queue's scan decodes in parallel).
    static std::atomic<int> indexStepList;

    // The fields, in the order of the form by specification: the list's name, then its steps
    // (those the stream's filter lets through).
    static const brev::FieldTable<StepList>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    string _listName;
    UiList<JobStep> _steps;
};
