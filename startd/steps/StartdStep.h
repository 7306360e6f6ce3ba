#pragma once
// The execution daemon's record of one job step: its local state and flags, its starter, its
// files, its place in the tree of execution daemons, and what it does with the statuses its
// starter reports.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/CpuManager.h"
#include "model/DispatchUsage.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/BvSwitchTable.h"
#include "model/Status.h"
#include "model/Step.h"
#include "startd/steps/StepStatusFile.h"
#include "wire/AttributedSet.h"

class MachineQueue;
namespace startd {
struct StartdServices;
class StepSwitchTableFunctor;
class LoadSWT;
struct StepLimitState;
class StepTable;
}
class BvLimit;
class BvAdapter;


class StartdStep : public Step {
public:
    // A step made from a start order is given the daemon's services before it is used
    // (bindServices); one made by the daemon itself gets them here.
    explicit StartdStep(const startd::StartdServices* services = nullptr);
    ~StartdStep() override;
    static Step* createStartdStep();
    void bindServices(const startd::StartdServices& services);

    // Binds the step to this machine's status; 0 when the step names no status for it.
    int initialize();
    // New, duplicate or stale order; creates the status file.  1, 2, -1 or 0.
    int accept_start_job_request();
    // The step's records in its status file; 2 on a write failure.
    int saveToFile();
    // The step's records read back from its status file (after a restart): 0 restored, else
    // the failing read's result (a file without the children record does not restore).
    int restoreFromFile();
    // The step could not be taken back after a restart: it is reported ended with the reason
    // kept in its status file, vacated (15) once it had run, rejected before; a final status
    // the file already holds is reported as it stands. A step whose file lost its records
    // (recordsLost) may have run whatever state the file still shows: it is reported vacated.
    void failedRecovery();
    bool recordsLost = false;
    // After a restart, the step's status waits for its starter: a ping (75) goes to the
    // starter and the caller is held until it has ended; its outcome processes the status or
    // recovers the starter. Never called on the step queue's own thread.
    void queueDeferredStatus();
    // The step's files in the terminated directory go once the scheduler daemon has taken its
    // final report (a step that could not be taken back after a restart).
    bool removeFilesWhenReported = false;
    // Set once the step has left the starter table (its end is reported or on its way).
    std::atomic<bool> leftTable{false};
    // The step's file objects go, the files stay (another record of the step takes them).
    void detachFiles();
    // Non-zero when this daemon enforces the step's wall-clock limit (its primary node, a
    // limit within the deadlines' range).
    int startdEnforceWallClock() const;
    // Hooks of an operating-system workload-manager class: none on this platform (-1).
    int createZORGClass(int) { return -1; }
    int deleteZORGClass() { return -1; }
    // Gives the step a starter; its pid, 0 or -1 (StepTransactions.cpp, which hands a
    // prestarted starter its step). A starter started for the step gets `ownerGroups`.
    int start_job(const std::string& ownerGroups = {});
    // The step owner's groups as the databases have them now, as a starter takes them
    // (brev::encodeOwnerGroups); empty when the owner is not found. Read before any of the
    // daemon's locks is taken: a slow name service holds up this step's start alone.
    std::string ownerGroupsNow() const;
    bool isTerminated() const;
    bool alreadyTerminated() const;

    // Status from the starter (63), with the statusLock held.
    void receive_status();
    void handle_state_change(int code);
    void processStatus();
    // The status to the step's scheduler daemon (StepTransactions.cpp).
    void processStatusAlways();
    void processStatusFinal();
    void validateStatus();
    void step_dies();
    void reaper(int status);
    void recover_starter();

    // Refusal and the end of the step.
    void rejectJob(int reason, const std::string& text);
    void doRejectJob(int reason, const std::string& text);
    void finish();
    void cleanup_dir();
    void move_files();
    void delete_files();
    void change_state(int s);
    void kill_starter(int sig);

    // The step's queue to its starter's Unix socket (created on first use).
    MachineQueue* unixStreamQueue();
    const char* starterUnixPath();

    // This machine's status of the step (null when the step names none).
    Status* machineStatus() const;
    std::string stepId() const { return std::string(id().c_str()); }

    int localState = 1;
    int stateTime = 0;
    int stepFlags = 0;
    int starterPid = 0;
    // The starter pid the reaper has seen end (it is then reaped): no signal goes to it.
    std::atomic<int> endedStarterPid{-1};
    std::unique_ptr<startd::StepStatusFile> statusFile;
    // What the status file keeps of the step besides the tree and its starter.
    std::string className;
    int ownerUid = -1;
    std::string ownerName;
    int initiators = 1;
    int primaryNode = -1;  // -1 not known yet
    int enforceWallClock = 0;
    int ckptEndTime = 0, ckptReturnCode = 0;
    std::mutex statusLock;  // before the step lock

    // Tree of execution daemons (a step that did not come through the tree has level -1).
    string parentName;
    int childCount = 0;
    int treeLevel = -1;
    std::vector<string> allChildrenList;
    std::vector<BvSwitchTableList> childSwitchTables;

    // Network tables (StartdNetwork.cpp): the complete tables loaded here, the tables of this
    // machine's subtree, this machine's own (kept in the status file), each child's kept
    // tables (childSwitchTables above).
    BvSwitchTableList finalTables, mergedTables, localTables;
    void buildLocalNetworks();
    int saveLocalNetworkTables();
    int restoreLocalNetworkTables();
    void processLocalNetworkTables();
    void receivedNetworkTableFromChild(const string& sender, BvSwitchTable* t);
    void sendNetworkTableToChildren(BvSwitchTable* t);
    void sendNetworkTable(const string& host, BvSwitchTable* t);
    void buildNetworkTables(BvSwitchTable* t);
    bool areNetworkTablesLoaded() const;
    void displaySwitchTables();
    // A ready status waits for the tables (first 1); the loads give it out (0).
    void processReadyStatus(int first);
    // The status timer: merged tables the parent did not acknowledge go again.
    void verifyTablesSent();
    // The step leaves the table: its tables are unloaded and their windows freed.
    void releaseSwitchTables();
    int readyProcessed = 0;
    int networkLoadFailed = 0;
    // Switch-table operations (SwitchTableFunctors.cpp).
    BvAdapter* traverseSwitchTables(startd::StepSwitchTableFunctor& f);
    BvAdapter* loadSwitchTable(BvSwitchTable* t);
    BvAdapter* loadEnSwitchTable(BvSwitchTable* t);
    BvAdapter* loadMLSwitchTable(BvSwitchTable* t);
    int adapterType();
    int _adapter_type = -1;
    // The step's windows off for a stop and on again for a resume; 0, or the adapter's
    // non-zero answer.
    int disableWindows(const char* label);
    int enableWindows(const char* label);

    // Job commands: the status code the tree is expected to report next (0 none), a verify
    // being collected, and the time from which a stay in the starting state is measured.
    int awaitedState = 0;
    int verifyPending = 0;
    int pendingStateTimer = 0;

    // Status and accounting collected up the tree (HierStatus.cpp, HierAcct.cpp). Every member
    // below is guarded by childrenStatusLock, which the callers of these operations hold; the
    // code 17 stands for "no status". The expected code and the verify flag are the job
    // commands' awaitedState and verifyPending above (0 there reads as 17).
    AttributedSet<BvMachine, Status> hierStatusList;
    AttributedSet<BvMachine, Status> hierAcctList;
    std::mutex childrenStatusLock;
    int statusReportCount = -1;
    std::vector<string> statusReportedChildren;
    int hierStatus = Status::STATE_NONE;
    int lastStatusUpdate = 0;
    int acctReportCount = -1;
    std::vector<string> acctReportedChildren;
    int lastAcctUpdate = 0;
    std::vector<string> failedChildren;
    int expectedStatus() const { return awaitedState == 0 ? (int)Status::STATE_NONE : awaitedState; }
    bool inTree() const { return !parentName.empty() && (treeLevel != 0 || childCount > 0); }
    // The direct children of this machine in the step's tree (the first childCount names).
    bool isDirectChild(Machine* peer) const;
    bool newStatusUpdate(const string& name) const;
    void updateHierarchicalStatus(Status& s);
    // A child's list (the reporter is the connection's machine); 0 when opening the
    // collection could not write the status file.
    int mergeChildStatus(AttributedSet<BvMachine, Status>& list, const string& reporter);
    void sendHierarchicalStatus(bool forced);
    void resetHierarchicalStatus();
    void cleanHierarchicalStatus();
    void clearReportedChildren() { statusReportedChildren.clear(); }
    void addReportedChild(const string& name) { statusReportedChildren.push_back(name); }
    void allChildren(const string& name) { allChildrenList.push_back(name); }
    void anyChildrenFailed(const std::vector<string>* failed);
    void updateHierarchicalAcct(Status& s);
    void mergeChildAcct(AttributedSet<BvMachine, Status>& list, const string& reporter);
    void sendHierarchicalAcct();
    void clearHierarchicalAcct();
    // The status timer's check (takes childrenStatusLock): a collection without a counted
    // report for more than 30 seconds is sent as it stands, a status one to the scheduler daemon.
    void checkHierTimers(int now);
    // After a restart: asks the children (verify) for their statuses again; 1 when sent.
    int reCollectHierStatus();
    // A status of a step of the tree that goes up the tree now (with the statusLock held);
    // false when it goes to the scheduler daemon directly.
    bool sendUpTree(Status& st);

    // Preemption (StepPreempt.cpp): the step stopped in place and given back its processors.
    // Results of a stop and of a resume.
    enum rc_stop_resume { RC_OK = 0, RC_WINDOWS = 1, RC_PROCESSES = 2, RC_TERMINATED = 3 };
    // Preempt (95) and unpreempt (96); the caller holds the statusLock. 1 when the order failed
    // or was skipped, else 0.
    int preempt();
    int unpreempt();
    int stop();
    int resume();
    void stopStepProcesses();
    // The administrators' mails of a stop and of a resume that failed (the last results).
    void stopErrorMail();
    void resumeErrorMail();
    // Checkpoints and preemption: a stop never waits for a checkpoint (0), a checkpoint may
    // always go ahead (2), whoever asks.
    int wait_for_checkpoint(int) { return 0; }
    int can_checkpoint_with_preemption(int) { return 2; }
    void checkpoint_done_with_preemption() {}
    int suspend_job();
    void explainStopResumeRC(int rc);
    // Re-enters, in a status the starter just reported, the accounting events this daemon
    // recorded for the step (the report replaces the machine's status object).
    void restoreAcctEvents();
    int stopped = 0;
    int windowsLeftEnabled = 1;
    int stopDeferred = 0;
    int lastStopResult = 0;
    int lastResumeResult = 0;
    int preemptPending = 0;
    int pendingPreemptable = 0;
    int stopCount = 0;
    // The status code of the starter's last report (the preempted code 18 frees the starters).
    int lastReportedCode = -1;
    struct AcctEvent {
        int code;
        std::string name;
        int time;
    };
    std::vector<AcctEvent> acctEvents;

    // Limits (StepLimits.cpp): the job CPU limits of the step on this machine (1 when one is
    // set), their check against the step's usage (the caller holds the limit lock), and the
    // enforcement of a breach of any limit (the same lock held; it may be released meanwhile).
    int jobLimits();
    int job_limit_check();
    void redline_cpu(int kind, const char* label, long long limit, const BvLimit& lim);
    // The step's usage of this moment, kept while a hard limit has frozen it.
    void save_usage();
    // At the step's end: its dispatch usage becomes the largest of the starter's final
    // report, the usage saved when the daemon ended the processes, and the starter's own
    // snapshot; then the step's last accounting event, named after its final status.
    void set_best_usage();
    void last_acct_event();
    // Records the daemon's totals of the step in its dispatch usage with an accounting event
    // (code 1 one step's, 2 every step's); the caller holds the statusLock.
    void recordUsageEvent(int code, const char* name, const rusage64& starter, const rusage64& job);
    // The starter's own snapshot of the step's and its usage (zero until it gives one).
    rusage64 usageSnapshotA, usageSnapshotB;
    // Wall clock: one watch per limit from the step's entry into the table; stopped while the
    // step is stopped, running again when it resumes; stretched by its scheduler daemon. The
    // stop and resume answer the seconds of the limit used so far.
    void setupWallClock();
    int ignoreWallClock();
    int monitorWallClock();
    void adjustWallClock(long long incSec, int incHard, int incSoft);
    bool isPrimaryNode() const { return true; }
    std::unique_ptr<startd::StepLimitState> limitState;

    // Checkpoint timers (StartdCkpt.cpp), on the step's primary node only: the interval of a
    // step that checkpoints at intervals (MIN_CKPT_INTERVAL, doubled at each start up to
    // MAX_CKPT_INTERVAL), and the time limits of a running checkpoint.
    int startCkptInterval();
    int stopCkptInterval();
    int suspendCkptInterval();
    int resumeCkptInterval();
    int startCkptTimers();
    int stopCkptTimers();
    // The step's own checkpoint time limit back into its checkpoint limit.
    void resetCkptLimit();
    int ckptInterval = 0;
    int nextCkptTime = 0;
    int ckptIntervalLeft = 0;
    // The step's processor of the affinity table (StepAffinity.cpp): reserved when the step
    // enters the starter table (-1: none is free), found again for a starter that survived a
    // restart, bound to the starter when it starts, and given back when a refused step ends.
    int reserveCpu();
    void recoverCpu();
    void bindStarter(int pid);
    void releaseCpu(int reason);
    int cpuReserved = 0;  // a reservation not yet handed to a bound starter
    void sendCkptStateToSchedd() {}

    // SMT of the machine for a parallel step that does not share it (StepSmt.cpp): the
    // switches keep the machine's current state (0, or -1 after a failed switch and one
    // attempt to go back); prepareSmt runs before the start, restoreSmt puts back the
    // start-up state when the step ends or its start fails.
    int disableSMT();
    int enableSMT(SmtStateType type);
    void prepareSmt();
    void restoreSmt(const char* fn);
    // The process-tracking module holds the step's processes stopped (after a restart).
    void update_stop() { stopped = 1; }
    // The daemon's services the step was bound to; its orders reach the daemon through them.
    const startd::StartdServices& svc() const { return *services_; }
    // The starter table the step is listed in, as the record calls it (StepHooks.h).
    startd::StepTable& table() const;
    bool hasServices() const { return services_ != nullptr; }

private:
    // saveToFile's records, saved one by one.
    int saveRecords();
    void sendToChildren(BvSwitchTable* t, const string& sender, bool fromParent);
    BvAdapter* finishLoad(startd::LoadSWT& load, BvAdapter* a, BvSwitchTable* t);
    BvAdapter* loadPlainSwitchTable(BvSwitchTable* t, const char* prefix, const char* fn);
    BvAdapter* typeAdapter_ = nullptr;
    const startd::StartdServices* services_ = nullptr;
    MachineQueue* queue_ = nullptr;
    string starterPath_;
};
