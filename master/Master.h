#pragma once
// Brev_master: the first program on every machine. It detaches from the terminal, checks
// that it can run, starts the daemons the configuration gives this machine, restarts one
// that dies within the hourly budget, passes manager notices to the local daemons and
// serves the administrators' control commands.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "containers/SimpleVector.h"
#include "core/String.h"
#include "daemon/BvNetProcess.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "master/MasterCkpt.h"
#include "master/MasterConfigService.h"
#include "master/Threshhold.h"

class DaemonProcess;
class FileSystemIntervalTimer;
class BvMachine;
class BvCluster;
class CtlParms;

class MasterFailover;

class RestartTimer : public IntervalTimer {
public:
    ~RestartTimer() override;
    void IntervalAction() override;
};

class ScheddHostTimer : public IntervalTimer {
public:
    ~ScheddHostTimer() override;
    int lock_needed() override { return 1; }
    void IntervalAction() override;
};

class Master : public BvNetProcess, public ThreshholdActions {
public:
    enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESMGR = 5, DAEMON_SLOTS = 6 };

    void set_dynamic_adapters() override { dynamicAdapters = 1; }
    void clear_dynamic_adapters() override { dynamicAdapters = 0; }
    int get_dynamic_adapters() override { return dynamicAdapters; }

    static Master* theMaster;
    // 1 while the master runs detached from the parent that started it (no -f first).
    static int background;
    // Write end of the pipe to the waiting parent (-1 when there is none): one byte, '0'
    // when the start-up checks passed, '1' when they failed.
    static int startupPipe;
    static void releaseParent(char result);
    // Set when a start-up check failed: the master then ends with status 1, also when it
    // runs in the foreground.
    static std::atomic<int> startupFailed;

    explicit Master(int arg);
    ~Master() override;

    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    void usage() override;
    void config() override;
    void init_environ();
    void init_params() override;
    void run_brevrc();
    void init_printer(int) override;
    // The configuration read's trace lines: held until the log is open at start-up.
    void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void writeHeldTraces();
    // A message written before the log is open (it reached standard error): kept and written
    // into the log once it is open.
    void holdForLog(const std::string& text);
    // The start-up checks, the -V/-E listing, the port probe and the hand-over of the terminal.
    void checkStartupAndDetach();
    [[noreturn]] void listVersionsAndExit(BvCluster* c);
    bool installedVersionsAgree();
    void exitWhenDaemonPortsInUse(BvCluster* c);
    void takeMachine();
    void detachFromTerminal(const string& primaryRm);
    void give_startup_errors(const char* name, int port);
    void set_sigs() override;
    void startThreads() override;
    void exit(int code) override;

    const char* netprocessService() override { return MasterService; }
    // Every transaction the master sends carries the master's kind as its origin.
    int transactionOrigin() override { return BV_MASTER; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* myName() override { return "Brev_master"; }
    void form_logfilename(string& name) override;
    long long get_max_log_size() override;
    int get_trunc_on_open() override;
    string& commDirectory() override;
    void handleOpenReturn(int rc) override;

    // Signals.
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // Shutdown, recycle, reconfiguration. The code is the one the master ends with: 0 for a
    // shutdown asked for, non-zero when the master cannot keep its daemons running.
    void sigShutdown(int code = 0);
    bool shuttingDown();
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    void stopTimers();
    void terminateDaemons();
    void terminateUserProcesses();
    void shutdown() override;  // does not return
    void shutdownCmd();
    void restart_master();
    void reconfigCmd();

    // The local daemons.
    void runnableDaemons(SimpleVector<int>& runnable);
    int validateRunnableDaemons(SimpleVector<int>& runnable);
    int startStopReconfig(SimpleVector<int>& runnable, std::vector<DaemonProcess*>& stopList);
    void moveDaemons();
    // Milliseconds between two give-backs of the restart budget.
    static int restartTimerPeriodFor(int perHour);
    void decrementRestartCounts();
    // The record in a slot, with a reference the caller drops (null when empty).
    DaemonProcess* daemonIn(int slot);

    // Mail to the administrators.
    void obituary(int status, const string& name, const string& program, const string& log);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const char* subject, const char* text, int lines);
    // The administrators as one recipient string ("a b "), empty when none is configured.
    static string adminRecipients();

    // Manager notices passed to the local daemons.
    void sendLocalCMnotifications();
    void sendLocalRESDnotifications();
    // Who may send the traffic of a role: its candidates (for the region manager role, the
    // machines of every region's list; the handlers then keep to this machine's region).
    std::vector<string> managerCandidates(ManagerRole role) override;
    // Queues on the local scheduler / execution daemon (1 scheduler, 2 execution daemon).
    int queueLocal(int slot, OutboundTransAction* tx);

    // Control orders passed on.
    void sendDrainCommand(int destination);
    void sendResumeCommand(int destination);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendDumplogsCommand();
    // The class orders go only to the central manager (destination 4), and only when the
    // parameters name a class; the accounting event goes to the local execution daemon.
    void sendDrainClassCommand(int destination, CtlParms* parms);
    void sendResumeClassCommand(int destination, CtlParms* parms);
    void sendAcctEventCommand(CtlParms* parms);
    // The on/off switches of logs, saved logs, accounting and reservation accounting sent to
    // the local daemons (and the central and region managers for the two log switches).
    // enableLogs answers 1 when the master's own log was printing before (or it has none).
    int enableLogs(int on);
    // Passes a protocol reset on to the local daemons.
    void reset_protocol(const string& host, int version);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);

    // The file-system monitors of the log, saved-log, spool, execute and history directories
    // (rebuilt at every parameter set-up).
    void start_fs_monitor();
    // What the file-system thresholds do.
    void tellAdmins(const string& subject, const string& text) override {
        mail_to_admin(subject.c_str(), text.c_str(), 0);
    }
    void drain(int destination) override { sendDrainCommand(destination); }
    void resume(int destination) override { sendResumeCommand(destination); }
    int switchLogs(int on) override { return enableLogs(on); }
    void switchSavelogs(int on) override { enableSavelogs(on); }
    void switchAccounting(int on) override { enableAccounting(on); }
    void switchReservationAccounting(int on) override { enableReservationAccounting(on); }
    void requestShutdown() override { sigShutdown(); }
    FileSystemIntervalTimer* fsTimer = nullptr;

    // The configuration service of a configuration kept in the database
    // (MasterConfigService.cpp): the third listener, the connection pool and the raw buffers.
    bool configFromDatabase() const;
    int configServicePort() const;
    int startConfigConnectionThread();
    void openConfigDatabase(bool reread);
    InetListenInfo configListener;
    BvConfigMaster rawConfig;

    // Active scheduler list.
    void setActiveSchedds(SimpleVector<BvMachine*>& list);
    std::vector<string> getActivePublicSchedds();

    // Members.
    int reconfigCount = 0;
    // Set while init_params applies the configuration in force again after refusing a reread.
    bool keepConfigInForce = false;
    // Set by init_params when a reread could not be read or was refused: the daemons, which
    // would read the same configuration, keep the one they run with and are not told to reread.
    bool rereadFailed = false;
    SimpleVector<DaemonProcess*> daemonTable{6, 1};
    Semaphore daemon_list_lock{1, 0, "daemon_list_lock"};
    RestartTimer restartTimer;
    ScheddHostTimer scheddHostTimer;
    string masterProgram;
    string masterLog;
    string binDirectory;
    string resmgrCmdDirectory;  // filled by -E
    string currentCM;
    string currentRESD;
    int restartTimerPeriod = 0;
    int machineAuthentication = 0;
    int versionMode = 0;
    int terminalOutput = 0;
    bool logPending_ = true;  // until init_printer has set up the log
    std::mutex heldMu_;
    std::vector<std::string> heldTraces_;
    int noDaemons = 0;
    int publishObituaries = 0;
    int restartsPerHour = 0;
    int startdDebug = 0;
    int obituaryLines = 0;
    int daemonsRunning = 0;
    // Set once this master knows it is the machine's only one (its start-up found no daemon
    // port in use, or it runs again after a reread or re-execution): until then it leaves the
    // manager records of a master that may be running where they are.
    std::atomic<bool> ownsMachine{false};
    int reexecCount = 0;
    std::atomic<int> savelogNotice{1};  // taken by the first DisableSavelog; set again by a reconfiguration
    int cmFailoverState = 0;  // the central manager role's failover state
    // The failover of the manager roles (master/Failover.h).
    std::unique_ptr<MasterFailover> failover;
    Semaphore* listening_count = nullptr;
    std::atomic<int> openReports{0};
    Semaphore shutting_down_lock{1, 0, "shutting_down_lock"};
    int shuttingDownFlag = 0;
    int exitCode = 0;
    Semaphore activeScheddLock{1, 0, "active schedd list lock"};
    SimpleVector<BvMachine*> activeSchedds{0, 5};
    int rotationIndex = -1;
    int dynamicAdapters = 0;

    // The programs run as users (checkpoint programs), ended at the shutdown.
    MasterUserProcessList userProcesses;

    // The arguments the master was started with (for messages).
    std::vector<string> startArgs;
};
