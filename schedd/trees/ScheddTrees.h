#pragma once
// The daemon's job and step trees: the job and step records keyed by identifier, one
// reference of the tree's on each, read and changed under the daemon's tree lock
// ("globalScheddTreeLock"). Owned by the daemon; a record that enters gets the daemon's
// services, and what a removal means beyond the trees (the state counts, the registered
// schedulers) is the daemon's, handed in.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/String.h"

class Job;
class Semaphore;
class SqJob;
class SqStep;
class ScheddJob;
class ScheddStep;
struct ScheddServices;

class ScheddTrees {
public:
    struct Hooks {
        // A step record leaves the step tree (before the tree's reference goes); the tree
        // lock is held.
        std::function<void(ScheddStep*)> stepLeft;
        // A job left the job tree (its record's reference is gone); the tree lock is held.
        std::function<void(Job*, const string& jobId)> jobLeft;
    };
    ScheddTrees(Semaphore& lock, ScheddServices* services, Hooks hooks);
    ScheddTrees(const ScheddTrees&) = delete;
    ScheddTrees& operator=(const ScheddTrees&) = delete;

    Semaphore& lock() { return _lock; }

    // Under the lock, each with a reference of the caller's; null when unknown.
    ScheddStep* findStep(const string& id, const char* label);
    // The record of a step, made (and given the services) when it is not there yet.
    ScheddStep* getStep(SqStep* s, const char* label);
    ScheddJob* findJob(const string& id);
    // Drops the caller's job record reference, then takes the job and its steps out.
    void deleteJob(Job* j);
    int stepCount();
    int jobCount();
    // Every step record, each with a reference the caller drops.
    std::vector<ScheddStep*> allSteps(const char* label);
    // Every job record for which `pick` holds, in key order, each with a reference the
    // caller drops (the lock taken exclusive).
    std::vector<ScheddJob*> selectJobs(const std::function<bool(ScheddJob*)>& pick, const char* label);

    // With the lock held by the caller.
    ScheddStep* doFindStep(const string& id, const char* label);
    ScheddStep* doGetStep(SqStep* s, const char* label);
    ScheddJob* doFindJob(const string& id);
    ScheddJob* doGetJob(SqJob* j);
    void doDeleteJob(Job* j);
    // The trees themselves, for a caller that holds the lock.
    const std::map<std::string, ScheddStep*>& steps() const { return _stepTree; }
    const std::map<std::string, ScheddJob*>& jobs() const { return _jobTree; }
    // Empties both trees (the records are left to their other holders); the caller holds the
    // lock exclusive.
    void clear();

private:
    Semaphore& _lock;
    ScheddServices* _services;
    Hooks _hooks;
    std::map<std::string, ScheddStep*> _stepTree;
    std::map<std::string, ScheddJob*> _jobTree;
};
