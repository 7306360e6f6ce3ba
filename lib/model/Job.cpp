/*
 * Implements a job's lifetime, its ownership of steps, credential and cluster record, and the
 * table through which its fields are encoded, decoded, fetched and inserted. The job holds one
 * counted reference on its step list from construction to destruction, and one on each of the two
 * optional records while it is set. The list points back to the job, so that pointer is set on
 * construction, restored after decoding and cleared on destruction. The job deletes itself when
 * its own count reaches zero.
 */
#include "model/Job.h"

#include <stdlib.h>

#include "model/ClusterInfo.h"
#include "model/Credential.h"

Job* (*Job::_allocFcn)() = nullptr;

// The hook is read on each call, so a job made before it is set stays a plain Job.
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
    if (_clusterInfo) _clusterInfo->rel_ref("Job::~Job");
}

// Built afresh on each call, so the result changes when the host or the number is set later.
string Job::id() const { return submitHost + "." + string(number); }
string Job::name() const { return scheddHost + "." + string(number); }

// Falls back to the local owner both when there is no cluster record and when the record holds no
// submitting user.
string Job::ownerAtSubmitHost() const {
    if (_clusterInfo && !_clusterInfo->submittingUser.empty()) return _clusterInfo->submittingUser;
    return owner;
}

int Job::get_ref(const char* label) {
    int n = ++refCount_;
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        string named = id() + string::format("(%p)", (void*)this);
        dprintfx(D_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n", named.c_str(), n,
                 label ? label : "NULL");
    }
    return n;
}

int Job::rel_ref(const char* label) {
    // The name is taken only for the trace, before the job may be gone.
    string who = dprintf_flag_is_set(D_REFCOUNT) ? id() : string();
    // The address and the new count are kept in locals because neither member nor object may be
    // touched once the delete below has run.
    void* self = this;
    int n = --refCount_;
    // A release without a matching get_ref ends the program here instead of deleting the job
    // twice.
    if (n < 0) abort();
    if (n == 0) delete this;
    if (dprintf_flag_is_set(D_REFCOUNT)) {
        string named = who + string::format("(%p)", self);
        dprintfx(D_REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", named.c_str(), n,
                 label ? label : "NULL");
    }
    return n;
}

int Job::display_ref() { return refCount_; }

// A null step is ignored. The identifier is built last, when the step is already in the list and
// knows its job.
void Job::addStep(Step* s) {
    if (!s) return;
    _steps->addStep(s);
    s->job(this);
    s->createId();
}

// Null means either an empty list or a first entry that is not a Step.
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
    // The old credential is released last, when the job already points to the new one.
    if (old) old->rel_ref("void Job::credential(Credential&)");
}

void Job::clusterInfo(ClusterInfo* c) {
    // There is no early return for an unchanged record: taking the new reference before dropping
    // the old one keeps the count above zero when both are the same. Null just clears the record.
    if (c) c->get_ref("void Job::clusterInfo(ClusterInfo*)");
    ClusterInfo* old = _clusterInfo;
    _clusterInfo = c;
    if (old) old->rel_ref("void Job::clusterInfo(ClusterInfo*)");
}

namespace {
// The list of a field: the local and the remote path of each file in turn.
std::vector<ClusterFile> Job::* clusterFileList(BV_Specification id) {
    return (int)id == BV_JOB_CLUSTER_INPUT_FILES ? &Job::clusterInputFiles : &Job::clusterOutputFiles;
}

// Two files {/a, /b} and {/c, /d} become the array /a, /b, /c, /d. An empty list gives null, not
// an empty array.
Element* flattenClusterFiles(Job& j, BV_Specification id) {
    const std::vector<ClusterFile>& files = j.*clusterFileList(id);
    if (files.empty()) return nullptr;
    std::vector<string> paths;
    for (const ClusterFile& f : files) {
        paths.push_back(f.localPath);
        paths.push_back(f.remotePath);
    }
    return brev::wire::strings(paths);
}

int takeClusterFiles(Job& j, BV_Specification id, Element* e) {
    std::vector<string> paths;
    if (!e || !brev::wire::takeStrings(e, paths)) return 0;
    if (paths.size() % 2 != 0) {
        dprintfx(D_ALWAYS, "Job: a cluster file list of %d paths is not a list of path pairs.\n", (int)paths.size());
        return 0;
    }
    std::vector<ClusterFile> files;
    for (size_t i = 0; i < paths.size(); i += 2) {
        for (const string& p : {paths[i], paths[i + 1]})
            if (p.empty() || p.c_str()[0] != '/') {
                dprintfx(D_ALWAYS, "Job: the cluster file path \"%s\" is not a full path.\n", p.c_str());
                return 0;
            }
        files.push_back({paths[i], paths[i + 1]});
    }
    // The job's list is replaced only after every pair has passed, so a refused array leaves the
    // earlier list as it was.
    j.*clusterFileList(id) = std::move(files);
    return 1;
}
}  // namespace

const brev::FieldTable<Job>& Job::fields() {
    using F = brev::Field<Job>;
    // Built once, on the first call, and shared by all jobs: its entries hold no job state and get
    // the job as an argument.
    static const brev::FieldTable<Job> table{
        {BV_JOB_NUMBER, &Job::number},
        {BV_JOB_SUBMIT_HOST, &Job::submitHost},
        {BV_JOB_SCHEDD_HOST, &Job::scheddHost},
        {BV_JOB_OWNER, &Job::owner},
        {BV_JOB_UID, &Job::uid},
        {BV_JOB_GID, &Job::gid},
        {BV_JOB_GROUP, &Job::group},
        {BV_JOB_KIND, &Job::kind},
        {BV_JOB_SUBMIT_TIME, &Job::submitTime},
        {BV_JOB_API_PORT, &Job::apiPort},
        {BV_JOB_NAME, &Job::jobName},
        {BV_JOB_EXECUTABLE_COUNT, &Job::executableCount},
        // The steps are read into the job's own list, which then belongs to the job again.
        F::custom(BV_JOB_STEPS,
                  {.get = [](Job& j, BV_Specification) -> Element* { return j._steps; },
                   .read = [](Job& j, BV_Specification, BvStream& s) {
                       // Decoding works through a local pointer, so the job's own pointer to its
                       // list stays the one it holds a reference on.
                       Element* target = j._steps;
                       if (!Element::route_decode(s, target)) return 0;
                       j._steps->job(&j);
                       return 1;
                   }}),
        // The cluster record, only when the job has one.
        F::custom(BV_JOB_CLUSTER_INFO,
                  {.get = [](Job& j, BV_Specification) -> Element* { return j._clusterInfo; },
                   .set = [](Job& j, BV_Specification, Element* e) {
                       auto* c = dynamic_cast<ClusterInfo*>(e);
                       // An element of another type is disposed of and refused; a null is refused
                       // too, and the job keeps the record it had.
                       if (!c) {
                           if (e) disposeElement(e);
                           return 0;
                       }
                       j.clusterInfo(c);
                       return 1;
                   }}),
        F::custom(BV_JOB_CLUSTER_INPUT_FILES, {.get = flattenClusterFiles, .set = takeClusterFiles}, 2),
    };
    return table;
}
