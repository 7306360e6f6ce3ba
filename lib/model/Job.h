#pragma once
// A job: its number, submitting and scheduler hosts, owner, kind, submission time and its
// steps. Reference counted with labels ("+REF(JOB)"/"-REF(JOB)" traces under 0x200000000);
// a reference on a step stands for a reference on its job.
//
// A program makes decoded jobs its own subclass by setting `Job::_allocFcn` (the scheduler
// daemon's SqJob).
#include <vector>

#include "core/String.h"
#include "wire/FieldIds.h"
#include "model/FieldTable.h"
#include "model/JobStep.h"
#include "model/Step.h"

class ClusterInfo;
class Credential;

// A file that travels with a job between clusters: its path on the cluster where the job was
// submitted and its path on the cluster that runs the job. An input file is copied from the
// first to the second before the job starts, an output file back after its steps have ended.
struct ClusterFile {
    string localPath;
    string remotePath;
    bool operator==(const ClusterFile&) const = default;
};

class Job : public Context {
public:
    enum { JOB_BATCH = 0, JOB_API = 1 };

    Job();
    ~Job() override;
    int sub_type() const override { return BV_TYPE_JOB; }
    const char* type_name() const override { return "Job"; }

    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;
    int display_ref() override;

    // The job identifier: submitting host and job number joined by a dot.
    string id() const;
    // The job name: the scheduler daemon's host and the job number joined by a dot.
    string name() const;
    // The owner's name at the submitting host. A job from another cluster keeps it in its
    // cluster record: its owner here is the name the user mapping gave it.
    string ownerAtSubmitHost() const;

    int number = 0;
    string submitHost;
    string scheddHost;
    string owner;          // the owner's user name
    int uid = -1;
    int gid = -1;
    string group;
    int kind = JOB_BATCH;  // 1: driven by an API process
    int submitTime = 0;
    int apiPort = 0;
    string jobName;        // the name given in the job description
    int executableCount = 0;  // executable files the submitter sends with the job

    // The steps, in order (owned by the job).
    StepList& steps() { return *_steps; }
    const StepList& steps() const { return *_steps; }
    // Appends a step (taken over): its job becomes this job and its identifier is built.
    void addStep(Step* s);
    JobStep* getFirstJobStep(UiLink<JobStep>*& cursor) { return _steps->getFirstJobStep(cursor); }
    JobStep* getNextJobStep(UiLink<JobStep>*& cursor) { return _steps->getNextJobStep(cursor); }
    // The first step, or null.
    Step* firstStep() const;
    // The step of that identifier, or null.
    Step* findStep(const string& stepId) const;
    int stepCount() const { return _steps->size(); }
    // The number that keys the job's records in a job queue: the job number, unless the
    // program that keeps the job gave it a key of its own (a job from another cluster keeps
    // the number it was given there).
    virtual int queueKey() const { return number; }

    // The owner's credential (not routed with the job). Setting takes a reference on the new
    // one and drops the previous one; the job drops its reference when it is destroyed.
    Credential* credential() const { return _credential; }
    void credential(Credential& c);

    // The job's cluster record (null for a job that stays in its cluster). It travels with the
    // routed job. Setting takes a reference on the new one and drops the previous one.
    ClusterInfo* clusterInfo() const { return _clusterInfo; }
    void clusterInfo(ClusterInfo* c);

    // The job's cluster input and output files (its cluster_input_file and cluster_output_file
    // statements), in the order given. On the wire each list is one array of strings, the
    // local and the remote path of each file in turn; a decoder refuses an odd count, an empty
    // path and a path that is not a full one.
    std::vector<ClusterFile> clusterInputFiles;
    std::vector<ClusterFile> clusterOutputFiles;

    // Allocation hook: when set, every job the library creates is made by it.
    static Job* (*_allocFcn)();
    static Job* createNew();

    // The job's fields, in the order of its form by specification.
    static const brev::FieldTable<Job>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    StepList* _steps;
    Credential* _credential = nullptr;
    ClusterInfo* _clusterInfo = nullptr;
};
