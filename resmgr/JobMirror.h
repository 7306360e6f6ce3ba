#pragma once
// The resource manager's copy of every job and step of the cluster, kept from the job events
// of the scheduler daemons (transaction 203): `jobpath` holds the jobs by job id and
// `steppath` the steps by step id, both in byte order of the ids and both holding one
// reference on every object. The queries read them.
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "core/String.h"
#include "net/TransAction.h"
#include "thread/Semaphore.h"

class Job;
class Step;

// A keyed index of reference-counted objects behind its own lock.
template <class T>
class BTreeManager {
public:
    explicit BTreeManager(const char* name) : lock(1, 0, name) {}
    ~BTreeManager() {
        for (auto& kv : items_) kv.second->rel_ref(nullptr);
    }
    // Unlocked forms: the caller holds `lock` for writing.
    T* do_find(const string& key) {
        auto it = items_.find(key.str());
        if (it == items_.end()) return nullptr;
        it->second->get_ref(nullptr);
        return it->second;
    }
    int do_enqueue(T* obj, const string& key) {
        if (items_.count(key.str())) return 0;
        obj->get_ref(nullptr);
        items_[key.str()] = obj;
        return 1;
    }
    int do_dequeue(const string& key) {
        auto it = items_.find(key.str());
        if (it == items_.end()) return 0;
        T* obj = it->second;
        items_.erase(it);
        obj->rel_ref(nullptr);
        return 1;
    }
    T* find(const string& key) {
        WriteLock g(lock, "BTreeManager::find");
        return do_find(key);
    }
    int enqueue(T* obj, const string& key) {
        WriteLock g(lock, "BTreeManager::enqueue");
        return do_enqueue(obj, key);
    }
    int dequeue(const string& key) {
        WriteLock g(lock, "BTreeManager::dequeue");
        return do_dequeue(key);
    }
    // Every object in key order, each with a reference for the caller.
    std::vector<T*> all() {
        ReadLock g(lock, "BTreeManager::all");
        std::vector<T*> out;
        for (auto& kv : items_) {
            kv.second->get_ref(nullptr);
            out.push_back(kv.second);
        }
        return out;
    }
    int count() {
        ReadLock g(lock, "BTreeManager::count");
        return (int)items_.size();
    }

    Semaphore lock;

private:
    std::map<std::string, T*> items_;
};

// The state change of one step as a job event carries it.
struct StepStateChange {
    string stepId;
    int state = 0;
    int completion1 = 0;
    int exitStatus = 0;
};

class JobMirror {
public:
    JobMirror() : jobpath("jobpath"), steppath("steppath.lock") {}

    int addJob(Job* job);
    int deleteJob(const string& id);
    int updateJob(Job* job);
    int updateStep(Step* step);
    int changeStepState(const StepStateChange& change);
    int changeJobMgr(const string& id, const string& manager);

    // Events are applied one at a time, in the order their transactions finished reading
    // them: a ticket is taken when an event has been read, and applying waits for its turn.
    unsigned long takeTicket();
    void waitTurn(unsigned long ticket);
    void doneTurn();

    BTreeManager<Job> jobpath;
    BTreeManager<Step> steppath;

    static JobMirror& the();

private:
    std::mutex orderLock_;
    std::condition_variable orderCv_;
    unsigned long nextTicket_ = 0;
    unsigned long serving_ = 0;
};

// 203 RmApiEvent: one job event of a scheduler daemon.
class RmdEventInboundTransaction : public InboundTransAction {
public:
    RmdEventInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    void do_command() override;
};

// The part of an id before its first '@'.
string cutAtSign(const string& id);
