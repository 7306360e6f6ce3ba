#pragma once
// Checkpoints the master takes for the checkpoint/restart product: the order (94) from an
// execution daemon, the product's checkpoint program run as the job's owner on a thread of
// its own, and the updates (93) that report its start and end back to that daemon. The
// programs the master runs as a user are kept in its user-process list, where an abort
// order finds them and the shutdown ends them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/CkptOrders.h"
#include "containers/UiList.h"
#include "core/String.h"
#include "daemon/TransAction.h"
#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/Semaphore.h"

class Credential;
class Machine;

// A child the master runs as a user. The credential is referenced for the record's life.
class MasterUserProcess : public Process {
public:
    MasterUserProcess(Credential* c, const string& program, const string& step);
    ~MasterUserProcess() override;

    // Child side, before the exec: own process group, the checkpoint trace file for type 1,
    // the user's groups and identity (or the credential's message and exit 1).
    void initialize() override;
    // Child side, after a failed exec.
    void exec_failure() override;

    int get_ref(const char* label);
    // Destroys the record at 0.
    int rel_ref(const char* label);
    int display_ref() const { return refCount_; }
    virtual int type() const { return 0; }

    Credential* credential;
    string programName;
    string stepId;
    // Filled in the parent before the start: the trace file prefix ("<log directory>/ckptlog."),
    // empty when checkpoint tracing is off.
    std::string swcrLogPrefix;
    // The program's environment, made in the parent: the master's own with BV_SWCR_LOG naming
    // the trace file, its process id left for the child to fill in. Null when the master's
    // environment is used as it is. A child forked from the threaded master allocates nothing.
    char* const* prepareEnvironment();

private:
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    size_t pidAt_ = 0;  // where the child writes its process id in the last entry, 0: no entry
    Semaphore refLock_{1, 0};
    int refCount_ = 0;
};

class MasterUserSwcrCheckpointProcess : public MasterUserProcess {
public:
    using MasterUserProcess::MasterUserProcess;
    int type() const override { return 1; }
    // Set by an abort order that a limit of the step caused; read under the list's lock.
    bool abortFlag = false;
};

// The master's running user processes; every entry carries one reference.
class MasterUserProcessList {
public:
    // Starts `p` with `start` (0: started) and adds it (taking the list's reference) under the
    // lock, so that an abort that comes once the program runs finds it; the start's result.
    int startAndAdd(MasterUserProcess* p, const std::function<int()>& start);
    // Takes `p` off (dropping the list's reference); answers its abort flag first.
    bool remove(MasterUserProcess* p);
    // The first checkpoint program of the step: SIGINT (as root), its abort flag set when
    // `limitAbort`. False when none runs.
    bool abortCheckpoint(const string& stepId, bool limitAbort);
    // SIGTERM to every process of the list.
    void terminateAll();
    int count();

    Semaphore lock{1, 0, "user_process_list_lock"};

private:
    UiList<MasterUserProcess> list_;
};

// What an order's run needs from its daemon: where the updates go, the list, the programs.
// The master gives its own; tests and the benchmark give theirs.
class MasterCkptServices {
public:
    virtual ~MasterCkptServices() = default;
    virtual MasterUserProcessList& userProcesses() = 0;
    // Queues an update (93) to the execution daemon of `m`; takes the transaction over.
    virtual void queueToStartd(Machine* m, OutboundTransAction* tx) = 0;
    // The directory of the configured starter program (the product's programs are there).
    virtual std::string programDirectory() = 0;
    // The log directory (the checkpoint program's trace file goes there).
    virtual std::string logDirectory() = 0;
    // Whether root's jobs may run here.
    virtual bool allowRootJobs() = 0;
};

// The checkpoint order. A start order runs the program on a thread of its own, which holds a
// reference on the handler until it has sent the end.
class MasterCkptOrderInboundTransaction : public InboundTransAction {
public:
    MasterCkptOrderInboundTransaction(BvStream& s, Machine* m);
    void do_command() override;
    // The thread's body: runs the program and reports its end.
    void runCkptProcess();
    static void ckptProcessThread(void* self);

    // The program's argument vector (without the path) for an order.
    static std::vector<std::string> ckptCommand(const SnapwellCkptParms& p);
    // "<dir>/ckpt_1" when the directory's newest checkpoint is ckpt_0 (tag 0), else "<dir>/ckpt_0".
    static std::string ckptTarget(const std::string& dir);

    // The services the handler uses; the master's own unless a test sets others.
    static MasterCkptServices* services;

    time_t startTime = 0;
    Machine* requestingMachine = nullptr;
    SnapwellCkptParms parms;

private:
    // Refusal: the 2512-753 text, sent as event 4 when the step and the machine are known.
    void refuse(const char* reason, int line, CkptUpdateData* u);
    void queueUpdate(CkptUpdateData* u);
};

// The update of an order's progress to the execution daemon of the requesting machine.
CkptUpdateData* newMasterCkptUpdate(int event, const string& stepId, int startTime);
