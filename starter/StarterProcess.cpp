/*
 * Starts the programs of a step, signals them and turns their ends into calls of the job manager.
 * The spawn methods store what to run in the object, take root's identity, start the child and go
 * back to the administrator's. In a forked child initialize() prepares signals, log and
 * descriptors, and execIt() then replaces the process or reports why it could not. In the starter
 * terminated() posts the exit handling to the dispatcher. The user-environment prolog differs: its
 * exit is passed on when both its process and its output pipe have ended, in whichever order, or
 * when a step termination gives up the output.
 */
#include "starter/StarterProcess.h"
#include "starter/StarterLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/KernelPath.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "core/ProcStat.h"
#include "daemon/BvNetProcess.h"
#include "daemon/SingleThread.h"
#include "starter/Environment.h"
#include "starter/JobMgrBase.h"
#include "starter/StepAccess.h"

namespace {

// Totals at the previous call of childUsageSinceLast. The kernel only ever adds to
// RUSAGE_CHILDREN, so one child's share has to be found by subtraction. The value is shared by all
// process objects and is read and replaced on the dispatcher.
struct rusage g_lastChildren {};

// The starter's orders, which reach a child as plain signals.
const int kChildOrders[] = {SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGPIPE};

// The log of a child: nothing. A child must not write into the starter's log, nor into
// the descriptors it hands to the user's program.
class SilentSink : public PrinterObj {
public:
    int open(char*) override { return 0; }
    // The sink owns the message it is handed, so it is freed here although nothing is printed.
    int dprintfx(string* m) override {
        delete m;
        return 0;
    }
    int dcopy(char*) override { return 0; }
    const char* getName() override { return "silent"; }
};

// Child side: keeps descriptors 0 to 2 and closes every other one, so that the program
// inherits none of the starter's sockets, pipes or log file.
void closeOtherDescriptors() {
    // One call covers every number from 3 up. The loop below serves where the kernel does not
    // offer it.
    if (::close_range(3, ~0U, 0) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit, and a huge limit would make the loop slow, so
    // both cases use 65536.
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) ::close(fd);
}

// Usage of the children reaped since the last call.
struct rusage childUsageSinceLast() {
    struct rusage now {};
    ::getrusage(RUSAGE_CHILDREN, &now);
    // Starts from the full totals. Fields not subtracted below, such as ru_maxrss, therefore keep
    // the value for all reaped children.
    struct rusage d = now;
    auto sub = [](timeval& a, const timeval& b) {
        a.tv_sec -= b.tv_sec;
        a.tv_usec -= b.tv_usec;
        // Borrows a second when the microseconds go negative: 5.100000 less 3.900000 first gives 2
        // s and -800000 us, then 1 s and 200000 us.
        if (a.tv_usec < 0) {
            a.tv_usec += 1000000;
            --a.tv_sec;
        }
    };
    sub(d.ru_utime, g_lastChildren.ru_utime);
    sub(d.ru_stime, g_lastChildren.ru_stime);
    d.ru_minflt -= g_lastChildren.ru_minflt;
    d.ru_majflt -= g_lastChildren.ru_majflt;
    d.ru_inblock -= g_lastChildren.ru_inblock;
    d.ru_oublock -= g_lastChildren.ru_oublock;
    d.ru_nvcsw -= g_lastChildren.ru_nvcsw;
    d.ru_nivcsw -= g_lastChildren.ru_nivcsw;
    // The new totals become the base of the next call; without this a child's usage would be
    // counted again for the one after it.
    g_lastChildren = now;
    return d;
}

// The fork runs as root (the child's set-up needs it); the starter then takes the
// administrator's identity again. A start that cannot be made as root is not made.
int raiseForFork(const char* what) {
    if (::setreuid(0, 0) == 0) return 0;
    // Logging may change errno, so it is saved here and put back for the caller, who sees why the
    // identity was refused.
    int err = errno;
    dprintfx(D_ALWAYS, "%s Cannot set the real and effective user ids to 0 to start the %s: errno=%d [%s]\n",
             StarterLog::step_id.c_str(), what, err, std::strerror(err));
    errno = err;
    return -1;
}

// Runs after a start whether it worked or not, and leaves errno as the start set it. Without a job
// manager the identity stays root.
void lowerAfterFork(const JobMgrBase* mgr) {
    uid_t admin = mgr ? mgr->link.adminUid : 0;
    int err = errno;
    // Only the effective id is lowered. The real id stays 0, which is what lets the next
    // raiseForFork succeed.
    if (::seteuid(admin) != 0)
        dprintfx(D_ALWAYS, "%s Cannot set the effective user id back to %d after a start: errno=%d [%s]\n",
                 StarterLog::step_id.c_str(), (int)admin, errno, std::strerror(errno));
    errno = err;
}

}  // namespace

StarterProcess::StarterProcess(JobMgrBase* mgr, int k) : jobMgr(mgr), kind(k) {}

StarterProcess::~StarterProcess() {
    // Closing index 0 also takes the descriptor off the dispatcher, which holds a pointer to this
    // object.
    closePipe(0);
    closePipe(1);
}

int StarterProcess::initPipe() {
    // The write end stays open across exec, while the read end does not. The starter's own copy of
    // the write end must be closed with closePipe(1) after the start, since a pipe reports its end
    // only when no write end is left open.
    int rc = ::pipe(pipe_);
    if (rc < 0) return rc;
    ::fcntl(pipe_[0], F_SETFD, FD_CLOEXEC);
    SingleThread::register_fd(pipe_[0], &StarterProcess::processPipeReady, this);
    return rc;
}

// May be called repeatedly: a closed end is marked -1 and is then skipped.
void StarterProcess::closePipe(int index) {
    if (index != 0 && index != 1) return;
    if (pipe_[index] < 0) return;
    // Unregistered before the close, because the number can be given to another file as soon as it
    // is free.
    if (index == 0) SingleThread::unregister_fd(pipe_[0]);
    ::close(pipe_[index]);
    pipe_[index] = -1;
}

// The dispatcher takes a plain function, so the object travels as its argument and the virtual
// readPipe picks the reader for the kind.
void StarterProcess::processPipeReady(void* arg) { static_cast<StarterProcess*>(arg)->readPipe(); }

// The name is worked out once and kept, and one given through setName wins over the kind's. The
// pointer points into name_, so it is good until the name changes.
const char* StarterProcess::name() {
    if (!name_.empty()) return name_.c_str();
    switch (kind) {
    case PROLOG: name_ = "prolog"; break;
    case UE_PROLOG: name_ = "user environment prolog"; break;
    case CHECK_PRIV: name_ = "check privilege program"; break;
    case MASTER_TASK: name_ = "program"; break;
    case TASK: name_ = "task"; break;
    case EPILOG: name_ = "epilog"; break;
    case UE_EPILOG: name_ = "user environment epilog"; break;
    case SWCR_CHECKPOINT: name_ = "bv_swcr-checkpoint"; break;
    case CKPT_STARTER: name_ = "bvckptstarter"; break;
    // Kinds without an entry, such as HALT, yield an empty string unless setName was called.
    default: break;
    }
    return name_.c_str();
}

// ---- starting ---------------------------------------------------------------------------

int StarterProcess::setpenv(int nfds, const int* fds, const char* user, int mode, char** env, char** argv, bool) {
    // Mode 1 sends execIt through the owner's identity switch; mode 0 runs the path as it is.
    mode_ = 1;
    user_ = user ? user : "";
    (void)mode;
    path_ = !execPath.empty() ? execPath : string(argv && argv[0] ? argv[0] : "");
    // Just the pointers are kept, here and for env, so the caller's arrays must stay in place
    // until the start has returned.
    argv_ = argv;
    env_ = env;
    nfds_ = nfds;
    // Entries not supplied become -1, which initialize() leaves alone. With nfds 2 and {7, 9} the
    // result is {7, 9, -1}.
    for (int i = 0; i < 3; ++i) fds_[i] = (fds && i < nfds) ? fds[i] : -1;
    if (raiseForFork(name()) != 0) return -1;
    int rc = spawnv(nullptr, 0, nullptr, path_.c_str(), argv);
    lowerAfterFork(jobMgr);
    // A positive result is folded to 0, so callers test for nonzero and take the process number
    // from pid().
    return rc < 0 ? rc : 0;
}

int StarterProcess::spawnDirect(const char* path, char** argv, char** env, const int* fds) {
    mode_ = 0;
    path_ = path;
    argv_ = argv;
    env_ = env;
    // Without descriptors the count is -1, and initialize() then moves nothing onto 0 to 2.
    nfds_ = fds ? 3 : -1;
    for (int i = 0; i < 3; ++i) fds_[i] = fds ? fds[i] : -1;
    if (raiseForFork(name()) != 0) return -1;
    int rc = spawnv(nullptr, 0, nullptr, path, argv);
    lowerAfterFork(jobMgr);
    return rc < 0 ? rc : 0;
}

int StarterProcess::spawnAsOwner(const char* path, char** argv, char** env, const int* fds, mode_t umask) {
    ChildPlan plan;
    // Falls back to the ordinary start when there is no job manager or the owner's identity cannot
    // be laid out beforehand.
    if (!jobMgr || !stepaccess::ownerIdentityPlan(jobMgr->job, plan)) return spawnDirect(path, argv, env, fds);
    nfds_ = fds ? 3 : -1;
    for (int i = 0; i < 3; ++i) fds_[i] = plan.fds[i] = fds ? fds[i] : -1;
    plan.umask = static_cast<int>(umask);
    // As the forked child's set-up does: 1 when the identity cannot be taken, 4 when the program
    // cannot be run.
    plan.identityFailureExit = 1;
    plan.execFailureExit = 4;
    return spawnPlannedAsRoot(plan, path, argv, env);
}

int StarterProcess::spawnPlannedAsRoot(const ChildPlan& given, const char* path, char** argv, char** envp) {
    // The child's signals as a forked child's set-up leaves them.
    ChildPlan plan = given;
    // The plan needs its own list because initialize() does not run for such a start. Ignored
    // signals stay ignored across exec, so they have to be put back to default explicitly.
    plan.defaultSignals.assign(std::begin(kChildOrders), std::end(kChildOrders));
    plan.defaultSignals.push_back(SIGCHLD);
    mode_ = 0;
    path_ = path;
    argv_ = argv;
    env_ = envp;
    if (raiseForFork(name()) != 0) return -1;
    int rc = spawnPlanned(nullptr, plan, path, argv, envp);
    lowerAfterFork(jobMgr);
    return rc < 0 ? rc : 0;
}

void StarterProcess::initialize() {
    // The starter's orders must reach the child as plain signals from here on.
    for (int s : kChildOrders) ::signal(s, SIG_DFL);
    // Static because the printer stays registered after this function returns and is still in
    // place while execIt runs.
    static Printer silent(new SilentSink(), 1);
    Printer::setDefPrinter(&silent);
    dprintf_set_printer(&silent);
    // For {7, 9, 9} descriptor 0 becomes a copy of 7, and 1 and 2 become copies of 9. This comes
    // before the closing step below, which would otherwise close 7 and 9 before they were copied.
    if (nfds_ > 0) {
        for (int i = 0; i < nfds_ && i < 3; ++i)
            if (fds_[i] >= 0 && fds_[i] != i) ::dup2(fds_[i], i);
    }
    closeOtherDescriptors();
    // The kind's own set-up comes last, so whatever it opens is not closed by the step above.
    jobMgr->initChild(this);
}

void StarterProcess::execIt() {
    // The arguments joined by blanks, for failure messages only; the program itself gets argv_
    // untouched.
    string command;
    for (char** a = argv_; a && *a; ++a) {
        command += *a;
        command += " ";
    }
    if (mode_ == 0) {
        ::execve(path_.c_str(), argv_, env_);
        // execve returns only on failure, and exec_failure does not return, so mode 0 never
        // reaches the owner's part below.
        exec_failure(command.c_str(), nullptr);
    }
    string pwdMessage;
    // The result is not used: a bad directory does not stop the start. Its message is just added
    // to the report if the start itself fails.
    pwd_check(env_, command.c_str(), pwdMessage);
    int err = stepaccess::execAsOwner(jobMgr, user_.c_str(), path_.c_str(), argv_, env_);
    // execAsOwner hands back an error number, while exec_failure reads errno.
    errno = err;
    exec_failure(command.c_str(), pwdMessage.empty() ? nullptr : pwdMessage.c_str());
}

int StarterProcess::pwd_check(char** env, const char* command, string& message) {
    if (!env) return 0;
    const char* dir = nullptr;
    // There is no break on a match, so the last PWD= entry wins. Adding 4 steps over "PWD=".
    for (char** e = env; *e; ++e)
        if (std::strncmp(*e, "PWD=", 4) == 0) dir = *e + 4;
    if (!dir) return 0;
    int err = 0;
    // Only a failing stat is tried again, up to three times without a pause. Once the path is
    // found, its type and search permission settle the answer at once.
    for (int i = 0; i < 3; ++i) {
        struct stat st;
        if (::stat(dir, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (::access(dir, X_OK) == 0) return 0;
                err = errno;
            } else {
                err = ENOTDIR;
            }
            break;
        }
        err = errno;
    }
    message = string::format(
        "stat check of directory \"%s\" when setting up the execution environment for command \"%s\" returned "
        "errno=%ld [%s]\n",
        dir, command, (long)err, std::strerror(err));
    return 1;
}

void StarterProcess::exec_failure(const char* command, const char* extra) {
    // Taken first, since formatting and the stat below can overwrite it.
    int err = errno;
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 19, 29, "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                 jobMgr ? jobMgr->link.programBase : "Brev_starter", name(), (long)err,
                 std::strerror(err), command);
    // These two kinds tell their outcome by exit status 4 and send no message. The others report
    // through the job manager and leave with 255.
    if (kind == CHECK_PRIV || kind == CKPT_STARTER) ::_exit(4);
    if (extra) msg += extra;
    // Cuts out the first word: " /bin/x -a " gives "/bin/x". That word is argv[0], which may
    // differ from the path that was run when execPath is set.
    string cmd(command);
    while (cmd.length() && cmd[0] == ' ') cmd = cmd.substr(1);
    int blank = cmd.find(' ');
    string first = blank >= 0 ? cmd.substr(0, blank) : cmd;
    struct stat st;
    if (::stat(first.c_str(), &st) != 0) {
        int e2 = errno;
        msg += string::format("stat check of command \"%s\" returned errno=%ld [%s]\n", first.c_str(), (long)e2,
                              std::strerror(e2));
    }
    // A prolog's failure is reported on the startd socket, that of the remaining kinds on the
    // child socket.
    const char* path = kind == PROLOG ? jobMgr->link.startdSocketPath.c_str() : jobMgr->link.childSocketPath.c_str();
    jobMgr->startupFailure(msg, path);
    ::_exit(255);
}

// ---- signals ------------------------------------------------------------------------

int StarterProcess::signalProcess(int sig) {
    // kill() gives 0 and -1 special meanings, the caller's own group and every process it may
    // signal, so they must not get through.
    if (pid() <= 0) return -1;
    NetProcess::setEuid(0);
    // A stopped process would not act on most signals until continued, so it is woken first. An
    // order that is itself SIGCONT is sent once.
    if (sig != SIGCONT) ::kill(pid(), SIGCONT);
    int rc = ::kill(pid(), sig);
    // Saved before the identity is changed back, which may alter errno.
    int err = errno;
    NetProcess::unsetEuid();
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s Cannot send signal %d to process %d: errno=%d [%s]\n", StarterLog::step_id.c_str(), sig,
                 (int)pid(), err, std::strerror(err));
    return rc;
}

int StarterProcess::signalProcessGroup(int sig) {
    if (pid() <= 0) return -1;
    // A negative number addresses a group, so -pid() is right only if the child leads its own.
    // Otherwise, or when getpgid fails, the single process is signalled.
    if (::getpgid(pid()) != pid()) return signalProcess(sig);
    NetProcess::setEuid(0);
    if (sig != SIGCONT) ::kill(-pid(), SIGCONT);
    int rc = ::kill(-pid(), sig);
    int err = errno;
    NetProcess::unsetEuid();
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s Cannot send signal %d to process group %d: errno=%d [%s]\n", StarterLog::step_id.c_str(), sig,
                 (int)pid(), err, std::strerror(err));
    return rc;
}

// ---- exits ----------------------------------------------------------------------------

void StarterProcess::terminated() {
    // The process manager may report from its own context; the job manager runs on the
    // dispatcher.
    SingleThread::post([this] {
        usage = childUsageSinceLast();
        dispatchExit();
    });
}

// Exit handling can delete this object, as swcrCheckpointExit does, so the callers here make this
// their last step.
void StarterProcess::dispatchExit() { jobMgr->childExited(this); }

TaskProcess::~TaskProcess() { stepaccess::clearTaskProcess(taskInstance, this); }

void TaskProcess::readPipe() { jobMgr->readPipeFromTask(this); }

// ---- the user-environment prolog's output ------------------------------------------------

PrologProcess::PrologProcess(JobMgrBase* mgr, Environment* env, StatusFile* sf)
    : StarterProcess(mgr, UE_PROLOG), environment(env), statusFile(sf) {}

// The buffer comes from malloc and realloc, so it goes back through free, which accepts null.
PrologProcess::~PrologProcess() { std::free(buffer); }

char* PrologProcess::skipBlank(char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    return p;
}

// Returns the first character that is not a letter, digit or underscore. It returns p itself if
// there is none to skip, and stops at the terminating zero.
char* PrologProcess::skipId(char* p) {
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_') ++p;
    return p;
}

void PrologProcess::processLine(char* line) {
    const char* sid = StarterLog::step_id.c_str();
    dprintfx(D_FULLDEBUG, "%s Command from user environment prolog : %s\n", sid, line);
    if (std::strncmp(line, "env", 3) != 0) {
        dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", sid, line);
        return;
    }
    // For "env  LANG=C x" this passes "env", then the blanks, leaves id at "LANG=C x" and stops p
    // at the "=". A blank before the "=" is a syntax error.
    char* p = skipId(line);
    p = skipBlank(p);
    char* id = p;
    p = skipId(p);
    if (*p != '=') {
        dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", sid, line);
        return;
    }
    // Takes everything from the name to the end of the line, so blanks in the value are kept.
    string text(id);
    environment->addUserVar(&text, statusFile);
}

// Does one read per call, interprets the complete lines and keeps the unfinished rest for the next
// call. A capacity of 0 means no buffer yet, and -1 means the data is thrown away.
void PrologProcess::readPipe() {
    const char* sid = StarterLog::step_id.c_str();
    int fd = pipe_[0];
    if (!buffer && capacity >= 0) {
        buffer = static_cast<char*>(std::malloc(4096));
        if (!buffer) {
            dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s]\n", sid, ENOMEM, std::strerror(ENOMEM));
            dprintfx(D_ALWAYS, "%s Data in pipe will be ignored.\n", sid);
            capacity = -1;  // drain without interpreting
        } else {
            capacity = 4096;
            length = 0;
        }
    }
    // Reading goes on even without a buffer, since a full pipe would block the program that writes
    // into it.
    if (capacity < 0) {
        char sink[4096];
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n < 1) goto closed;
        return;
    }
    // One byte is kept for the terminating zero. The buffer doubles from 4096 up to 65536, so a
    // line is given up once 65535 characters have come without a newline.
    if (length >= capacity - 1) {
        if (capacity * 2 <= 65536) {
            char* bigger = static_cast<char*>(std::realloc(buffer, capacity * 2));
            // When realloc fails the old block is still valid, so it stays in use at its old size.
            if (!bigger) {
                buffer[length] = 0;
                dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s], ignored.\n", sid, ENOMEM,
                         std::strerror(ENOMEM));
                dprintfx(D_ALWAYS, "%s So this buffer cannot handle long lines (buffer length is %d).\n", sid, capacity);
                dprintfx(D_ALWAYS, "%s The data in buffer will be ignored: %s\n", sid, buffer);
                length = 0;
            } else {
                buffer = bigger;
                capacity *= 2;
            }
        } else {
            buffer[length] = 0;
            dprintfx(D_ALWAYS, "%s The line in pipe buffer is too long (exceeds line length limitation %d), %s\n", sid,
                     65536, buffer);
            dprintfx(D_ALWAYS, "%s The line will be ignored.\n", sid);
            length = 0;
            // What follows up to the next newline still belongs to the dropped line and must not
            // be taken for a command.
            discarding = true;
        }
    }
    {
        // The check above leaves room for at least one byte, so a result of 0 means the end of the
        // pipe and not a request for nothing.
        ssize_t n = ::read(fd, buffer + length, capacity - length - 1);
        if (n < 1) {
            if (n < 0) dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid, errno, std::strerror(errno));
            goto closed;
        }
        length += (int)n;
        buffer[length] = 0;
        char* start = buffer;
        char* nl;
        while ((nl = std::strchr(start, '\n')) != nullptr) {
            *nl = 0;
            if (discarding)
                discarding = false;  // the rest of the long line ends here
            else
                processLine(start);
            start = nl + 1;
        }
        // After "env A=1\nenv B" (13 characters) start is at 8, so 5 characters move to the front
        // and wait for the rest of their line.
        int left = length - (int)(start - buffer);
        if (discarding) left = 0;  // still inside the dropped line
        std::memmove(buffer, start, left);
        length = left;
        buffer[length] = 0;
        if (length > 0) dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", sid, length, buffer);
        return;
    }
closed:
    pipeClosed = true;
    closePipe(0);
    // If the program is still running, terminated() passes the exit on later. This way the
    // variables it printed are in the environment before its exit is handled.
    if (processEnded) StarterProcess::dispatchExit();
}

void PrologProcess::terminated() {
    SingleThread::post([this] {
        // Taken at once and not when the pipe closes, so that children reaped in between are not
        // added to this one's usage.
        usage = childUsageSinceLast();
        processEnded = true;
        if (pipeClosed) StarterProcess::dispatchExit();
        else if (terminating) stopAwaitingOutput();
    });
}

namespace {
// The processes of process group `pgid`, each with its real user id, from the kernel's
// process table.
std::vector<std::pair<pid_t, int>> groupMembers(pid_t pgid) {
    std::vector<std::pair<pid_t, int>> out;
    string procDir = brev::kernelPath("/proc");
    DIR* d = ::opendir(procDir.c_str());
    // An unreadable process table gives an empty list, and stepTerminating then signals nobody.
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long n = std::strtol(e->d_name, &end, 10);
        if (n <= 0 || !end || *end) continue;
        std::string base = std::string(procDir.c_str()) + "/" + e->d_name;
        brev::ProcStat st;
        // A process can vanish during the scan; its stat file then cannot be read and it is left
        // out.
        if (!brev::readProcStat(base + "/stat", st) || st.pgrp != pgid) continue;
        std::ifstream status(base + "/status");
        // Stays -1 if no Uid line can be read. That never equals a valid owner, so the whole group
        // is then left unsignalled.
        int uid = -1;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0) {
                // The first number after "Uid:" is the real user id; atoi skips the tab before it.
                uid = std::atoi(line.c_str() + 4);
                break;
            }
        out.emplace_back((pid_t)n, uid);
    }
    ::closedir(d);
    return out;
}
}  // namespace

void PrologProcess::stepTerminating(int sig, int ownerUid) {
    terminating = true;
    // If the program still runs, the flag set above makes terminated() stop waiting later. If the
    // pipe is closed there is no output left to give up.
    if (!processEnded || pipeClosed) return;
    const char* sid = StarterLog::step_id.c_str();
    // The program was the leader of its own process group; the group's number stays taken while
    // a member lives. Its members are signalled one by one, and only when every one of them is
    // the owner's, so that a number given to another group since is never signalled.
    std::vector<std::pair<pid_t, int>> members = groupMembers(pid());
    // A negative owner id means no known owner, and nothing is signalled.
    bool owners = ownerUid >= 0;
    for (auto& m : members)
        if (m.second != ownerUid) owners = false;
    if (owners && !members.empty()) {
        NetProcess::setEuid(0);
        for (auto& m : members) {
            // Process 1 is never signalled, whatever group it is found in.
            if (m.first <= 1) continue;
            dprintfx(D_ALWAYS, "%s Sending signal %d to process %d left by the %s.\n", sid, sig, (int)m.first, name());
            if (sig != SIGCONT) ::kill(m.first, SIGCONT);
            ::kill(m.first, sig);
        }
        NetProcess::unsetEuid();
    }
    // Posted so that the exit handling does not run inside the caller. The pipe may reach its end
    // before this runs, hence the second look at pipeClosed.
    SingleThread::post([this] {
        if (!pipeClosed) stopAwaitingOutput();
    });
}

void PrologProcess::stopAwaitingOutput() {
    dprintfx(D_ALWAYS, "%s The %s has ended and the step is being terminated: its output is not awaited.\n",
             StarterLog::step_id.c_str(), name());
    // Set before the exit is passed on, so that the other paths see the pipe as finished.
    pipeClosed = true;
    closePipe(0);
    StarterProcess::dispatchExit();
}
