/*
 * Keeps the list of job steps this machine runs and the pool of idle starters waiting to be given
 * one. A step enters through addEntry, which counts it against the machine and its class, is
 * started by start_job_request and jobStarts, and leaves through removeEntry, which undoes the
 * counts. When a starter ends, its waiter thread calls reaper, which cleans up after the pid and
 * passes the end on to the step. A monitor thread resizes the pool on events from postPrestarters
 * and after five seconds without one. Steps are reference counted: getEntry and snapshot hand out
 * references that the caller must release.
 */
#include "startd/steps/StarterTable.h"

#include "config/CkptOrders.h"

#include "startd/machine/StartdLinuxCpuAffinity.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "model/Machine.h"
#include "startd/steps/ExecuteDir.h"
#include "startd/StartdLog.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/machine/StartdMachine.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepStatusFile.h"
#include "startd/network/SwitchTableFunctors.h"
#include "startd/steps/StarterProcess.h"
#include <csignal>
#include <unistd.h>

using namespace startd;


// The pool's spawning and signalling go through these two hooks. The StarterProcess is a
// temporary: its waiter works on a copy of the reaper, which holds this table's address, so the
// table has to outlive the starters' waiters.
StarterTable::StarterTable(const startd::StartdServices& services) : services_(services) {
    prestarterOps.spawn = [this] {
        StarterProcess sp(services_.params.starterPath, services_.params.commDir, services_.params.starterArgs,
                          [this](int pid, int status) { reaper(pid, status); });
        // No step is known yet, so the id is empty, and MP_CHECKPOINT=yes goes into the
        // environment whichever step the starter is given later.
        return sp.spawn(StarterForm::Prestarted, "", true);
    };
    // The guard matters because kill() with 0 signals the daemon's own process group, and with -1
    // every process it may signal.
    prestarterOps.signal = [](int pid, int sig) {
        if (pid > 0) kill(pid, sig);
    };
}

StarterTable::~StarterTable() {
    {
        std::lock_guard<std::mutex> g(lock_);
        dprintfx(D_FULLDEBUG, "startd: starter table clean up begins, %d entries.\n", (int)steps_.size());
    }
    postPrestarters(POST_KILL);
    // Joins the monitor thread before the lists are emptied, so that it no longer runs when the
    // members it uses are destroyed.
    stopPrestarters();
    std::lock_guard<std::mutex> g(lock_);
    for (StartdStep* s : steps_) release(s, "StarterTable::~StarterTable");
    steps_.clear();
    std::lock_guard<std::mutex> h(hicTableLock_);
    for (StartdStep* s : hic_) release(s, "StarterTable::~StarterTable");
    hic_.clear();
    dprintfx(D_FULLDEBUG, "startd: starter table clean up finished\n");
}

// Gives back one reference of take(). The count is kept on the job when the step has one, else on
// the step itself, so both functions must choose the same way. Unless the caller holds another
// reference, it must treat the step as gone afterwards.
void StarterTable::release(StartdStep* s, const char* label) {
    if (!s) return;
    if (s->job()) s->job()->rel_ref(label);
    else s->rel_ref(label);
}

static void take(StartdStep* s, const char* label) {
    if (s->job()) s->job()->get_ref(label);
    else s->get_ref(label);
}

int StarterTable::count() {
    std::lock_guard<std::mutex> g(lock_);
    return (int)steps_.size();
}

// The caller holds lock_. The key -1 stands for no key and matches nothing, so several steps
// without a key can be listed together.
bool StarterTable::duplicateJobKey(int key) {
    if (key == -1) return false;
    for (StartdStep* s : steps_)
        if (s->jobKey == key) return true;
    return false;
}

// A step that names no status for this machine counts as not preempted.
static bool isPreempted(StartdStep* step) {
    Status* st = step->machineStatus();
    return st && st->state() == Status::STATE_PREEMPTED;
}

static std::string className(StartdStep* step) {
    return step->stepVars() ? std::string(step->stepVars()->className.c_str()) : std::string();
}

// Staging in or out both count: such a step is charged to the separate dstg counters and leaves
// the ordinary starters alone.
static bool isDataStaging(StartdStep* step) {
    return step->stepVars() && (step->stepVars()->flags & (StepVars::SV_DSTG_IN | StepVars::SV_DSTG_OUT));
}

// A step uses one starter on this machine.
static int initiatorCount(StartdStep*) { return 1; }

// Moves the in-use counters up (sign +1) or down (sign -1); the caller holds the machine's lock.
// The counters stop at 0: a step given back when 0 are in use gives max(0, -1) = 0. The text in
// form is used as a format and must take fn, the maximum and the count in use, in that order.
void StarterTable::countStarters(StartdStep* step, int sign, bool inClass, const char* fn, const char* form) {
    BvRunpolicy& policy = services_.machine.runpolicy();
    const int n = sign * initiatorCount(step);
    if (isDataStaging(step)) {
        policy.dstgStartersInUse = std::max(0, policy.dstgStartersInUse + n);
        dprintfx(D_JOB, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", fn,
                 policy.dstg_max_starters, policy.dstgStartersInUse);
    } else {
        policy.startersInUse = std::max(0, policy.startersInUse + n);
        dprintfx(D_JOB, form, fn, policy.max_starters, policy.startersInUse);
    }
    // addEntry and removeEntry pass false, because they tell the class about the step through
    // addStep and removeStep.
    if (!inClass) return;
    const std::string cls = className(step);
    if (BvRunclass* c = cls.empty() ? nullptr : policy.get_runclass(cls))
        c->startersInUse = std::max(0, c->startersInUse + n);
}

// The step stays listed while its starters are given back to the machine and its class.
// removeEntry later recognises it by its preempted status and does not count it down a second
// time.
void StarterTable::preemptEntry(StartdStep* step) {
    std::lock_guard<std::mutex> g(services_.machine.lock);
    countStarters(step, -1, true, __PRETTY_FUNCTION__, "%s: The max_starters  are (%d) and the starters in use are (%d).\n");
    services_.machine.setChangebit(M_RUN_CLASSES);
}

// The counterpart of preemptEntry: the resumed step takes its starters again, in the machine's
// count and in its class's.
void StarterTable::unpreemptEntry(StartdStep* step) {
    std::lock_guard<std::mutex> g(services_.machine.lock);
    countStarters(step, +1, true, __PRETTY_FUNCTION__, "%s: The max_starters are (%d) and the starters in use are (%d).\n");
    services_.machine.setChangebit(M_RUN_CLASSES);
}

// Lists and counts a step; 1 when it may go on. The result -2 means the step has been rejected
// here, and covers two cases: a duplicate job key, where the step was not listed, and no free
// processor, where it is listed and counted and removeEntry must still take it out.
int StarterTable::addEntry(StartdStep* step) {
    {
        std::unique_lock<std::mutex> g(lock_);
        if (duplicateJobKey(step->jobKey)) {
            // The mutex is not recursive, so it is let go before the refusal, which could
            // otherwise not reach any table method that locks it.
            g.unlock();
            step->rejectJob(14, "");
            return -2;
        }
        // The listing owns this reference; removeEntry or the destructor gives it back.
        take(step, "StarterTable::addEntry");
        steps_.push_back(step);
    }
    {
        std::lock_guard<std::mutex> g(services_.machine.lock);
        BvRunpolicy& policy = services_.machine.runpolicy();
        // A step that comes back preempted after a restart is listed but takes no starter until
        // unpreemptEntry counts it.
        const bool preempted = isPreempted(step);
        if (!preempted)
            countStarters(step, +1, false, __PRETTY_FUNCTION__, "%s: The max_starters  are (%d) and the starters in use are (%d).\n");
        services_.machine.setChangebit(M_RUN_CLASSES);
        const std::string cls = className(step);
        if (!cls.empty()) {
            BvRunclass* c = policy.get_runclass(cls);
            // A class that is no longer in the run policy is added for the step's sake. The
            // KEPT_FOR_STEPS flag lets removeEntry drop it again when none of its starters is in
            // use.
            if (!c) c = policy.append_runclass_list(std::make_unique<BvRunclass>(&policy, cls, 0, BvRunclass::KEPT_FOR_STEPS));
            if (!preempted) c->addStep(step->stepId(), initiatorCount(step));
        }
    }
    // No processor of its own: the step is refused and stays until its end removes it.
    if (step->reserveCpu() == -1) {
        step->rejectJob(25, "");
        return -2;
    }
    return 1;
}

// Takes a step out for good. The steps up to finish() run even for a step that is not listed; the
// counters, the class and the listing's reference are touched for a listed one alone.
void StarterTable::removeEntry(StartdStep* step) {
    if (services_.affinity && services_.affinity->on() && step->starterPid > 0)
        services_.affinity->clearAffinity(step->stepId().c_str(), step->starterPid);
    // A step that leaves without ever binding a starter gives its reservation back.
    step->releaseCpu(0);
    // The step's files reach the terminated directory before the step leaves the table: a
    // verify from the scheduler daemon in between would find the step nowhere on this machine
    // and have it run again.
    step->finish();
    bool listed = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Search and erase happen under one lock, so of two threads removing the same step one
        // sees it listed, and its starters are given back once.
        auto it = std::find(steps_.begin(), steps_.end(), step);
        if (it != steps_.end()) {
            steps_.erase(it);
            listed = true;
        }
    }
    if (!listed) return;
    step->leftTable = true;
    // Its tables leave the adapters and their windows are free again.
    step->releaseSwitchTables();
    {
        std::lock_guard<std::mutex> g(services_.machine.lock);
        BvRunpolicy& policy = services_.machine.runpolicy();
        // A preempted step gave its starters back when it was preempted (or was never
        // counted, when it came back preempted after a restart).
        const bool preempted = isPreempted(step);
        if (!preempted)
            countStarters(step, -1, false, __PRETTY_FUNCTION__, "%s: The max_starters  are (%d) and the starters in use are (%d).\n");
        services_.machine.setChangebit(M_RUN_CLASSES);
        const std::string cls = className(step);
        if (BvRunclass* c = cls.empty() ? nullptr : policy.get_runclass(cls)) {
            // A preempted step leaves its class with 0 starters, since preemptEntry has already
            // taken them off.
            c->removeStep(step->stepId(), preempted ? 0 : initiatorCount(step));
            if (c->flags & (BvRunclass::DRAINED | BvRunclass::DRAINING_PARTIAL | BvRunclass::KEPT_FOR_STEPS))
                services_.machine.set_startd_configtime((int)time(nullptr));
            // Judged on the count after removeStep. A class kept for its steps goes when that
            // count is 0, and c must not be used after that. A partly draining class is normal
            // again once it fits its maximum: with maxStarters 4, going from 5 in use to 4 clears
            // the flag.
            if ((c->flags & BvRunclass::KEPT_FOR_STEPS) && c->startersInUse == 0)
                policy.remove_runclass(c);
            else if ((c->flags & BvRunclass::DRAINING_PARTIAL) && c->startersInUse <= c->maxStarters)
                c->flags &= ~BvRunclass::DRAINING_PARTIAL;
        }
    }
    // Gives back the reference addEntry took. It comes after the last use of the step, because it
    // may be the last one.
    release(step, "StarterTable::removeEntry");
    services_.forceUpdate();
    // The freed starter slots take prestarted starters again.
    postPrestarters(POST_UPDATE);
}

// The step comes with a reference taken under lock_, so it cannot vanish between the lookup and
// its use. The caller must release it; null when the id is not listed.
StartdStep* StarterTable::getEntry(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    for (StartdStep* s : steps_)
        if (s->stepId() == id) {
            take(s, "StarterTable::getEntry");
            return s;
        }
    return nullptr;
}

// As above, by starter pid. A step that has no starter yet holds 0 there, so the pid passed in
// must be a real one: 0 would find the first step still waiting for its starter.
StartdStep* StarterTable::getEntry(int pid) {
    std::lock_guard<std::mutex> g(lock_);
    for (StartdStep* s : steps_)
        if (s->starterPid == pid) {
            take(s, "StarterTable::getEntry");
            return s;
        }
    return nullptr;
}

// A copy of the list with a reference on each step, for walking the table without lock_. The
// caller must release every entry, also those it skips. The copy is made before the guard is let
// go.
std::vector<StartdStep*> StarterTable::snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    for (StartdStep* s : steps_) take(s, "StarterTable::snapshot");
    return steps_;
}

// Returns 1 when jobs may start. With several flags set, the first in the order suspended,
// flushed, drained is the one logged.
int StarterTable::startdStateOk() {
    int gs = services_.globalStatus();
    if (gs & GS_SUSPEND) dprintfx(D_ALWAYS, "JOB_START: Machine is Suspended. Job refused.\n");
    else if (gs & GS_FLUSH) dprintfx(D_ALWAYS, "JOB_START: Machine is Flushed. Job refused.\n");
    else if (gs & GS_DRAIN) dprintfx(D_ALWAYS, "JOB_START: Machine is Drained. Job refused.\n");
    else return 1;
    return 0;
}

// Calls f on each step until it returns 0, without lock_ held, so f may use the table. The loop
// still runs to its end to release the remaining steps. The returned step carries no reference for
// the caller.
StartdStep* StarterTable::traverse(StepFunctor& f) {
    std::vector<StartdStep*> steps = snapshot();
    StartdStep* stopped = nullptr;
    for (StartdStep* s : steps) {
        if (!stopped && f(s) == 0) stopped = s;
        release(s, "StarterTable::traverse");
    }
    return stopped;
}

void StarterTable::display_table() {
    dprintfx(D_ALWAYS, "Starter Table: \n");
    for (StartdStep* s : snapshot()) {
        std::string host = s->job() ? std::string(s->job()->scheddHost.c_str()) : std::string();
        std::string user = s->job() ? std::string(s->job()->owner.c_str()) : std::string();
        std::string id = s->stepId();
        dprintfx(D_ALWAYS,
                 "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, StateTimer = %d\n",
                 s->starterPid, host.empty() ? "None" : host.c_str(), user.c_str(), s->localState, s->stepFlags,
                 id.empty() ? "None" : id.c_str(), s->stateTime);
        release(s, "StarterTable::display_table");
    }
}

// Starts a listed step or rejects it; the result is 0 or the reason passed to rejectJob. The
// reasons given here are 2 for the machine's state and 4 for a drained class, the others come from
// jobStarts.
int StarterTable::start_job_request(StartdStep* step) {
    int code;
    if (!startdStateOk()) {
        code = 2;
    } else {
        code = 0;
        {
            // Held for the class lookup alone: jobStarts locks the same mutex again further down,
            // and would block for ever if it were still held here.
            std::lock_guard<std::mutex> m(services_.machine.lock);
            const BvRunclass* c = services_.machine.runpolicy().get_runclass(className(step));
            if (c && (c->flags & BvRunclass::DRAINED)) code = 4;
        }
        // The owner's groups go only to a starter started for the step: while a prestarted one
        // waits, the step takes it and that starter reads them itself, so they are not read
        // here in vain (with the group database's modules, the costliest lookup of a start).
        // Should another step take the waiting starter first, the new starter reads them
        // itself as well.
        if (code == 0) code = jobStarts(step, idleStarters() > 0 ? std::string() : step->ownerGroupsNow());
        services_.forceUpdate();
    }
    if (code != 0) step->rejectJob(code, "");
    return code;
}

// Returns 0 or the reason for the refusal. The shutdown lock is held until the starter exists, so
// a shutdown begins either before the start, which is then refused with 3, or after it.
int StarterTable::jobStarts(StartdStep* step, const std::string& ownerGroups) {
    std::lock_guard<std::mutex> g(services_.shutdownLock);
    if (services_.shuttingDown) return 3;
    if (step->isTerminated()) {
        dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n", step->stepId().c_str());
        return 3;
    }
    if (step->stepType == Step::STEP_PVM) {
        dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Brevane does not support PVM.\n",
                 step->stepId().c_str(), "4.1.0.7");
        return 16;
    }
    // A checkpointable step needs the checkpoint programs installed on this machine.
    if (step->stepVars() && step->stepVars()->checkpoint != StepVars::CKPT_NOT_CHECKPOINTABLE &&
        Velmora::checkSnapwell() != 0) {
        dprintfx(D_ALWAYS, "%s: The job step will be rejected because the fileset swr.rte must be installed in order "
                       "to run a checkpointable job step.\n", "Startd");
        return 30;
    }
    if (step->stepType == Step::STEP_NQS) {
        dprintfx(D_ALWAYS, "The job step %s is an NQS job. Version %s of Brevane for Linux does not support NQS.\n",
                 step->stepId().c_str(), "4.1.0.7");
        return 17;
    }
    {
        std::lock_guard<std::mutex> m(services_.machine.lock);
        services_.machine.memoryRealVirtual();
    }
    if (!services_.jobMatch(step)) return 5;
    step->prepareSmt();
    // A pid above 0 is the one success. prepareSmt has already run by now, so a failed start has
    // to put the machine's SMT state back.
    if (step->start_job(ownerGroups) <= 0) {
        step->restoreSmt("int StarterTable::jobStarts(StartdStep*)");
        return 3;
    }
    return 0;
}

// The caller holds the step's statusLock. The result is 1 whatever status arrived.
int StarterTable::receive_status(StartdStep* step) {
    step->receive_status();
    return 1;
}

// Removes a socket file; anything else under that name (a link, a plain file) is left alone.
static bool removeSocketFile(const std::string& path) {
    // lstat looks at the name itself, so a link pointing to a socket does not pass the test.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    return unlink(path.c_str()) == 0;
}

static std::string posSocketPath(const std::string& commDir, int pid) {
    return commDir + "/." + std::to_string(pid) + "_pos_sun";
}

// Named after the step rather than a pid, so a starter and its successor for the same step share
// this path; removeStarterSockets has to allow for that.
static std::string childSocketPath(const std::string& commDir, const std::string& stepId) {
    return commDir + "/." + stepId + "_child_sun";
}

// Remembers which step a starter works for, so that its end can be matched with the step's child
// socket. A later call for the same pid replaces the step.
void StarterTable::noteStarterStep(int pid, const std::string& stepId) {
    if (pid <= 0) return;
    std::lock_guard<std::mutex> g(socketLock_);
    starterSteps_[pid] = stepId;
}

void StarterTable::removeStarterSockets(int pid) {
    const std::string comm = services_.params.commDir;
    std::lock_guard<std::mutex> g(socketLock_);
    std::string stepId;
    auto it = starterSteps_.find(pid);
    if (it != starterSteps_.end()) {
        stepId = it->second;
        starterSteps_.erase(it);
    }
    // Another starter noted for the same step still needs the child socket. If 100 and 200 both
    // run step x and 100 ends, its entry is gone, the one for 200 still says x, and only the two
    // sockets named after 100 are removed.
    for (const auto& e : starterSteps_)
        if (e.second == stepId) stepId.clear();
    std::vector<std::string> paths = {starterUnixPath(comm, pid), posSocketPath(comm, pid)};
    if (!stepId.empty() && validStepId(stepId)) paths.push_back(childSocketPath(comm, stepId));
    for (const std::string& p : paths)
        if (removeSocketFile(p)) dprintfx(D_JOB, "Removed socket %s of the ended starter %d.\n", p.c_str(), pid);
}

// ".<digits><suffix>" -> the number, or -1.
static int pidOfName(const std::string& name, const std::string& suffix) {
    // For ".123_pos_sun" and the suffix "_pos_sun" the sizes are 12 and 8, so the digits are the
    // 12 - 8 - 1 = 3 characters after the dot, giving 123.
    if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    std::string digits = name.substr(1, name.size() - suffix.size() - 1);
    // Nine digits at most keep the number within an int, so atoi cannot overflow.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(digits.c_str());
}

// Removes the sockets whose starters are gone and returns how many went; 0 also when the directory
// cannot be opened. The names are collected first and unlinked after closedir, so the directory
// does not change while it is being read.
int StarterTable::removeStaleSockets(const std::string& commDir, const std::string& executeDir) {
    DIR* d = opendir(commDir.c_str());
    if (!d) return 0;
    std::vector<std::string> stale;
    static const std::string kChild = "_child_sun";
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        int pid = pidOfName(name, "_startd_sun");
        if (pid < 0) pid = pidOfName(name, "_pos_sun");
        // A name with pid 0 is not tested with kill(), which would then ask about the daemon's own
        // process group; it also fails the child test below and stays.
        if (pid > 0) {
            // A starter that outlived the previous daemon keeps its sockets.
            if (kill(pid, 0) == 0 || errno == EPERM) continue;
            stale.push_back(name);
            continue;
        }
        if (name.size() > kChild.size() + 1 && name[0] == '.' &&
            name.compare(name.size() - kChild.size(), kChild.size(), kChild) == 0) {
            std::string id = name.substr(1, name.size() - kChild.size() - 1);
            struct stat st;
            // A step with a status file may still have its starter.
            if (validStepId(id) && lstat(statusFileName(executeDir, id).c_str(), &st) == 0) continue;
            // Reached as well by a name whose middle part is not a valid step id, since no step
            // can be behind it.
            stale.push_back(name);
        }
    }
    closedir(d);
    int removed = 0;
    for (const std::string& name : stale) {
        std::string path = commDir + "/" + name;
        // The type is checked here, so a plain file that merely has such a name is left in place
        // and not counted.
        if (removeSocketFile(path)) {
            ++removed;
            dprintfx(D_JOB, "Removed the stale starter socket %s.\n", path.c_str());
        }
    }
    return removed;
}

// Runs in the ended starter's waiter, before the pid is finally reaped, so the number cannot
// belong to a new process while this works with it. The pid may be a step's starter, a prestarted
// one, or one whose step has already left the table.
void StarterTable::reaper(int pid, int status) {
    // Before the step hears of the end: a recovery starter it starts makes sockets of its own.
    removeStarterSockets(pid);
    if (services_.affinity && services_.affinity->on()) services_.affinity->clearAffinity("UNSPEC", pid);
    StartdStep* step = getEntry(pid);
    // The children the starter had at the table's last walk (each polling interval makes one),
    // even those given a new parent since: a walk made now would find none, since the starter's
    // children were handed to another parent when it ended, and it would read every process's
    // /proc entry once more for each ended starter.
    std::vector<ProcEntry> kids;
    {
        std::lock_guard<std::mutex> g(processTable.lock);
        kids = processTable.get_child_pids(pid, 256);
    }
    dprintfx(D_JOB, "Found %d child processes of the starter %d\n", (int)kids.size(), pid);
    ProcessTable::killIfSame(kids);
    if (!step && removeStarterProcess(pid)) {
        dprintfx(D_JOB, "Prestarted Starter pid %d is deleted from starter table\n", pid);
    } else if (!step) {
        dprintfx(D_JOB, "Starter pid %d not found in starter table\n", pid);
        dprintfx(D_JOB, "It was probably removed when starter reported terminating status to startd\n");
    } else {
        // Set before the step handles the end, so that whatever this sets off already sees that
        // the pid must get no more signals.
        step->endedStarterPid = pid;
        step->reaper(status);
        release(step, "void StarterTable::reaper(int, int)");
        postPrestarters(POST_UPDATE);
    }
    services_.cleanStarterLog(pid);
    if (!services_.shuttingDown) services_.forceUpdate();
}

void StarterTable::verifySteps() {
    for (StartdStep* s : snapshot()) {
        if (s->starterPid > 0) {
            // The guard ends before the release below: the mutex is a member of the step, which
            // may go with its last reference.
            std::lock_guard<std::mutex> g(s->statusLock);
            Status* st = s->machineStatus();
            if (st && st->state() == Status::STATE_READY) s->processStatusAlways();
        }
        release(s, "StarterTable::verifySteps");
    }
}

void StarterTable::insertReconStep(StartdStep* step) {
    // A refused step has already been rejected by addEntry, so it is neither counted for the
    // shutdown nor reported again here.
    if (addEntry(step) != 1) return;
    // Counted for the shutdown wait until its final report is done with.
    incrShutdownActiveCount();
    // A collection of the step's tree that was under way asks the children again; the step's
    // own status joins it.
    {
        std::lock_guard<std::mutex> g(step->childrenStatusLock);
        if (step->reCollectHierStatus()) step->verifyPending = 1;
    }
    step->failedRecovery();
}

// Applies PreemptSWT to the switch tables of the named steps. An id that is not listed is passed
// over. The reference from getEntry keeps the step while its tables are walked without lock_.
void StarterTable::generatePreemptedResources(const std::vector<std::string>& stepIds) {
    static const char* fn = "void StarterTable::generatePreemptedResources(Vector<string>&)";
    for (const std::string& id : stepIds) {
        StartdStep* s = getEntry(id);
        if (!s) continue;
        dprintfx(D_JOB, "NTBL:%s: The Step %s Switch tables are preempted.\n", fn, id.c_str());
        PreemptSWT preempt(std::string(fn) + " StartdStep");
        s->traverseSwitchTables(preempt);
        release(s, fn);
    }
}

void StarterTable::incrShutdownActiveCount() {
    std::lock_guard<std::mutex> g(countLock_);
    ++activeCount_;
}

void StarterTable::decrShutdownActiveCount() {
    std::lock_guard<std::mutex> g(countLock_);
    // An extra call leaves the count at 0; a negative one would not satisfy the == 0 test that
    // active_starters_wait waits for.
    if (activeCount_ > 0) --activeCount_;
    countCv_.notify_all();
}

// Waits until the count reaches 0 or the seconds have passed, and returns what is left. With
// nothing active it returns at once. The lock is free during the wait, so the count can change.
int StarterTable::active_starters_wait(int seconds) {
    std::unique_lock<std::mutex> g(countLock_);
    if (activeCount_ > 0)
        dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n", activeCount_, seconds);
    countCv_.wait_for(g, std::chrono::seconds(seconds), [this] { return activeCount_ == 0; });
    if (activeCount_ > 0) dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", activeCount_);
    else dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
    return activeCount_;
}

// ---------------------------------------------------------------------------------------------
// Restart

void StarterTable::reconstruct_step(const char* name) {
    // name is "job_status.<step id>"
    const char* id = std::strlen(name) > 11 ? name + 11 : "";
    if (!validStepId(id)) return;
    services_.recoverStep(id, false);
}

// Goes through the directory of ended steps: status files at least the given minutes old are
// handed to recoverStep, younger ones stay, and stray entries are removed. A directory that cannot
// be opened ends the daemon.
void StarterTable::check_terminated_dir(int minutes) {
    const std::string& dir = services_.terminatedDir;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", dir.c_str(), errno);
        std::exit(1);
    }
    time_t now = time(nullptr);
    std::vector<std::string> finals;
    while (struct dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        // A file the daemon cannot believe (StatusFile::trusted) goes as any stray entry does.
        if (!std::strncmp(e->d_name, "job_status", 10) && StatusFile::trusted(st)) {
            // With minutes 10 and now 1000000 the cutoff is 999400: a file changed at 999400 is
            // taken, one changed at 999401 waits for a later walk.
            if (st.st_mtime <= now - (time_t)minutes * 60) finals.push_back(e->d_name);
            continue;
        }
        // A usage file stays as long as the status file of the same step is there. Without that
        // file, or without a step id in its name, it is removed like any other entry.
        if (!std::strncmp(e->d_name, "job_usage", 9) && StatusFile::trusted(st)) {
            const char* tail = std::strlen(e->d_name) > 10 ? e->d_name + 10 : "";
            struct stat sb;
            if (*tail && lstat(statusFileName(dir, tail).c_str(), &sb) == 0) continue;
        }
        cleanup_file(path.c_str(), kOwnerOfPath);
    }
    closedir(d);
    std::vector<std::string> reported;
    {
        // The list is taken whatever the minutes are, so it serves a single walk. lock_ is let go
        // before recoverStep is called.
        std::lock_guard<std::mutex> g(lock_);
        reported.swap(reportedAtStart_);
    }
    for (const std::string& n : finals) {
        const char* id = n.size() > 11 ? n.c_str() + 11 : "";
        if (minutes == 0 && std::find(reported.begin(), reported.end(), id) != reported.end()) continue;
        if (validStepId(id)) services_.recoverStep(id, true);
    }
}

// Notes a step whose end was already reported during the start, so that a following
// check_terminated_dir(0) does not report it again.
void StarterTable::reportedAtStart(const std::string& stepId) {
    std::lock_guard<std::mutex> g(lock_);
    reportedAtStart_.push_back(stepId);
}

// ---------------------------------------------------------------------------------------------
// Prestarted starters

void StarterTable::startPrestartersThread() {
    std::lock_guard<std::mutex> g(preLock_);
    // A second call finds the thread already made and does nothing; assigning over a running
    // std::thread would end the process.
    if (preRunning_) return;
    preRunning_ = true;
    preThread_ = std::thread([this] { monitorPrestarters(); });
}

// The caller must not hold the shutdown lock, preLock_ or preEventLock_: the monitor needs them to
// finish its round, and the join would wait for ever. Calling it again, or without a started
// thread, does no harm.
void StarterTable::stopPrestarters() {
    {
        std::lock_guard<std::mutex> g(preEventLock_);
        preQuit_ = true;
        preCv_.notify_all();
    }
    if (preThread_.joinable()) preThread_.join();
}

// Leaves one event for the monitor. The monitor takes preLock_ while it holds preEventLock_, so
// nobody may call this with preLock_ held; the callers here let it go first.
void StarterTable::postPrestarters(thread_post_code code) {
    std::lock_guard<std::mutex> g(preEventLock_);
    // A reconfiguration is not lost behind a pending resize: it resizes as well, and the
    // waiting starters must read the new configuration before they are given a step.
    if (prePosted_ == POST_UPDATE && code == POST_RECONFIG) prePosted_ = POST_RECONFIG;
    // A second POST_UPDATE behind a pending one adds nothing, because the resize reads the counts
    // at the time it runs.
    if (prePosted_ != POST_NONE) return;
    prePosted_ = code;
    preCv_.notify_all();
}

int StarterTable::idleStarters() {
    std::lock_guard<std::mutex> g(preLock_);
    return (int)available_prestarters.size();
}

std::vector<int> StarterTable::spawnedPrestarters() {
    std::lock_guard<std::mutex> g(preLock_);
    return spawned_prestarters;
}

std::vector<int> StarterTable::availablePrestarters() {
    std::lock_guard<std::mutex> g(preLock_);
    return available_prestarters;
}

// Caller holds the prestarters lock.
void StarterTable::killPrestarters() {
    // The lists are emptied at once, without waiting for the starters to end. When reaper later
    // gets these pids it finds them in neither list.
    for (std::vector<int>* list : {&available_prestarters, &spawned_prestarters}) {
        for (int pid : *list) prestarterOps.signal(pid, SIGTERM);
        list->clear();
    }
}

void StarterTable::monitorPrestarters() {
    static const char* fn = "void StarterTable::monitorPrestarters()";
    thread_post_code code = POST_UPDATE;  // the pool is filled at once
    for (;;) {
        bool last = false;
        {
            // The shutdown cannot begin while the pool changes.
            std::lock_guard<std::mutex> sd(services_.shutdownLock);
            // The order here is shutdownLock, then preLock_, then the machine's lock inside
            // updatePrestarters. Code that needs more than one of them has to keep to it.
            std::lock_guard<std::mutex> g(preLock_);
            if (services_.shuttingDown) {
                last = true;
            } else if (code == POST_RECONFIG || code == POST_UPDATE) {
                dprintfx(D_JOB, "%s: %s event is posted.\n", fn, code == POST_RECONFIG ? "POST_RECONFIG" : "POST_UPDATE");
                updatePrestarters(code);
            }
            if (code == POST_KILL) {
                dprintfx(D_JOB, "POST_KILL event is posted.\n");
                killPrestarters();
            }
        }
        std::unique_lock<std::mutex> e(preEventLock_);
        if (last || preQuit_) {
            std::lock_guard<std::mutex> g(preLock_);
            // The lists are dropped without a signal; ending the starters is the work of
            // killPrestarters.
            spawned_prestarters.clear();
            available_prestarters.clear();
            dprintfx(D_JOB, "The Prestarted Starters Monitor thread is exiting.\n");
            return;
        }
        // Each wake-up also checks the pool again a while later: a starter that ended on its
        // own is replaced even when no one posts.
        preCv_.wait_for(e, std::chrono::seconds(5), [this] { return preQuit_ || prePosted_ != POST_NONE; });
        // A wait that timed out counts as POST_UPDATE. The slot is cleared under the lock, so an
        // event posted during the coming round stays for the next one. After preQuit_ one more
        // round runs with this code, so a pending POST_KILL is carried out before the thread
        // leaves.
        code = prePosted_ != POST_NONE ? prePosted_ : POST_UPDATE;
        prePosted_ = POST_NONE;
    }
}

void StarterTable::updatePrestarters(thread_post_code code) {
    const char* fn = "void StarterTable::updatePrestarters(thread_post_code)";
    int gs = services_.globalStatus();
    // Returns before any resizing, so the starters already waiting are left as they are.
    if (gs & (GS_DRAIN | GS_FLUSH)) {
        dprintfx(D_JOB, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    int maxS, dstgMax, inUse, dstgInUse;
    {
        std::lock_guard<std::mutex> m(services_.machine.lock);
        const BvRunpolicy& p = services_.machine.runpolicy();
        maxS = p.max_starters;
        dstgMax = p.dstg_max_starters;
        inUse = p.startersInUse;
        dstgInUse = p.dstgStartersInUse;
    }
    const int configured = services_.params.prestartedStarters;
    // The pool fills the free slots up to the configured size. With maxima 10 and 2, 7 and 1 in
    // use and 6 configured, it is min(10 + 2 - 7 - 1, 6) = 4.
    int target = std::min(maxS + dstgMax - inUse - dstgInUse, configured);
    dprintfx(D_JOB,
             "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
             "configured Prestarted Starters(%d).\n",
             fn, maxS, dstgMax, inUse, dstgInUse, configured);
    // More starters can be in use than a lowered maximum allows. A negative target would keep the
    // loop below going after both lists are empty, and back() on an empty vector is undefined.
    if (target < 0) target = 0;
    // The newest not yet announced go first.
    while ((int)(spawned_prestarters.size() + available_prestarters.size()) > target) {
        std::vector<int>& list = spawned_prestarters.empty() ? available_prestarters : spawned_prestarters;
        int pid = list.back();
        list.pop_back();
        dprintfx(D_JOB, "The excess pre started starter( Pid = %d) is killed.\n", pid);
        prestarterOps.signal(pid, SIGTERM);
    }
    // A starter reads the configuration when it starts: the waiting ones read it again.
    if (code == POST_RECONFIG) {
        // Done before the spawn loop, so a starter made in this round, which reads the new
        // configuration anyway, gets no signal.
        for (int pid : available_prestarters) prestarterOps.signal(pid, SIGHUP);
        for (int pid : spawned_prestarters) prestarterOps.signal(pid, SIGHUP);
    }
    while ((int)(spawned_prestarters.size() + available_prestarters.size()) < target) {
        // Spawned under the lock: a quick starter's announcement (129) finds its pid listed.
        int pid = prestarterOps.spawn();
        // No retry in this round; the monitor's next one, a few seconds later at the latest, tries
        // again.
        if (pid <= 0) {
            dprintfx(D_JOB, "Starter process could not be started.\n");
            break;
        }
        spawned_prestarters.push_back(pid);
        dprintfx(D_JOB, "Starter process is started.\n");
    }
}

// Called with the pid a prestarted starter announces. It moves to the end of the available list,
// from whose front getAvailableStarterProcess takes. False for a pid that is not waiting to be
// announced, such as one already dropped as excess.
bool StarterTable::makeAvailable(int pid) {
    {
        std::lock_guard<std::mutex> g(preLock_);
        auto it = std::find(spawned_prestarters.begin(), spawned_prestarters.end(), pid);
        if (it != spawned_prestarters.end()) {
            spawned_prestarters.erase(it);
            available_prestarters.push_back(pid);
            return true;
        }
    }
    dprintfx(D_JOB, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
    return false;
}

// Hands out the starter that has been available longest, or 0 when there is none. Once off the
// list it can no longer be killed as excess or sent a reconfiguration signal by the monitor.
int StarterTable::getAvailableStarterProcess() {
    int pid = 0;
    {
        std::lock_guard<std::mutex> g(preLock_);
        if (available_prestarters.empty()) {
            dprintfx(D_JOB, "GETSTARTER: NO Pre Started Starter found.\n");
            return 0;
        }
        pid = available_prestarters.front();
        available_prestarters.erase(available_prestarters.begin());
    }
    postPrestarters(POST_UPDATE);
    return pid;
}

// Tells reaper whether an ended pid belonged to the pool, and takes it off its list.
bool StarterTable::removeStarterProcess(int pid) {
    bool listed = false, wasIdle = false;
    {
        std::lock_guard<std::mutex> g(preLock_);
        auto it = std::find(spawned_prestarters.begin(), spawned_prestarters.end(), pid);
        if (it != spawned_prestarters.end()) {
            spawned_prestarters.erase(it);
            listed = true;
        } else if ((it = std::find(available_prestarters.begin(), available_prestarters.end(), pid)) !=
                   available_prestarters.end()) {
            available_prestarters.erase(it);
            listed = wasIdle = true;
        }
    }
    // A starter that ended before announcing itself posts nothing. Its replacement waits for the
    // monitor's next round, so a starter that fails at once is not started again in a tight loop.
    if (wasIdle) postPrestarters(POST_UPDATE);
    return listed;
}

// Kills the pool in the caller's own thread, without waiting for the monitor to come round.
void StarterTable::cleanPrestarters() {
    dprintfx(D_JOB, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    {
        std::lock_guard<std::mutex> g(preLock_);
        // Those not announced yet as well: they would otherwise wait for a daemon that is gone.
        killPrestarters();
    }
    postPrestarters(POST_KILL);
}

namespace startd {

// Sends a signal to the processes below the step's starter; 0, also when there is no starter, or
// -1 when a signal could not be sent. The table is walked afresh, and its lock is free again
// before the signals go out.
int signalStepProcesses(const StartdStep& step, int sig) {
    const int starterPid = step.starterPid;
    if (starterPid <= 0) return 0;
    std::vector<ProcEntry> kids;
    StarterTable& t = step.svc().table;
    {
        std::lock_guard<std::mutex> g(t.processTable.lock);
        t.processTable.walk_tree();
        kids = t.processTable.get_child_pids(starterPid, 4096);
    }
    int rc = 0;
    for (const ProcEntry& p : kids) {
        ProcEntry now;
        // A process id that was reused since the walk is left alone.
        if (!ProcessTable::readEntry(p.pid, now) || now.startTime != p.startTime) continue;
        // ESRCH means the process ended in the meantime, which is no failure. After any other
        // error the loop goes on, so the remaining processes still get the signal.
        if (kill(p.pid, sig) != 0 && errno != ESRCH) {
            dprintfx(D_ALWAYS, "Cannot send signal %d to process %d of starter %d, errno = %d\n", sig, p.pid, starterPid,
                     errno);
            rc = -1;
        }
    }
    return rc;
}

}  // namespace startd
