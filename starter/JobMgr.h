#pragma once
// The job manager carries one step through the starter: the set-up sequence (prolog,
// credentials, executable, user-environment prolog, privilege check, READY), the task
// launch, the bookkeeping of the tasks, the orders (vacate, remove, reject, kill, ...) and
// the clean-up (user-environment epilog, epilog, final status, exit).
//
// Sequence operations answer 0 when the sequence goes on (perhaps waiting for a child or
// an order) and 1 when the step has failed and stepError has already reported it.
#include <sys/resource.h>

#include <vector>

#include "containers/UiList.h"
#include "core/String.h"
#include "model/Status.h"
#include "model/TaskInstance.h"
#include "starter/Environment.h"
#include "starter/JobMgrBase.h"
#include "starter/StarterLink.h"

class BvMachine;
class CkptParms;
class Job;
class StarterProcess;
class StatusFile;
class StatusMgr;
class Step;
class StepVars;
class Task;
class TaskProcess;
class PrologProcess;
class Mailer;

class JobMgr : public JobMgrBase {
public:
    enum trunc_flag { TRUNCATE = 1, APPEND = 2 };

    // `link` is the starter that runs the step; it outlives the manager.
    JobMgr(Job* job, const StarterLink& link);
    ~JobMgr() override;

    // ---- kind-specific answers ------------------------------------------------------------
    virtual void initiateExecOrder() {}
    void sendStartupMail() override {}
    virtual void runSlaveTask(int fd, int command);
    void readPipeFromTask(TaskProcess*) override {}
    virtual int hardLimitSignal() { return 9; }
    [[noreturn]] void startupFailure(string& message, const char* path) override;
    // The set-up in a child and the end of a child, by the process's kind.
    void initChild(StarterProcess* p) override;
    void childExited(StarterProcess* p) override;
    virtual void buildHostList();
    virtual void initMasterTask(StarterProcess* p);
    virtual void initTask(StarterProcess* p);
    virtual void taskExit(StarterProcess* p);
    virtual void masterTaskExit(StarterProcess* p);
    virtual void suspendOrder();
    virtual void updateTaskPids(int* pids, int count) { (void)pids, (void)count; }
    virtual void setupIO(StepVars& sv) { setStdio(sv, TRUNCATE); }
    // Whether the master task's child-side set-up is the one startMasterWithoutFork lays out.
    virtual bool masterTaskPlannable() { return false; }
    int startMasterWithoutFork(TaskProcess* p, const string& user, char** env, char** argv);
    virtual int getFullJob();
    virtual int prologsComplete();
    virtual int setupComplete();
    virtual int masterSetup(BvMachine* schedd);
    virtual void taskCompletes();
    virtual void terminateTasks(int sig);
    virtual void cleanupJob();

    // ---- the sequence -------------------------------------------------------------------
    int runJob();
    // Recovery mode: reports the step of a starter that died as ended and carries out what
    // that starter still owed (epilogs, the tasks-terminated report, the final status).
    int jobRecovery();
    int continueSetup();
    void stepComplete();
    int restricted_login(string&) { return 0; }
    // The start-up mail's common header (the caller sends and deletes the mailer), and the
    // removal of an empty standard-error file at the end of the step (StartupMail.cpp).
    Mailer* startupMailHeader();
    void cleanupStdErr();
    // Whether a process other than this one has the file (seen as `seen`) open.
    static bool openElsewhere(const string& path, const struct stat& seen);
    int runMaster();
    void setupTaskProcessAttrs() {}
    void cleanupTaskProcessAttrs() {}

    // prolog, epilogs, privilege check
    int runProlog();
    int runUeProlog();
    int runCheckPriv();
    void runEpilog();
    void runUeEpilog();
    int prologExit();
    int uePrologExit();
    int checkPrivExit();
    void epilogExit();
    void ueEpilogExit();
    void initProlog();
    void initEpilog();
    void initUeProlog();
    void initUeEpilog();
    void initCheckPriv();
    void setUmask();
    // The umask the step's programs get.
    mode_t stepUmask();

    // child side of task starts
    // A limit of the task: the resource, its value, and for the step's own limits (whose
    // failure fails the start) the name it is reported by.
    struct TaskLimit {
        int resource;
        struct rlimit value;
        const char* stepLabel;
    };
    // The limits a task gets, in the order they are set: every resource unlimited (the
    // kernel's ceiling of files and processes), then the step's own.
    std::vector<TaskLimit> taskLimits(StepVars& sv);
    void setProcessLimits(StepVars& sv);
    void setStdio(StepVars& sv, trunc_flag flag);
    // The path of a standard file of the step: `name` where it is absolute, else in `dir`.
    static string stdPath(const string& dir, const string& name);
    void openStd(int fd, const string& dir, const string& name, int flags);

    // bookkeeping
    TaskInstance* findTaskInstance(int taskId);
    // The first instance in that state of a task other than the master task, on this machine.
    TaskInstance* findTaskInstance(TaskInstance::state_code state);
    // Whether the instance runs on this machine (one that names no machine does).
    bool onThisMachine(const TaskInstance* ti) const;
    void childStartupFailure(int pid, string& message);
    void stepError(string& message, Status::state_code code);

    // ---- orders ----------------------------------------------------------------------------
    void vacateOrder();
    void removeOrder();
    void rejectOrder(string& reason);
    void flushOrder();
    void killOrder();
    void resumeOrder();
    void completeOrder();
    void terminateStep(int sig);
    void terminateProcesses(int sig);
    void killStep();
    void signalStep(int sig);
    void signalMaster(int sig);
    void softLimitExceeded(int kind);
    void hardLimitExceeded(int kind);

    // Whether an order must be ignored (step already terminated); logs the line.
    bool ignoredOrder(const char* what);
    int processCount() const { return (int)processes.size(); }
    void armExitTimer();
    void cancelExitTimer();
    // Takes a process off the list; true when it was on it.
    bool removeProcess(StarterProcess* p);

    // ---- checkpoints (StarterCkpt.cpp) ----------------------------------------------------
    virtual void ckptOrder(CkptParms* p) { (void)p; }
    // The checkpoint variables of the step's tasks (MP_CHECKPOINT and where the checkpoint
    // lies), set before the setup goes on; the serial and parallel managers set them.
    virtual void setCkptVars() {}
    void signalCkptStarter(int sig);
    // Starts the checkpoint starter program for an accepted order of that type.
    void runCkptProcess(int type);
    // Asks the execution daemon for the checkpoint and, when it agrees, starts the program
    // and records the start; otherwise reports the refusal. True when the program was asked for.
    bool requestAndRunCkpt(int type);
    // Starts a checkpoint program (its path in p->execPath) as the owner with the task's
    // environment (and `extraEnv`, when given), its output on p's pipe; false when it could
    // not be started (p is deleted and the failure reported).
    bool startCkptProgram(StarterProcess* p, char** argv, const char* extraEnv);
    // The checkpoint path of the step, and the three files of a checkpoint in it.
    string ckptBasePath();
    void setCkptFileNames(string& newFile, string& errFile, string& oldFile);
    // Child side of the checkpoint programs: own process group, the owner's groups.
    void initCkptProcess();
    void ckptStarterExit(StarterProcess* p);
    // What the step does after a checkpoint ended with `rc` (by the order's type).
    void enforceActionAfterCkpt(int rc, int terminating) override;

    // ---- the checkpoint/restart product (StarterSwcr.cpp) ----------------------------------
    // Whether the product checkpoints the step (its step variables' flag, or the glue says so);
    // a parallel such step runs the product's checkpoint program.
    bool swcrStep();
    bool swcrParallelStep();
    // Starts the product's checkpoint program (kind 11) for an accepted order of that type.
    void runSwcrCkptProcess(int type, const string& file);
    // An abort order (type 6): SIGINT to every running product checkpoint program.
    void abortSwcrCheckpoint();
    void swcrCheckpointExit(StarterProcess* p);
    // Ends a product step's master task through the product's library (after a running
    // checkpoint program has ended, when one runs); signals it when the library cannot be used.
    void haltMasterTask(StarterProcess* p, int sig);
    // Starts the product's halt program for the step (kind 8); 0 when started.
    int startHaltProcess();
    // The signal of a termination that waits for the checkpoint program, 0 when none.
    int pendingTermination = 0;

    // ---- restart (Affinity.cpp) -----------------------------------------------------------
    // Whether the step is a restart of a checkpointed step (the start's restart flag).
    bool restartStep();
    // Rewrites the CPU data file of a restarted product step for this machine's tasks; 0 when
    // rewritten, 1 on any failure (the task starts either way). Run in the task child.
    int adjustAffinity();
    // Whether a task instance of this machine has processors assigned.
    bool hasLocalCpus();

    // ---- fields (the starter's link and the job are the base's) ------------------------------
    Job* fullJob = nullptr;
    Step* step;
    StatusMgr* statusMgr = nullptr;
    StatusFile* statusFile = nullptr;
    Task* masterTask = nullptr;
    std::vector<StarterProcess*> processes;  // newest first
    Vector<char*> hostList;
    Environment environment;
    string runDir;
    string executablePath;
    int exitTimer = -1;
    PrologProcess* ueProlog = nullptr;
    string checkPrivOutput;
    int cleanups = 0;  // cleanupJob runs so far
    // The exit-timer delay (milliseconds).
    long long exitTimerMs = 120000;

protected:
    // The log prefix of the step and this machine's name.
    const char* sid() const { return link.stepId.c_str(); }
    const string& host() const { return link.hostName; }
};
