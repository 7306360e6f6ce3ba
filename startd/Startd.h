#pragma once
// Brev_startd's main object: start-up, the polling cycle and machine reports, machine-wide
// commands, signals and the orderly shutdown.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "startd/machine/ProcessTracking.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StartdOptions.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StarterTable.h"
#include "startd/network/SwitchTableFunctors.h"
#include "wire/ManagerMessages.h"

class StartdStep;
class Printer;
namespace startd {
struct AdapterHeartbeats;
class LimitTimers;
class PollTimer;
}  // namespace startd

// A machine report for one manager: its body as the wire carries it. `inFlight`, when set, is
// held by whatever carries the report until it was sent or given up.
struct MachineReport {
    int target = 0;  // 0 central manager, 1 resource manager
    brev::wire::MachineReport body;
    std::shared_ptr<void> inFlight;
};

// The machine reports on their way to the managers. A report forced while a report to each
// manager is still on its way waits: the requests that arrive meanwhile become one report, sent
// as soon as one manager's report is done, with the values of that moment. A manager that is
// slow to answer holds back only its own reports, which queue behind one another as before.
struct ReportsInFlight {
    std::atomic<int> count[2] = {0, 0};  // per manager, as MachineReport::target
    std::mutex lock;                     // guards `ended`
    std::function<void()> ended;         // run when a manager's last report in flight is done; cleared at the end
    // A token for one report to `target`: its count drops when the last copy of it goes.
    std::shared_ptr<void> token(const std::shared_ptr<ReportsInFlight>& self, int target);
    bool holding() const { return count[0].load() > 0 && count[1].load() > 0; }
};

// What the daemon sends to its managers; the wire form lives behind this interface.
class StartdPeers {
public:
    virtual ~StartdPeers() = default;
    virtual void sendMachineReport(const MachineReport& r) = 0;
    virtual void sendAllAdapters(int destinationKind) = 0;
    // Sends the shutdown notice (27) to the central manager (target 0) or the resource manager
    // (1) and returns once it was sent or given up; false when it could not be queued.
    virtual bool sendShutdown(int target) = 0;
    virtual void stop() {}
};

class Startd {
public:
    enum GlobalStatus {
        FLUSH = startd::GS_FLUSH,
        DRAIN = startd::GS_DRAIN,
        SUSPEND = startd::GS_SUSPEND,
        SWT_DRAIN = startd::GS_SWT_DRAIN
    };

    explicit Startd(int netProcessArg);
    ~Startd();

    // The main sequence: initialize (options), config, set_sigs, startThreads, listen.
    int main(const startd::StartdOptions& opts);
    int config();
    void startThreads();
    // The execute directory is locked for this daemon before its steps are recovered from it;
    // false (logged) when another execution daemon holds it.
    bool lockExecuteDir();

    // Polling cycle.
    void init_wakeup_timers();
    void updateContext();
    void evaluate_situation();
    void update_collector();
    // The machine record's values from the configuration, the run policy, the starter table
    // and the hardware, before each machine report.
    void evaluateConfig();
    void forceUpdate();
    void xEvent();
    void cancelAllTimers();
    void check_orphan();
    // The parent is gone: the steps are vacated and the daemon shuts down.
    void orphaned();
    // The accounting reports of the running steps (60 to their scheduler daemons).
    void send_acct_totals();
    // Merges a finished starter's own log files into the starter log.
    void clean_starter_log(int pid);

    // Machine-wide commands.
    void drainStartd();  // as the Drain command
    void drain(int type);
    void resume();
    void flush();
    void suspend();
    void resumeStartdOnDrain();
    bool getGlobalStateInfo(std::string& s) const;
    int globalStatus() const { return globalStatus_; }
    void drain_class(const std::vector<std::string>& classes);
    void resume_class(const std::vector<std::string>& classes);

    // Signals and shutdown.
    void sigShutdown();
    void shutdown();
    void reconfig();
    int handleSighup();

    // Custom metric program, bounded in time; runs as root only when configured so.
    int forkCustomMetric(const std::string& command);

    // Machine report body of this moment (marked attributes, ascending).
    MachineReport buildReport(int target);
    // The machine's group instance, made at start-up and at each reconfiguration (the group is
    // the configuration's); every report starts with it. Guarded by the machine lock.
    void makeMachineGroupInstance();
    brev::wire::MachineGroupInstanceRecord groupInstance;

    // The machine's START expression of this moment; caller holds the machine lock.
    bool startAllows();
    // 1 when the START expression, with the step's values and the machine's, lets the step
    // start here; 0 (logged) when it is false or cannot be evaluated.
    int jobMatch(StartdStep* step);
    // The step a process of this machine belongs to (its starter, or a process below the
    // starter at the process table's last walk), with a reference the caller releases; null
    // when none.
    StartdStep* getStepFromPID(int pid);
    // One machine expression of the run policy (SUSPEND, CONTINUE, VACATE, KILL) with the
    // step's values (when a step is given) and the machine's of this moment; -1 when it cannot
    // be evaluated, else 0 and the result.
    int evalMachineBool(const std::string& expr, int& result, StartdStep* step = nullptr);
    // Restart: takes back the step of a status file (terminated: from the terminated
    // directory, its final status is reported again).
    void recoverStep(const std::string& stepId, bool terminated);
    // Before the restart's scan of the execute directory: asks every surviving starter of a
    // step that had not ended for its step at once, so that the scan waits for their answers
    // side by side (a starter that cannot answer while this daemon does not listen yet costs
    // one wait for all of them, not one wait each). `endHandBacks` lets go of what the scan
    // did not take.
    void askStartersForTheirSteps();
    void endHandBacks();
    // The hand-backs asked for at the start, by step, each with its starter's process id.
    struct HandBack;
    std::map<std::string, std::shared_ptr<HandBack>> handBacks_;
    // Surviving starters that no status file names (a file emptied or cut short by a power
    // loss or a full disk, or removed): found by their sockets, asked at the start as well, and
    // the steps they hand back kept by step until the scan takes them.
    // Their answers are waited for only when a status file or a step's directory needs them.
    struct StrayStep;
    std::vector<std::shared_ptr<HandBack>> strayAsked_;
    std::map<std::string, std::shared_ptr<StrayStep>> strays_;
    void askStrayStarters(const std::vector<int>& namedByFiles);
    void collectStrays();
    void takeBackStraysWithoutFile();
    // Steps of which the execute directory holds only the run directory (their status files
    // were removed while the daemon was down, and no running starter has them): listed before
    // the scan removes those directories, and reported after it as vacated when their
    // scheduler daemon holds them as started here and their owner is the directory's.
    struct StepWithoutFile {
        std::string id;
        unsigned owner;  // the directory's
    };
    std::vector<StepWithoutFile> stepDirectoriesWithoutFiles();
    void reportStepsWithoutFiles(const std::vector<StepWithoutFile>& steps);
    // A step listed again after a restart whose starter did not hand it back: the ping that
    // decides its status waits until the daemon listens, since a starter may first have to
    // hand in the reports it kept while the daemon was down. The ping's wait runs on a thread
    // of its own.
    void deferStatus(StartdStep* step);
    // A terminated step rebuilt from the terminated directory and its final status reported
    // again: straight away for a request of the tree (`from_hic`, the step then listed in the
    // HIC table) or when its children need not be asked again; a file that gives no
    // terminated step is reported as a failed recovery and removed. `schedd_host`, when
    // given, is the job's new scheduler host. 1 when a terminated step was rebuilt.
    int reconstruct_terminated_step(const std::string& stepId, int from_hic, const char* schedd_host);
    // Removes a terminated step's status and usage files from the terminated directory.
    void delete_status_files(const std::string& stepId);
    // The number of prestarted starters bounded as the run policy allows.
    void correctPrestarted();

    // Given to the table and to every step; declared first, it binds to the members below.
    startd::StartdServices services;
    StarterTable table;

    startd::StartdParams params;
    startd::StartdOptions options;
    startd::StartdMachine machine;
    std::string terminatedDir;
    std::atomic<int> shuttingDown{0};
    std::atomic<int> pollCounter{0};
    std::atomic<bool> updateRequested{false};  // a report at the next poll
    std::shared_ptr<ReportsInFlight> reportsInFlight = std::make_shared<ReportsInFlight>();
    // A forced report comes no sooner than this after the last report began (milliseconds).
    int forcedReportSpacingMs = 10;
    int pollsPerUpdate = 24;
    int firstConfiguration = 1;
    int executeDirLockFd_ = -1;
    std::atomic<int> ioErrorHandled{0};  // the status-file mail went out; Resume clears it
    int swtErrorHandled = 0;
    // Switch-table failures (SwitchTableFailure.cpp): the switch adapters whose windows
    // failed, in order, each once; the first failure of a period until a resume mails the
    // administrators, runs the configured action and drains the daemon when so configured;
    // the last adapter back resumes it when so configured.
    void adapterFailure(const std::string& adapter);
    void adapterRecovery(const std::string& adapter);
    void handleSWTBLerror(const std::string& adapter);
    void swtblErrorMail(const std::string& adapter);
    void drainStartdOnSWTBLerror();
    void resumeStartdOnAdapterRecovery();
    void reviewWindows();
    void restoreWindows();
    int get_bad_adapters_size();
    // Adapter changes (StartdAdapters.cpp): the switch adapters refreshed (attribute 25003
    // marked when their windows changed; the caller holds the machine lock), the scan for
    // changed dynamic adapters at each machine report, the reconfiguration for them, and the
    // number of networks of the parallel environment (aggregate adapters).
    void evaluateSwitch();
    void checkReconfigAdapters();
    void reconfigAdapters();
    int getNumberOfNetworks();
    std::atomic<int> reconfigAdaptersFlag{0};
    std::atomic<int> dynamicAdaptersFlag{0};
    int adapterIoctlOnly = 0;
    int numberOfNetworks = -1;
    std::mutex badAdaptersLock;
    std::vector<std::string> badAdapters;
    std::unique_ptr<StartdPeers> peers;
    // Every second: the collections of the steps' trees that have stalled (HierTable.cpp).
    std::unique_ptr<startd::PollTimer> statusTimer;
    // Called for each reconstructed status file at start-up and for the terminated scan.
    std::function<void(const char*)> reconstructStep;
    std::function<void(int)> checkTerminatedDir;

    // Processor affinity of the steps, the process-tracking module, and the administrator
    // mails (StartdLinuxCpuAffinity.cpp, ProcessTracking.cpp, StartdMail.cpp).
    startd::StartdLinuxCpuAffinity affinity;
    startd::ProcessTracking tracking;
    startd::StartdNetworkManager network;
    // The region manager's adapter heartbeat map and the timer that sends the heartbeats.
    std::unique_ptr<startd::AdapterHeartbeats> heartbeats;
    int handleIOerror();
    int handleIOerror(int which);
    void ioErrorMail(int which);
    void PrologErrorMail(const char* kind, const char* path);
    // The prolog or epilog mail for each configured program that cannot be run.
    void mailPrologErrors();
    static const std::string& programName();
    static int cfgErrno();
    static void cfgErrno(int e);
    // Settings of the affinity table and the tracking module from the parameters; the start
    // sequence of the module (ends the process when the module cannot be used).
    void configTracking();
    // The drains that status-file errors started; joined when the daemon object ends.
    std::mutex ioDrainsLock;
    std::vector<std::thread> ioDrains;

    std::mutex shutdownLock;  // "shutdown_lock"
    std::mutex tableLock;     // guards the global status word
    // The configured maximum and classes become the machine's run policy; the counts in use,
    // the steps of each class and its drained mark carry over from the policy in force.
    void merge_runpolicy();

private:
    int globalStatus_ = 0;
    std::unique_ptr<startd::PollTimer> pollTimer_;
    std::unique_ptr<startd::LimitTimers> limitTimers_;    // the limit check and accounting
    std::unique_ptr<startd::PollTimer> terminatedTimer_;  // hourly: finished steps, verification
    std::atomic<bool> listening_{true};
    int reportsSent_ = 0;
    // When the last report began (steady clock, microseconds).
    std::atomic<long long> lastReportAtUs_{-(1LL << 50)};
    // Wakes the poll for a forced report: at once, or when the spacing after the last report
    // is over.
    void wakePollForReport();
    void startDeferredStatus(StartdStep* step);
    std::mutex deferredLock_;
    std::vector<StartdStep*> deferred_;  // each with a reference on its job
    bool listensForStarters_ = false;
    // The starter log, kept open beside the daemon's own log: the starters' logs are copied
    // into it as they end (under its own lock), and it moves aside at its limit as any log.
    std::mutex starterLogLock_;  // guards the printer's replacement
    std::shared_ptr<Printer> starterLog_;
    bool starterLogSaving_ = true;  // the saving of full logs last given to it
    std::shared_ptr<Printer> starterLogPrinter();
};
