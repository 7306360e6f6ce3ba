/*
 * Starts child processes and reports their ends. The start methods of Process fill a fresh
 * SpawnRecord and hand the object to the manager, which creates the child, waits until its exec
 * has succeeded or failed, and enters the pid in a shared table of live children. SIGCHLD puts a
 * byte into a pipe; the reaper thread, or the program's own loop in its place, reads it and calls
 * reap(), which collects ended children, calls terminated() and then posts the exit event. The
 * table, the orphans and the delivery marks share one recursive mutex.
 */
#include "thread/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "thread/Event.h"
#include "thread/Thread.h"

namespace brev {
// Hooks between FileDesc objects and descriptor numbers. While they are unset, spawn() passes over
// the fds array and open() fails with ENOSYS.
int (*fileDescNumber)(FileDesc*) = nullptr;
FileDesc* (*makeFileDesc)(int) = nullptr;
}

// path, argv and envp are the caller's pointers, not copies, and must stay valid until the start
// call returns; only spawnl() keeps its vector here. The exit event is used later, when the child
// has ended, so it must live until then.
struct Process::SpawnRecord {
    int form = 1;  // 1: argument vector; 2: with environment
    int unused = 0;
    SynchronizationEvent* exitEvent = nullptr;
    int flag = 0;
    FileDesc** fds = nullptr;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // -1 leaves the child the descriptor it inherits at that place.
    int fdNumbers[3] = {-1, -1, -1};
    std::vector<char*> ownedArgv;  // spawnl's argument vector
};

namespace {
// The manager's children and the reaper thread. Never destroyed (the reaper outlives exit).
struct Children {
    std::recursive_mutex m;
    std::condition_variable_any done;
    std::map<pid_t, Process*> live;
    // Also takes the earlier child of an object that was started again. These are waited for, so
    // that no zombie stays, but reported to nobody.
    std::set<pid_t> orphans;  // children whose Process object is gone
    // The object whose end is being delivered while the mutex is released. With deliverer it lets
    // ~Process() wait for a delivery on another thread, yet pass when terminated() deletes the
    // object on the delivering thread.
    Process* delivering = nullptr;
    std::thread::id deliverer;
    int wakeFd[2] = {-1, -1};
    bool reaperStarted = false;
    void (*loopWatch)(int fd) = nullptr;  // reaped on the program's loop, not on a thread

    static Children& get() {
        static Children* c = new Children;
        return *c;
    }
};

// Does no more than write to the non-blocking pipe, and keeps errno for the code it interrupted.
// When the pipe is full the byte can be lost: the bytes already there wake the reader, and reap()
// checks each live child, not one per byte.
void onSigchld(int) {
    int saved = errno;
    int fd = Children::get().wakeFd[1];
    if (fd >= 0) {
        char b = 1;
        ssize_t r = write(fd, &b, 1);
        (void)r;
    }
    errno = saved;
}

void reaperLoop() {
    Children& c = Children::get();
    // This thread takes SIGCHLD, whatever mask it was created with.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
    for (;;) {
        struct pollfd p = {c.wakeFd[0], POLLIN, 0};
        // The time-out lets reap() run after 250 ms without a byte, so a child whose signal was
        // missed is still collected.
        int r = poll(&p, 1, 250);
        if (r > 0) {
            char buf[64];
            while (read(c.wakeFd[0], buf, sizeof buf) > 0) {
            }
        }
        if (ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager->reap();
    }
}

ProcessMgr g_defaultManager;

ProcessMgr* requireManager() {
    ProcessMgr* m = ProcessQueuedInterrupt::process_manager;
    if (!m) {
        dprintfx(D_ALWAYS, "%s: process_manager is not set (lib/thread/Process); cannot start a child.\n",
                 dprintf_command());
        std::abort();
    }
    return m;
}
}  // namespace

ProcessMgr* ProcessQueuedInterrupt::process_manager = &g_defaultManager;

int ProcessQueuedInterrupt::initial_code() {
    return process_manager ? process_manager->initial_code() : 0;
}

void ProcessMgr::init() {
    if (initialized_) return;
    Children& c = Children::get();
    std::lock_guard<std::recursive_mutex> g(c.m);
    if (initialized_) return;
    initialized_ = 1;
    // The pipe and the reaper belong to the process, not to one manager: the init() of a second
    // manager finds them and keeps them. The pipe comes before the handler, which writes to it.
    if (c.wakeFd[0] < 0) {
        if (pipe2(c.wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) c.wakeFd[0] = c.wakeFd[1] = -1;
    }
    Thread::register_signal_handler(SIGCHLD, onSigchld);
    if (!c.reaperStarted && c.wakeFd[0] >= 0) {
        c.reaperStarted = true;
        if (c.loopWatch) c.loopWatch(c.wakeFd[0]);
        else std::thread(reaperLoop).detach();
    }
}

// Has an effect only until the first reaper is started. The loop that takes over the descriptor
// calls reapWoken() when it becomes readable.
void ProcessMgr::reapOnLoop(void (*watch)(int fd)) {
    Children& c = Children::get();
    std::lock_guard<std::recursive_mutex> g(c.m);
    if (!c.reaperStarted) c.loopWatch = watch;
}

void ProcessMgr::reapWoken() {
    Children& c = Children::get();
    char buf[64];
    // Emptied before the children are checked: one that ends after its check leaves a new byte, so
    // the loop is woken again instead of missing it.
    while (c.wakeFd[0] >= 0 && read(c.wakeFd[0], buf, sizeof buf) > 0) {
    }
    reap();
}

int ProcessMgr::fork(Process* p) { return spawn(p); }

void ProcessMgr::retire(Process* p) {
    // A child of an earlier spawn of this object that still runs is no longer reported to it
    // (the object now stands for the new child); it is still reaped.
    Children& c = Children::get();
    std::lock_guard<std::recursive_mutex> g(c.m);
    auto it = p->pid_ > 0 && !p->ended_ ? c.live.find(p->pid_) : c.live.end();
    if (it != c.live.end() && it->second == p) {
        c.live.erase(it);
        c.orphans.insert(p->pid_);
    }
}

// Hands a started child to the reaper. The fields are set before the entry goes into live, because
// from then on reap() may write the real status_ and ended_ on another thread; set afterwards,
// they would wipe out that result.
void ProcessMgr::adopt(Process* p, pid_t pid) {
    Children& c = Children::get();
    p->pid_ = pid;
    p->status_ = -1;
    p->ended_ = false;
    {
        std::lock_guard<std::recursive_mutex> g(c.m);
        c.live[pid] = p;
    }
    // The child may have ended already and its SIGCHLD found nobody waiting for it.
    if (c.wakeFd[1] >= 0) {
        char b = 1;
        ssize_t w = write(c.wakeFd[1], &b, 1);
        (void)w;
    }
}

// Returns 0 once the program runs, or a negative errno value when the start failed, in which case
// no exit is reported. With a path that does not exist, the exec fails with ENOENT (2), the child
// writes 2 into the report pipe, and the parent collects the child, sets errno to 2 and returns
// -2.
int ProcessMgr::spawn(Process* p) {
    lock();
    Process::SpawnRecord* r = p->record_;
    if (!r || !r->path || !r->argv) {
        errno = EINVAL;
        return -EINVAL;
    }
    int from[3];
    for (int i = 0; i < 3; ++i) {
        from[i] = r->fdNumbers[i];
        // A FileDesc at a place wins over the plain number there; a null entry falls back to that
        // number.
        if (r->fds && r->fds[i] && brev::fileDescNumber) from[i] = brev::fileDescNumber(r->fds[i]);
    }
    // Must come while p still holds the pid of its earlier child, since the old entry is looked up
    // by it.
    retire(p);
    // The child reports a failed exec through this pipe (closed by a successful exec).
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -errno;

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        errno = e;
        return -e;
    }
    if (pid == 0) {
        close(report[0]);
        // Move the sources out of the way first, so that swapping 0/1/2 works.
        int moved[3];
        // With from = {1, 0, -1}, copying 1 straight onto 0 would destroy the descriptor that
        // place 1 still needs. The copies at 10 or above close at the exec, while dup2() leaves 0,
        // 1 and 2 without the close-on-exec flag, so those reach the program.
        for (int i = 0; i < 3; ++i) moved[i] = from[i] >= 0 ? fcntl(from[i], F_DUPFD_CLOEXEC, 10) : -1;
        for (int i = 0; i < 3; ++i)
            if (moved[i] >= 0) dup2(moved[i], i);
        sigset_t all;
        sigemptyset(&all);
        // The signal mask survives an exec; without this the program would start with whatever the
        // calling thread had blocked.
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);  // daemons ignore it; their children should not inherit that
        p->initialize();
        p->execIt();
        // Saved before exec_failure(), which may change errno.
        int e = errno;
        p->exec_failure();
        ssize_t w = write(report[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    // While the parent held its own copy of the write end, the read below would not see end of
    // file after a successful exec.
    close(report[1]);
    p->pid_ = pid;
    p->status_ = -1;
    p->ended_ = false;

    // Wait for the exec: the pipe closes when it succeeded and carries errno when it failed.
    // The child is handed to the reaper only after that, so a failed start is never reported
    // as an exit.
    int childErr = 0;
    ssize_t n;
    do {
        n = read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means that the exec failed; after a successful one the read ends with n = 0.
    if (n == (ssize_t)sizeof childErr) {
        int st;
        // The pid is not in live yet, so reap() cannot take this child first.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        p->pid_ = -1;
        errno = childErr;
        return -childErr;
    }
    adopt(p, pid);
    return 0;
}

namespace {

// What the planned child works from; it writes only `err` and `exitedWithCode`.
struct PlannedStart {
    const ChildPlan* plan;
    const char* path;
    char* const* argv;
    char* const* envp;
    int from[3];
    const gid_t* groups;
    long groupCount;
    const int* defaults;
    size_t defaultCount;
    // The child runs in the parent's memory, so this field and the next carry its result back
    // without a pipe. The parent reads them once clone() has returned.
    volatile int err;
    volatile bool exitedWithCode;
};

// The kernel's form of a signal action (the C library's differs).
struct KernelSigaction {
    __sighandler_t handler;
    unsigned long flags;
    void (*restorer)();
    // One word of 64 signals, matching the set size of 8 bytes given to the system calls.
    unsigned long mask;
};

// Runs in the child on a stack of its own, in the parent's memory: system calls only, no
// library state touched, nothing instrumented.
[[noreturn]] __attribute__((no_sanitize("address", "undefined", "thread"))) void plannedExit(int code) {
    for (;;) syscall(SYS_exit_group, code);
}

// Ends the child before its program: with `code` where it is one, else as a failed start.
[[noreturn]] __attribute__((no_sanitize("address", "undefined", "thread"))) void plannedFail(PlannedStart* s, int code,
                                                                                             int err) {
    // An err of 0 would look like a successful start to the parent, so it becomes EINVAL.
    s->err = err ? err : EINVAL;
    // With code 5 the child exits with 5, and spawnPlanned() returns 0 and lets the end be
    // reported as any other, with wait status 1280 (5 * 256). With -1 the child exits with 127 and
    // the caller gets the negative err.
    s->exitedWithCode = code >= 0;
    plannedExit(code >= 0 ? code : 127);
}

// The order of the steps counts: handlers are reset before signals are let in, descriptors are in
// place before the hooks run, and groups and gid change before the uid, which may give up the
// right to change them.
__attribute__((no_sanitize("address", "undefined", "thread"))) int plannedChild(void* arg) {
    PlannedStart* s = static_cast<PlannedStart*>(arg);
    const ChildPlan& plan = *s->plan;
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
        // A handler must not run in the child, which shares the parent's memory, once the mask is
        // opened ahead of the exec. Ignored signals stay ignored unless the plan lists them. The
        // parent keeps its own handlers, since clone() is called without CLONE_SIGHAND.
        bool toDefault = old.handler != SIG_DFL && old.handler != SIG_IGN;
        for (size_t i = 0; i < s->defaultCount; ++i) toDefault = toDefault || s->defaults[i] == sig;
        if (!toDefault) continue;
        KernelSigaction dfl{};
        dfl.handler = SIG_DFL;
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
    // Move the sources out of the way first, so that swapping 0/1/2 works.
    long moved[3];
    for (int i = 0; i < 3; ++i) moved[i] = s->from[i] >= 0 ? syscall(SYS_fcntl, s->from[i], F_DUPFD_CLOEXEC, 10) : -1;
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0) syscall(SYS_dup3, moved[i], i, 0);
    // Also closes the copies made above. The child has a descriptor table of its own (no
    // CLONE_FILES), so nothing closes in the parent.
    if (syscall(SYS_close_range, 3, ~0U, 0) != 0)
        for (int fd = 3; fd < 65536; ++fd) syscall(SYS_close, fd);
    // Both hooks run on the child's small stack in the parent's memory, so they are bound by the
    // same limits as this function, and what they write stays visible to the parent. A nonzero
    // answer is taken as the errno value of a failed start.
    if (plan.beforeIdentity)
        if (int e = plan.beforeIdentity(plan.hookData)) plannedFail(s, -1, e);
    if (plan.setIdentity) {
        // The C library's wrappers would try to change the threads of the whole process, working
        // from state shared with the parent; the raw calls change this child alone. Ids are read
        // back after the change, so a call that answers success without full effect still ends the
        // child.
        int code = plan.identityFailureExit;
        long n = s->groupCount;
        if (syscall(SYS_setgroups, n, s->groups) != 0 || syscall(SYS_getgroups, 0, nullptr) != n) plannedFail(s, code, EPERM);
        gid_t g = plan.gid, rg = 0, eg = 0, sg = 0;
        if (syscall(SYS_setresgid, g, g, g) != 0 || syscall(SYS_getresgid, &rg, &eg, &sg) != 0 || rg != g ||
            eg != g || sg != g)
            plannedFail(s, code, EPERM);
        uid_t u = plan.uid, ru = 0, eu = 0, su = 0;
        if (syscall(SYS_setresuid, u, u, u) != 0 || syscall(SYS_getresuid, &ru, &eu, &su) != 0 || ru != u ||
            eu != u || su != u)
            plannedFail(s, code, EPERM);
        // For a user other than 0, both attempts to get user 0 back have to fail. If one succeeds,
        // the old privilege is still within reach and the child ends before its program runs.
        if (u != 0 && (syscall(SYS_setuid, 0) == 0 || syscall(SYS_setresuid, -1, 0, -1) == 0)) plannedFail(s, code, EPERM);
    }
    if (plan.umask >= 0) syscall(SYS_umask, plan.umask);
    if (plan.afterIdentity)
        if (int e = plan.afterIdentity(plan.hookData)) plannedFail(s, -1, e);
    unsigned long none = 0;
    // Signals have been blocked since spawnPlanned() filled the mask; the program starts with none
    // blocked.
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    long rc = syscall(SYS_execve, s->path, s->argv, s->envp);
    plannedFail(s, plan.execFailureExit, rc < 0 ? errno : EINVAL);
}

}  // namespace

int ProcessMgr::spawnPlanned(Process* p, const ChildPlan& plan) {
    lock();
    Process::SpawnRecord* r = p->record_;
    if (!r || !r->path || !r->argv) {
        errno = EINVAL;
        return -EINVAL;
    }
    PlannedStart s{&plan,
                   r->path,
                   r->argv,
                   r->envp ? r->envp : environ,
                   {-1, -1, -1},
                   plan.groups.data(),
                   static_cast<long>(plan.groups.size()),
                   plan.defaultSignals.data(),
                   plan.defaultSignals.size(),
                   0,
                   false};
    for (int i = 0; i < 3; ++i) s.from[i] = plan.fds[i];
    retire(p);
    const size_t stackSize = 64 * 1024;
    void* stack = mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -errno;
    // No signal handler of this process may run on the child's side before the exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // CLONE_VFORK holds the calling thread until the child has run its program or ended. So s, on
    // this frame, stays valid for the child, and the stack can be unmapped right afterwards. The
    // stack grows downwards, hence its top address.
    pid_t pid = clone(plannedChild, static_cast<char*>(stack) + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    munmap(stack, stackSize);
    if (pid < 0) {
        errno = e;
        return -e;
    }
    // The child has run its program or ended by now; where it ended before, with an exit code
    // the plan names, that is its end as any other.
    bool failedStart = s.err != 0 && !s.exitedWithCode;
    if (failedStart) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        errno = s.err;
        return -s.err;
    }
    adopt(p, pid);
    return 0;
}

void ProcessMgr::post(Process* p) {
    // Event and status are read first, because terminated() may delete p and the record with it.
    // An Event receives the wait status as its code; another kind of event is just posted.
    SynchronizationEvent* ev = p->record_ ? p->record_->exitEvent : nullptr;
    int status = p->status_;
    p->terminated();  // may delete p
    if (ev) {
        if (Event* e = dynamic_cast<Event*>(ev)) e->do_post(status);
        else ev->post_ready();
    }
}

void ProcessMgr::reap() {
    Children& c = Children::get();
    std::unique_lock<std::recursive_mutex> g(c.m);
    for (auto it = c.orphans.begin(); it != c.orphans.end();) {
        int st;
        pid_t r = waitpid(*it, &st, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD)) it = c.orphans.erase(it);
        else ++it;
    }
    // Ends are gathered first and delivered afterwards: terminated() may start or destroy
    // processes, which changes live and would upset a loop over it.
    std::vector<std::pair<pid_t, int>> ended;
    for (auto& [pid, proc] : c.live) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        // A child that some other wait call has already collected (ECHILD) ends with status -1, so
        // its owner still hears of the end.
        if (r == pid) ended.push_back({pid, st});
        else if (r < 0 && errno == ECHILD) ended.push_back({pid, -1});
    }
    for (auto& [pid, st] : ended) {
        auto it = c.live.find(pid);
        if (it == c.live.end()) continue;  // destroyed meanwhile
        Process* p = it->second;
        c.live.erase(it);
        p->status_ = st;
        p->ended_ = true;
        c.delivering = p;
        c.deliverer = std::this_thread::get_id();
        // Released so that the callbacks do not hold up other threads that start, signal or
        // destroy processes. A destructor of this same object on another thread waits on done.
        g.unlock();
        post(p);
        g.lock();
        c.delivering = nullptr;
        c.done.notify_all();
    }
}

Process::Process() {
    if (ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager->lock();
}

// Does not end a running child: its pid moves to the orphans, so it is reaped but its exit event
// is not posted. While another thread delivers this object's end the destructor waits, since that
// thread still uses the object; the delivering thread itself would wait for good.
Process::~Process() {
    Children& c = Children::get();
    std::unique_lock<std::recursive_mutex> g(c.m);
    if (pid_ > 0 && !ended_) {
        auto it = c.live.find(pid_);
        if (it != c.live.end() && it->second == this) {
            c.live.erase(it);
            c.orphans.insert(pid_);
        }
    }
    while (c.delivering == this && c.deliverer != std::this_thread::get_id()) c.done.wait(g);
    g.unlock();
    delete record_;
}

void Process::freshRecord(int form, SynchronizationEvent* exitEvent, const char* path, char* const* argv,
                          char* const* envp) {
    delete record_;
    record_ = new SpawnRecord;
    record_->form = form;
    record_->exitEvent = exitEvent;
    record_->path = path;
    record_->argv = argv;
    record_->envp = envp;
}

int Process::spawnv(SynchronizationEvent* exitEvent, int flag, FileDesc** fds, const char* path,
                    char* const* argv) {
    freshRecord(1, exitEvent, path, argv, nullptr);
    record_->flag = flag;
    record_->fds = fds;
    return requireManager()->spawn(this);
}

int Process::spawnve(SynchronizationEvent* exitEvent, int flag, FileDesc** fds, const char* path,
                     char* const* argv, char* const* envp) {
    freshRecord(2, exitEvent, path, argv, envp);
    record_->flag = flag;
    record_->fds = fds;
    return requireManager()->spawn(this);
}

int Process::spawnl(SynchronizationEvent* exitEvent, int flag, FileDesc** fds, const char* path,
                    const char* arg0, ...) {
    std::vector<char*> args;
    va_list ap;
    va_start(ap, arg0);
    for (const char* a = arg0; a; a = va_arg(ap, const char*)) args.push_back(const_cast<char*>(a));
    va_end(ap);
    args.push_back(nullptr);
    freshRecord(1, exitEvent, path, nullptr, nullptr);
    record_->flag = flag;
    record_->fds = fds;
    record_->ownedArgv = std::move(args);
    // Set after the move, so that it points into the vector the record owns.
    record_->argv = record_->ownedArgv.data();
    return requireManager()->spawn(this);
}

int Process::spawnPlanned(SynchronizationEvent* exitEvent, const ChildPlan& plan, const char* path,
                          char* const* argv, char* const* envp) {
    freshRecord(2, exitEvent, path, argv, envp);
    return requireManager()->spawnPlanned(this, plan);
}

int Process::spawnfd(SynchronizationEvent* exitEvent, const int* fds, const char* path,
                     char* const* argv, char* const* envp) {
    freshRecord(envp ? 2 : 1, exitEvent, path, argv, envp);
    if (fds)
        for (int i = 0; i < 3; ++i) record_->fdNumbers[i] = fds[i];
    return requireManager()->spawn(this);
}

int Process::openfd(SynchronizationEvent* exitEvent, int fds[3], const char* path, char* const* argv,
                    char* const* envp) {
    int p[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (int i = 0; i < 3; ++i) {
        if (pipe2(p[i], O_CLOEXEC) != 0) {
            int e = errno;
            for (int j = 0; j < i; ++j) {
                close(p[j][0]);
                close(p[j][1]);
            }
            errno = e;
            return -e;
        }
    }
    // The child reads its input from p[0][0] and writes to p[1][1] and p[2][1].
    int child[3] = {p[0][0], p[1][1], p[2][1]};
    int rc = spawnfd(exitEvent, child, path, argv, envp);
    // Saved because the close() calls below may change errno.
    int e = errno;
    // Dropped whether or not the start worked: while the parent held the write ends, reading the
    // child's output would never meet end of file.
    for (int i = 0; i < 3; ++i) close(child[i]);
    int parent[3] = {p[0][1], p[1][0], p[2][0]};
    if (rc != 0) {
        for (int i = 0; i < 3; ++i) close(parent[i]);
        errno = e;
        return rc;
    }
    // Filled in only on success. The caller now owns all three: it writes the child's input to
    // fds[0] and reads its output from fds[1] and fds[2].
    for (int i = 0; i < 3; ++i) fds[i] = parent[i];
    return 0;
}

int Process::open(SynchronizationEvent* exitEvent, FileDesc** fds, const char* path, char* const* argv) {
    if (!brev::makeFileDesc || !fds) {
        errno = ENOSYS;
        return -ENOSYS;
    }
    int raw[3];
    int rc = openfd(exitEvent, raw, path, argv);
    if (rc != 0) return rc;
    for (int i = 0; i < 3; ++i) fds[i] = brev::makeFileDesc(raw[i]);
    return 0;
}

// Comes back only when the exec failed or there is no record. Form 2 without an envp falls back to
// execv(), which passes on the current environment.
void Process::execIt() {
    if (!record_) return;
    if (record_->form == 2 && record_->envp) execve(record_->path, record_->argv, record_->envp);
    else execv(record_->path, record_->argv);
}

int Process::kill(int sig) {
    // Under the children's lock: the reaper cannot take the child (and free its pid for
    // another process) between the check and the signal.
    std::lock_guard<std::recursive_mutex> g(Children::get().m);
    // Passed on to ::kill(), a pid of 0 would mean the caller's own process group and -1 every
    // process it may signal.
    if (pid_ <= 0 || ended_) return -1;
    return ::kill(pid_, sig);
}
