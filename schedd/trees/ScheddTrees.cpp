// The job and step trees: look-ups, records made on entry, removal and iteration.
#include "schedd/trees/ScheddTrees.h"

#include <utility>

#include "core/Log.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/records/ScheddServices.h"
#include "thread/Semaphore.h"

ScheddTrees::ScheddTrees(Semaphore& lock, ScheddServices* services, Hooks hooks)
    : _lock(lock), _services(services), _hooks(std::move(hooks)) {}

// ---------------------------------------------------------------- under the lock

ScheddStep* ScheddTrees::findStep(const string& id, const char* label) {
    // A shared lock is enough for the tree, since a look-up never changes the map; getStep needs
    // the exclusive one because it may insert.
    ReadLock g(_lock, label);
    return doFindStep(id, label);
}

ScheddStep* ScheddTrees::getStep(SqStep* s, const char* label) {
    WriteLock g(_lock, label);
    return doGetStep(s, label);
}

ScheddJob* ScheddTrees::findJob(const string& id) {
    WriteLock g(_lock, "SqDaemon::findJob");
    return doFindJob(id);
}

void ScheddTrees::deleteJob(Job* j) {
    if (!j) return;
    ScheddJob* sj = findJob(j->id());
    if (sj) {
        // The identifier is copied first because rel_ref may delete the record, and the log line
        // still needs it.
        string id = sj->jobId;
        int n = sj->rel_ref(nullptr);
        dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                                : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                 "void SqDaemon::deleteJob(Job*)", id.c_str(), n);
    }
    // findJob has released the lock by now, so the job may have left the tree in between;
    // doDeleteJob looks it up again and returns quietly if it is gone.
    WriteLock g(_lock, "SqDaemon::deleteJob");
    doDeleteJob(j);
}

// ---------------------------------------------------------------- with the lock held

ScheddStep* ScheddTrees::doFindStep(const string& id, const char*) {
    auto it = _stepTree.find(id.str());
    if (it == _stepTree.end()) return nullptr;
    // Taken while the lock is held, so the record cannot lose the tree's reference between being
    // found and being held. A miss takes none.
    it->second->get_stepRef("virtual ScheddStep* SqDaemon::doFindStep(const string&, const char*)");
    return it->second;
}

// A record already in the tree comes back with its count unchanged; only a new one takes a
// reference, the one doDeleteJob releases later. The job pointer is set at creation alone, so the
// job has to be entered with doGetJob before its steps: a later call does not fill it in.
ScheddStep* ScheddTrees::doGetStep(SqStep* s, const char*) {
    std::string key = s->id().str();
    auto it = _stepTree.find(key);
    if (it != _stepTree.end()) return it->second;
    ScheddStep* rec = new ScheddStep(s);
    rec->services = _services;
    _stepTree.emplace(key, rec);
    // The record of the step's job holds the job record while it lives. A step whose job is
    // not in the job tree gets none, and every user of the job pointer checks for it.
    if (s->job()) rec->job = doFindJob(s->job()->id());
    rec->get_stepRef("virtual ScheddStep* SqDaemon::doGetStep(SqStep*, const char*)");
    return rec;
}

ScheddJob* ScheddTrees::doFindJob(const string& id) {
    auto it = _jobTree.find(id.str());
    if (it == _jobTree.end()) return nullptr;
    int n = it->second->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* SqDaemon::doFindJob(string&)", id.c_str(), n);
    return it->second;
}

ScheddJob* ScheddTrees::doGetJob(SqJob* j) {
    std::string key = j->id().str();
    auto it = _jobTree.find(key);
    if (it != _jobTree.end()) return it->second;
    ScheddJob* rec = new ScheddJob(j, _services);
    _jobTree.emplace(key, rec);
    // This is the tree's reference, released in doDeleteJob; a record found above is returned
    // without another.
    int n = rec->get_ref(nullptr);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* SqDaemon::doGetJob(SqJob*)", rec->jobId.c_str(), n);
    return rec;
}

// Steps go first, so each stepLeft call runs while the job's record is still in the job tree.
// Steps without a record are passed over, and an unknown job changes nothing.
void ScheddTrees::doDeleteJob(Job* j) {
    std::string key = j->id().str();
    auto jt = _jobTree.find(key);
    if (jt == _jobTree.end()) return;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
        auto st = _stepTree.find(js->id().str());
        if (st == _stepTree.end()) continue;
        ScheddStep* rec = st->second;
        _stepTree.erase(st);
        // The record has left the map but its reference is still held, so the hook can read it
        // while steps() no longer lists it.
        if (_hooks.stepLeft) _hooks.stepLeft(rec);
        rec->rel_stepRef("virtual void SqDaemon::doDeleteJob(Job*)");
    }
    // The pointer is saved before the erase, which invalidates the iterator.
    ScheddJob* sj = jt->second;
    _jobTree.erase(jt);
    string id = sj->jobId;
    int n = sj->rel_ref(nullptr);
    dprintfx(n ? D_LOCKING : D_ALWAYS, n ? "%s: Job %s, jobRef count decremented to %d.\n"
                            : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             "virtual void SqDaemon::doDeleteJob(Job*)", id.c_str(), n);
    // The hook gets the job and the copied identifier, not the record, which the release above may
    // have deleted.
    if (_hooks.jobLeft) _hooks.jobLeft(j, id);
}

int ScheddTrees::stepCount() {
    ReadLock g(_lock, "SqDaemon::stepTreeSize");
    return (int)_stepTree.size();
}

int ScheddTrees::jobCount() {
    ReadLock g(_lock, "SqDaemon::jobTreeSize");
    return (int)_jobTree.size();
}

std::vector<ScheddStep*> ScheddTrees::allSteps(const char* label) {
    std::vector<ScheddStep*> v;
    ReadLock g(_lock, label);
    for (auto& kv : _stepTree) {
        // Each reference is taken before the lock goes, so the records stay valid for the caller
        // even if their job is deleted meanwhile.
        kv.second->get_stepRef(label);
        v.push_back(kv.second);
    }
    return v;
}

// The predicate runs under the exclusive lock and should be short. Key order is string order:
// "localhost.10" comes before "localhost.9".
std::vector<ScheddJob*> ScheddTrees::selectJobs(const std::function<bool(ScheddJob*)>& pick, const char* label) {
    std::vector<ScheddJob*> v;
    WriteLock g(_lock, label);
    for (auto& kv : _jobTree)
        if (pick(kv.second)) {
            kv.second->get_ref(label);
            v.push_back(kv.second);
        }
    return v;
}

// Only the map entries go: no reference is released and neither hook is called, unlike in
// doDeleteJob.
void ScheddTrees::clear() {
    _stepTree.clear();
    _jobTree.clear();
}
