#pragma once
// Child processes.
//
// Process::spawnv/spawnve/spawnl start a child through the process manager: fork, the
// object's initialize() in the child, then execv/execve of the path. The child's standard
// input, output and error come from fds[0..2] when given (null: inherited). When the child
// ends, the manager stores its wait status, calls terminated() and posts the exit event with
// the status. The manager learns of exits from a SIGCHLD handler installed once, and also
// looks at its children now and then, so a program that blocks SIGCHLD still hears of them.
// Only the manager's own children are reaped.
//
// spawn returns once the child has started its program or failed to: a failed exec answers
// -errno (the child is taken back and no exit is posted). So initialize() in the child must not
// wait for the parent.
#include <sys/types.h>

#include <mutex>
#include <vector>

#include "core/String.h"

class SynchronizationEvent;
class FileDesc;
class Process;

namespace brev {
// Descriptor number of a FileDesc; set by the stream layer (lib/wire) when it starts.
// Without it, FileDesc slots are left unconnected.
extern int (*fileDescNumber)(FileDesc*);
// A FileDesc over a descriptor (taken over); set by the stream layer. Without it, Process::open
// answers -ENOSYS.
extern FileDesc* (*makeFileDesc)(int);
}  // namespace brev

// A child started without a copy of its parent: until it runs its program it shares the
// parent's memory (the starting thread waits meanwhile), so what it does before the exec is laid
// out here beforehand and done with plain system calls. From a process of some size this costs a
// fraction of a fork. The child's signals are as after a fork and exec: the handled ones at their
// default action, the ignored ones ignored (but those of defaultSignals), none blocked.
struct ChildPlan {
    int fds[3] = {-1, -1, -1};  // the child's descriptors 0..2 (-1: inherited); all others are closed
    // Taken as root before the program, in this order and each checked: the groups, the group,
    // the user; the user then must not be able to take root back.
    bool setIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    int umask = -1;  // -1: inherited
    std::vector<int> defaultSignals;
    // The child's exit code when the identity cannot be taken, or when its program cannot be
    // run; -1: the start answers -errno instead (the child reaped, no exit posted).
    int identityFailureExit = 1;
    int execFailureExit = -1;
    // Run in the child just before and just after the identity is taken, with `hookData`
    // (system calls only, no instrumented code): 0, or an errno that the start then answers
    // negated.
    int (*beforeIdentity)(void* data) = nullptr;
    int (*afterIdentity)(void* data) = nullptr;
    void* hookData = nullptr;
};

class ProcessMgr {
public:
    virtual ~ProcessMgr() {}
    // Installs the SIGCHLD handler once.
    virtual void init();
    virtual void lock() { init(); }
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // Starts the child; 0 when started, else -errno (errno set).
    virtual int spawn(Process* p);
    virtual int fork(Process* p);
    // Starts the child of the record as `plan` says, without a fork; as spawn otherwise.
    int spawnPlanned(Process* p, const ChildPlan& plan);
    // Delivers the exit of a reaped child.
    virtual void post(Process* p);

    // Reaps the manager's children that have ended and delivers their exits.
    void reap();
    // For a program of one thread with a loop of its own: no reaper thread is started; instead
    // `watch` is handed, once, the descriptor that becomes readable when a child may have
    // ended, and the loop then calls reapWoken(), and reap() now and then. Called before the
    // first child is started.
    static void reapOnLoop(void (*watch)(int fd));
    // Empties the descriptor handed to the loop and reaps.
    void reapWoken();
    int initialized() const { return initialized_; }

protected:
    int initialized_ = 0;

private:
    // Before a start: an earlier child of the object that still runs is reaped unreported.
    void retire(Process* p);
    // After a start: the child is the object's, and its end is reported to it.
    void adopt(Process* p, pid_t pid);
};

class ProcessQueuedInterrupt {
public:
    static ProcessMgr* process_manager;
    static int initial_code();
};

class Process {
public:
    Process();
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int spawnv(SynchronizationEvent* exitEvent, int flag, FileDesc** fds, const char* path,
               char* const* argv);
    int spawnve(SynchronizationEvent* exitEvent, int flag, FileDesc** fds, const char* path,
                char* const* argv, char* const* envp);
    // The arguments after path end with a null pointer.
    int spawnl(SynchronizationEvent* exitEvent, int flag, FileDesc** fds, const char* path,
               const char* arg0, ...);
    // Starts the program with three pipes and hands back the parent's ends: fds[0] writes to
    // the child's standard input, fds[1] reads its standard output, fds[2] its standard error.
    // 0 when started; -errno otherwise (nothing is handed back then).
    int open(SynchronizationEvent* exitEvent, FileDesc** fds, const char* path, char* const* argv);
    // The same with plain descriptors (close-on-exec, owned by the caller).
    int openfd(SynchronizationEvent* exitEvent, int fds[3], const char* path, char* const* argv,
               char* const* envp = nullptr);
    // Descriptor-number form: fds[0..2] (-1: inherited); fds may be null.
    int spawnfd(SynchronizationEvent* exitEvent, const int* fds, const char* path,
                char* const* argv, char* const* envp = nullptr);
    // Without a fork, as ChildPlan says; initialize() and execIt() are not called.
    int spawnPlanned(SynchronizationEvent* exitEvent, const ChildPlan& plan, const char* path,
                     char* const* argv, char* const* envp);

    // Child side: runs the program; returns only when the exec failed.
    virtual void execIt();
    virtual void init_failure() {}
    // Child side, before the exec.
    virtual void initialize() {}
    virtual void exec_failure() {}
    // Parent side, when the child has ended (from the manager's thread), before the exit event
    // is posted. An object that deletes itself here must not use its own member as the event.
    virtual void terminated() {}

    pid_t pid() const { return pid_; }
    // The wait status (as waitpid gives it) once ended, else -1.
    int exitStatus() const { return status_; }
    bool ended() const { return ended_; }
    // Sends sig to the child; 0, or -1 when it is not running.
    int kill(int sig);

private:
    friend class ProcessMgr;
    struct SpawnRecord;
    // A new record of the next start, in place of the last one.
    void freshRecord(int form, SynchronizationEvent* exitEvent, const char* path, char* const* argv,
                     char* const* envp);
    SpawnRecord* record_ = nullptr;
    pid_t pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
};
