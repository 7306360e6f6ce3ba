#pragma once
// The one table of the machine's steps and their starters.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "startd/steps/LimitTimers.h"
#include "startd/steps/StepHooks.h"
#include "startd/machine/ProcessTable.h"

class StartdStep;
namespace startd {
struct StartdServices;

// Sends `sig` to every process below the step's starter (not the starter itself, which goes on
// answering the daemon). This machine has no process-tracking module: the step's processes
// are those the process table finds under the starter. 0, or -1 when a process could not be
// signalled.
int signalStepProcesses(const StartdStep& step, int sig);
}

class StarterTable : public startd::StepTable {
public:
    explicit StarterTable(const startd::StartdServices& services);
    ~StarterTable() override;

    // 1 added, -2 refused (and rejected).
    int addEntry(StartdStep* step);
    void removeEntry(StartdStep* step) override;
    // A preempted step's starters leave the counts in use, and come back when it resumes.
    void preemptEntry(StartdStep* step) override;
    void unpreemptEntry(StartdStep* step) override;
    // Found steps come with a reference on their job; the caller releases it.
    StartdStep* getEntry(const std::string& stepId) override;
    StartdStep* getEntry(int starterPid);
    // Copies of the list, each step referenced.
    std::vector<StartdStep*> snapshot();
    // A function applied to steps: non-zero to go on, 0 to stop.
    struct StepFunctor {
        virtual ~StepFunctor() = default;
        virtual int operator()(StartdStep* step) = 0;
    };
    // Applies `f` to each step in list order, on a copy of the list; answers the step at which
    // it stopped (without a reference), or null when it went through.
    StartdStep* traverse(StepFunctor& f);
    // The table listing, to the log.
    void display_table();
    // Every step's network tables to the log (SIGUSR2, and a step refused for its adapters).
    void displayNetworkTables() override;
    static void release(StartdStep* s, const char* label);
    int count();

    // 1 when the machine takes new steps; 0, with the reason logged, while it is suspended,
    // flushed or drained (tested in that order).
    int startdStateOk();
    // A step after a restart that neither its file nor its starter gave back: it is listed,
    // counted for the shutdown wait and reported as a failed recovery (which ends it here).
    void insertReconStep(StartdStep* step);
    // The switch tables of the listed steps among `stepIds` are preempted, so that their
    // adapter resources serve the step that preempts them; unknown ids are passed over.
    void generatePreemptedResources(const std::vector<std::string>& stepIds);

    // 0 started, else the refusal code after the step was rejected.
    int start_job_request(StartdStep* step);
    int jobStarts(StartdStep* step, const std::string& ownerGroups);
    int receive_status(StartdStep* step);
    void reaper(int pid, int status) override;
    void kill_starters(int sig);

    // Restart: one status file of the execute directory, and the terminated directory.
    void reconstruct_step(const char* statusFileName);
    void check_terminated_dir(int minutes);
    void verifySteps();
    // A step of the execute directory whose final report this start has already queued: the
    // start's scan of the terminated directory leaves its files to that report (the hourly
    // scan still finds them if the report never got through).
    void reportedAtStart(const std::string& stepId);

    // Starters the shutdown waits for.
    void incrShutdownActiveCount() override;
    void decrShutdownActiveCount() override;
    void stopCkptTimers(StartdStep* step) override { ckptQueues.stopCkptTimers(step); }
    // Waits up to `seconds` for the active starters; answers how many are left.
    int active_starters_wait(int seconds);

    // Prestarted starters: spawned ones that have not announced themselves yet, and idle ones
    // waiting for a step (in the order they announced themselves).
    enum thread_post_code { POST_NONE = 0, POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };
    void startPrestartersThread();
    void stopPrestarters();
    // Wakes the prestarters thread with `code`, unless a code is posted already: the thread
    // sees one code per wake-up, the first posted since it last woke (a reconfiguration
    // takes the place of a pending resize).
    void postPrestarters(thread_post_code code = POST_UPDATE);
    // The thread's loop, and one resize of the pool (the caller holds the prestarters lock):
    // within the free starter slots, at most the configured number; after a reconfiguration
    // the idle starters are told (SIGHUP) to read the configuration again.
    void monitorPrestarters();
    void updatePrestarters(thread_post_code code);
    // How prestarted starters are started and signalled; tests put stand-ins here.
    struct PrestarterOps {
        std::function<int()> spawn;                   // a pid, or <= 0 when none started
        std::function<void(int pid, int sig)> signal;
    };
    PrestarterOps prestarterOps;
    std::vector<int> spawnedPrestarters();
    std::vector<int> availablePrestarters();
    bool makeAvailable(int pid);
    int getAvailableStarterProcess() override;  // the pid of the first idle one, or 0
    bool removeStarterProcess(int pid);
    void cleanPrestarters();
    int idleStarters();

    // The sockets of the starters in the COMM directory. A starter's step is recorded when the
    // starter is given one; when the starter ends its sockets are removed (its step's child
    // socket only when no other starter of the step lives on).
    void noteStarterStep(int pid, const std::string& stepId) override;
    void removeStarterSockets(int pid);
    // Start-up: removes the sockets that starters of an earlier run left behind (a starter
    // socket whose process is gone, a child socket whose step has no status file).
    static int removeStaleSockets(const std::string& commDir, const std::string& executeDir);

    // Job CPU limits (StepLimits.cpp): the usage of every step's processes brought up to date,
    // whether any step has a job CPU limit, and the check of every step with a starter.
    // With an event code of 1 or 2 (and its name) each step totalled records the event in
    // its dispatch usage. 0, or -1 when the processes could not be walked.
    int calc_job_usage(int code = 0, const char* name = nullptr);
    // Every step's usage with an accounting event, while accounting is on and the table
    // holds a step.
    void job_usage(int code, const char* name);
    int jobLimits();
    void job_limit_check();
    // Vacates every step (SIGTSTP to its starter): the daemon finds itself orphaned.
    void vacateAll();

    // Steps rebuilt from their status files on request of the tree (the HIC table,
    // HierTable.cpp), which the tree's transactions must still find. `hicLock` ("HIC") is held
    // for write around the tree's lookups and for read by the starts and rebuilds of steps;
    // each entry holds a reference on its step's job.
    std::shared_mutex hicLock;
    int addHicEntry(StartdStep* step);
    StartdStep* getHicEntry(const std::string& stepId);  // with a reference, as getEntry
    void removeHicEntry(StartdStep* step);
    // The status timer's pass: collections stalled for more than 30 seconds are sent.
    void checkStatusUpdates();

    startd::ProcessTable processTable;
    // The checkpoint-limit queues; the checkpoint work arms and takes back their deadlines.
    startd::CkptLimitQueues ckptQueues;

private:
    // Adds (sign 1) or takes away (-1) the step's starters in the run policy's counts in use
    // and, with `inClass`, in its class's; caller holds the machine lock.
    void countStarters(StartdStep* step, int sign, bool inClass, const char* fn, const char* form);
    const startd::StartdServices& services_;
    bool duplicateJobKey(int key);
    std::mutex lock_;  // "starter table"
    std::vector<std::string> reportedAtStart_;  // under lock_
    std::vector<StartdStep*> steps_;
    std::mutex hicTableLock_;  // "Hic table"
    std::vector<StartdStep*> hic_;
    std::mutex countLock_;
    std::condition_variable countCv_;
    int activeCount_ = 0;

    std::mutex socketLock_;
    std::map<int, std::string> starterSteps_;  // starter pid -> its step

    void killPrestarters();
    std::mutex preLock_;  // "Prestarted Starters Table"
    std::vector<int> spawned_prestarters, available_prestarters;  // pids
    // The prestarters event: its own lock, the code posted (POST_NONE: not posted).
    std::mutex preEventLock_;
    std::condition_variable preCv_;
    thread_post_code prePosted_ = POST_NONE;
    bool preQuit_ = false, preRunning_ = false;
    std::thread preThread_;
};
