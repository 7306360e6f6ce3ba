#pragma once
// A program the starter runs for its step: prolog, user-environment prolog, privilege
// check, the master task and other tasks, epilogs, checkpoint helpers. The kind decides
// the child-side set-up (run between fork and exec) and the exit handling of the job
// manager.
#include <sys/resource.h>

#include "core/String.h"
#include "thread/Process.h"

class Environment;
class JobMgrBase;
class StatusFile;
class TaskInstance;

class StarterProcess : public Process {
public:
    enum Kind {
        PROLOG = 0,
        UE_PROLOG = 1,
        CHECK_PRIV = 2,
        MASTER_TASK = 3,
        TASK = 4,
        EPILOG = 5,
        UE_EPILOG = 6,
        CKPT_STARTER = 7,
        HALT = 8,
        SWCR_CHECKPOINT = 11,
    };

    StarterProcess(JobMgrBase* mgr, int kind);
    ~StarterProcess() override;

    // ---- the pipe from the child ---------------------------------------------------------
    int initPipe();
    int processPipe(int index) const { return (index == 0 || index == 1) ? pipe_[index] : -1; }
    void closePipe(int index);
    static void processPipeReady(void* arg);
    virtual void readPipe() {}

    // ---- start and signals ---------------------------------------------------------------
    // Forks and, in the child, runs the kind's set-up and then the program as `user`
    // (through the owner identity switch, which ends the child when it fails). fds are
    // the child's descriptors 0..nfds-1 (nfds < 0: none handed over). Returns 0 in the
    // starter, or the negative result of the fork.
    int setpenv(int nfds, const int* fds, const char* user, int mode, char** env, char** argv, bool);
    // The program setpenv runs when it is not argv[0] (argv[0] then only names it).
    string execPath;
    // Forks and runs `path` directly with `env` (administrator's programs, bvcheckpriv).
    int spawnDirect(const char* path, char** argv, char** env, const int* fds);
    // Runs `path` with `env` as the step's owner with `umask`, and nothing else set up (the
    // kind's set-up in the child is not run): started without a fork where the owner's identity
    // can be laid out beforehand, else as spawnDirect.
    int spawnAsOwner(const char* path, char** argv, char** env, const int* fds, mode_t umask);
    // Starts `path` as `plan` says, from root's identity (the starter's own is taken back after).
    int spawnPlannedAsRoot(const ChildPlan& plan, const char* path, char** argv, char** envp);

    int signalProcess(int sig);
    int signalProcessGroup(int sig);

    const char* name();
    void setName(const string& n) { name_ = n; }

    // The working directory named by the last PWD= entry of env; 0 when usable.
    static int pwd_check(char** env, const char* command, string& message);
    using Process::exec_failure;
    [[noreturn]] void exec_failure(const char* command, const char* extra);

    // ---- Process hooks -----------------------------------------------------------------
    void initialize() override;
    void execIt() override;
    void terminated() override;
    // Runs the kind's exit handling of the job manager (on the dispatcher).
    virtual void dispatchExit();

    JobMgrBase* jobMgr;
    int kind;
    bool startupFailed = false;
    struct rusage usage {};

protected:
    int pipe_[2] = {-1, -1};
    string name_;
    // What execIt runs.
    int mode_ = 0;  // 0 direct, 1 as the owner
    string user_;
    string path_;
    char** argv_ = nullptr;
    char** env_ = nullptr;
    int nfds_ = -1;
    int fds_[3] = {-1, -1, -1};
};

class TaskProcess : public StarterProcess {
public:
    TaskProcess(JobMgrBase* mgr, int kind, TaskInstance* ti) : StarterProcess(mgr, kind), taskInstance(ti) {}
    ~TaskProcess() override;
    void readPipe() override;

    TaskInstance* taskInstance;
    string command;
};

// The user-environment prolog: its standard output carries "env NAME=value" lines.
class PrologProcess : public StarterProcess {
public:
    PrologProcess(JobMgrBase* mgr, Environment* env, StatusFile* sf);
    ~PrologProcess() override;
    void readPipe() override;
    void terminated() override;

    static char* skipBlank(char* p);
    static char* skipId(char* p);
    // Interprets one line of the program's output.
    void processLine(char* line);
    // The step is being ended: its output is no longer awaited once the program has ended,
    // since a process that the program left behind may hold the pipe for as long as it lives.
    // What the program left in its process group (the owner's processes only) gets `sig`.
    void stepTerminating(int sig, int ownerUid);

    Environment* environment;
    StatusFile* statusFile;
    char* buffer = nullptr;
    int capacity = 0;
    int length = 0;
    bool discarding = false;
    bool pipeClosed = false;
    bool processEnded = false;
    bool terminating = false;

private:
    void stopAwaitingOutput();
};
