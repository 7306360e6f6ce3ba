// The job manager's task side: the master task's start and its child-side set-up, the
// bookkeeping of ended tasks, and the orders that stop, pause or end the step.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CkptOrders.h"
#include "core/ProductPath.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "model/BvLimit.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "daemon/MachineQueue.h"
#include "daemon/SingleThread.h"
#include "starter/JobMgr.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"
#include "starter/StatusMgr.h"
#include "thread/Process.h"
#include "starter/StepAccess.h"

namespace {

// The job's argument text as words: blanks and tabs separate them; a part in double or
// single quotes keeps its blanks (the quotes themselves are dropped).
std::vector<string> argumentWords(const string& text) {
    // An opening quote sets inWord even before any character follows, so a quoted empty string
    // still yields an empty word. Quotes inside a word join its parts: a"b c"d x gives the two
    // words ab cd and x. A quote of one kind is plain text inside the other kind, and a backslash
    // has no special meaning. If a quote is never closed, the rest of the text belongs to the last
    // word, which the push after the loop adds.
    std::vector<string> words;
    string word;
    bool inWord = false;
    char quote = 0;
    for (int i = 0; i < text.length(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(word);
            word = string();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// One word for the shell, taken as it stands: in single quotes, a quote inside written as '\''.
string shellWord(const string& w) {
    // For example it's becomes 'it'\''s': the quoted part ends, an escaped quote stands alone, and
    // a new quoted part begins. An empty word becomes '', which the shell still counts as an
    // argument.
    string out = "'";
    for (int i = 0; i < w.length(); ++i) {
        if (w[i] == '\'')
            out += "'\\''";
        else
            out += w[i];
    }
    out += "'";
    return out;
}
// A word as it stands when the shell takes it so, else quoted.
string plainOrShellWord(const string& w) {
    // One character outside the list is enough to quote the whole word: /ckpt/run_1 stays as it
    // is, while /ckpt/run 1 becomes '/ckpt/run 1'.
    for (int i = 0; i < w.length(); ++i) {
        char c = w[i];
        if (!(std::isalnum((unsigned char)c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ','))
            return shellWord(w);
    }
    // An empty word passes the loop untouched but would vanish from the command line, so it is
    // quoted too.
    return w.empty() ? shellWord(w) : w;
}
// The index is the Linux resource number, 0 to 10. The loops over 11 resources in initTask rely on
// this order for their log lines.
const char* kRlimitNames[11] = {"CPU", "FSIZE", "DATA", "STACK", "CORE", "RSS", "NPROC", "NOFILE", "MEMLOCK", "AS", "LOCKS"};

// The task's set-up of initTask, initMasterTask and setStdio, laid out for a start without a
// fork: the child runs it with system calls only. Any step that would end a forked child with
// a start-up failure fails the planned start instead, and the task is then started with a fork,
// which meets the failure again and reports it as it always has.
struct TaskSetup {
    // A failure of the step's own limits (those with a label) ends the start; the others are
    // ignored, as the forked set-up ignores them.
    const JobMgr::TaskLimit* limits = nullptr;
    // The entries belong to the caller's vector, which must stay alive and unchanged until the
    // child has run its set-up.
    size_t limitCount = 0;
    int niceIncrement = 0;
    // The limits in force just before the change to the owner. taskAfterIdentity compares them
    // with what it finds afterwards.
    struct rlimit recorded[11];
    // Cleared when one limit cannot be read. The array is then incomplete, and taskAfterIdentity
    // skips both the directory check and the comparison of limits, as initTask does by returning
    // early.
    bool allRecorded = true;
    const char* iwd = nullptr;
    struct Open {
        int fd;
        const char* path;
        int flags;
    };
    // In the order they are opened: input, output and, when it has a file of its own, error. The
    // paths point into strings of startMasterWithoutFork.
    Open opens[3];
    int openCount = 0;
    bool errorIsOutput = false;
};

// The part of the set-up that still needs root: process group, limits and nice value. Answers 0,
// or an errno value that makes the start fail. It calls the kernel directly and is kept free of
// sanitizer instrumentation, so that no library or runtime code runs in the child at this point.
__attribute__((no_sanitize("address", "undefined", "thread"))) int taskBeforeIdentity(void* data) {
    TaskSetup* t = static_cast<TaskSetup*>(data);
    syscall(SYS_setpgid, 0, 0);
    for (size_t i = 0; i < t->limitCount; ++i)
        if (syscall(SYS_prlimit64, 0, t->limits[i].resource, &t->limits[i].value, nullptr) != 0 &&
            t->limits[i].stepLabel)
            return errno ? errno : EPERM;
    // The raw system call answers 20 minus the nice value, thus 1 to 40, where the library
    // function answers the nice value itself. With nice 5 and an increment of 3, k is 15 and the
    // new value is 20 - 15 + 3 = 8. A failed call gives -1 and leaves the nice value alone.
    long k = syscall(SYS_getpriority, PRIO_PROCESS, 0);
    if (k > 0) syscall(SYS_setpriority, PRIO_PROCESS, 0, 20 - k + t->niceIncrement);
    // Read after the step's own limits are set, so that these are the values kept across the
    // change of identity.
    for (int r = 0; r < 11; ++r)
        if (syscall(SYS_prlimit64, 0, r, nullptr, &t->recorded[r]) != 0) {
            t->allRecorded = false;
            break;
        }
    return 0;
}

// The part that runs as the owner, so that directory and files are reached with the owner's
// permissions. It follows the forked path's order: access check, limits, working directory, then
// standard files.
__attribute__((no_sanitize("address", "undefined", "thread"))) int taskAfterIdentity(void* data) {
    TaskSetup* t = static_cast<TaskSetup*>(data);
    if (t->allRecorded) {
        if (syscall(SYS_faccessat, AT_FDCWD, t->iwd, R_OK | X_OK, 0) != 0) return errno ? errno : EACCES;
        // Limits are only ever lowered to the recorded ones, never raised. A recorded soft limit
        // of 1024 against 4096 now gives 1024, while 4096 against 1024 now stays 1024. Failures
        // are ignored here, as in initTask.
        for (int r = 0; r < 11; ++r) {
            struct rlimit now;
            if (syscall(SYS_prlimit64, 0, r, nullptr, &now) != 0) continue;
            struct rlimit next = now;
            if (t->recorded[r].rlim_cur < next.rlim_cur) next.rlim_cur = t->recorded[r].rlim_cur;
            if (t->recorded[r].rlim_max < next.rlim_max) next.rlim_max = t->recorded[r].rlim_max;
            if (next.rlim_cur != now.rlim_cur || next.rlim_max != now.rlim_max)
                syscall(SYS_prlimit64, 0, r, &next, nullptr);
        }
    }
    if (syscall(SYS_chdir, t->iwd) != 0) return errno ? errno : ENOENT;
    // Closes descriptors 0 to 255 and leaves higher ones alone. When the kernel refuses the single
    // call, each one is closed in turn, and errors for those not open do not matter.
    if (syscall(SYS_close_range, 0, 255, 0) != 0)
        for (int fd = 0; fd < 256; ++fd) syscall(SYS_close, fd);
    // With the low descriptors free, each open normally gets the number it wants, since the kernel
    // hands out the lowest free one. Otherwise the file is moved to its number and the extra
    // descriptor closed.
    for (int i = 0; i < t->openCount; ++i) {
        const TaskSetup::Open& o = t->opens[i];
        long got = syscall(SYS_openat, AT_FDCWD, o.path, o.flags, 0600);
        if (got < 0) return errno ? errno : ENOENT;
        if (got != o.fd) {
            syscall(SYS_dup3, got, o.fd, 0);
            syscall(SYS_close, got);
        }
        // Error becomes a duplicate of output instead of a second open of the same file. Both then
        // share one file offset, so neither overwrites what the other wrote.
        if (o.fd == 1 && t->errorIsOutput) syscall(SYS_dup3, 1, 2, 0);
    }
    return 0;
}
}  // namespace

// The master task without a fork, where its set-up can be laid out beforehand: a plain serial
// step, not restarted, whose owner is known here. 0 when started; else nothing was started.
int JobMgr::startMasterWithoutFork(TaskProcess* p, const string& user, char** env, char** argv) {
    // Everything up to the spawn is preparation only, so each early -1 leaves runMaster free to
    // start the same process object with a fork. Restarted steps are turned away because their
    // standard files are treated differently, and so are steps with the SV_SNAPWELL flag.
    StepVars* sv = step->stepVars();
    if (!masterTaskPlannable() || (sv->flags & (StepVars::SV_RESTART | StepVars::SV_SNAPWELL))) return -1;
    ChildPlan plan;
    // ownerIdentityPlan leaves the job's credential in place.
    if (!stepaccess::ownerIdentityPlan(job, plan) || job->credential()->userName() != user) return -1;
    // The limits, as setProcessLimits sets them.
    TaskSetup t;
    // t keeps a bare pointer to this data. The vector is a local of the whole function and must
    // not be changed or go out of scope before the spawn returns.
    std::vector<TaskLimit> limits = taskLimits(*sv);
    t.limits = limits.data();
    t.limitCount = limits.size();
    t.niceIncrement = stepaccess::classNice(sv->className);
    t.iwd = sv->iwd.c_str();
    // The standard files, as setStdio opens them for a fresh start.
    string in = sv->input, out = sv->output, err = sv->error, iwd = sv->iwd;
    // These strings are named locals because t.opens holds their c_str() pointers. Passing a
    // temporary there would leave the child with a dangling path.
    string inPath = stdPath(iwd, in), outPath = stdPath(iwd, out), errPath = stdPath(iwd, err);
    const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
    t.opens[t.openCount++] = {0, inPath.c_str(), O_RDONLY};
    t.opens[t.openCount++] = {1, outPath.c_str(), writeFlags};
    // The names are compared as the step gives them, the same test setStdio makes. Equal names
    // mean a single open and a duplicate, so openCount is 2 instead of 3.
    if (out == err) t.errorIsOutput = true;
    else t.opens[t.openCount++] = {2, errPath.c_str(), writeFlags};
    // The program and its environment, as the owner's exec builds them.
    const char* path = !p->execPath.empty() ? p->execPath.c_str() : argv[0];
    Credential owner{user};
    // The planned start needs a program path, a user name and an owner that can be looked up. If
    // one is missing, the start is left to the forked path.
    if (!path || !*path || user.empty() || !owner.known()) return -1;
    std::vector<std::string> own;
    std::vector<char*> envp;
    bvloginEnvironment(owner, env, own, envp);
    plan.umask = static_cast<int>(stepUmask());
    plan.identityFailureExit = -1;
    plan.execFailureExit = -1;
    // The first hook holds what needs root, the second what must be done with the owner's rights.
    // Moving a step from one to the other changes the permissions it runs with.
    plan.beforeIdentity = taskBeforeIdentity;
    plan.afterIdentity = taskAfterIdentity;
    plan.hookData = &t;
    // Every failure becomes -1, whatever the spawn answered, as the caller only tells started from
    // not started.
    return p->spawnPlannedAsRoot(plan, path, argv, envp.data()) == 0 ? 0 : -1;
}

// ---- the master task --------------------------------------------------------------------------

int JobMgr::runMaster() {
    // Builds the command line and the environment, starts the process and only then puts it on the
    // list. Without a master task, ti and tv are null; the start still goes on, with no arguments
    // and no report to the status manager.
    TaskInstance* ti = masterTask ? masterTask->firstInstance() : nullptr;
    StepVars* sv = step->stepVars();
    string iwd = sv->iwd;
    string shell = sv->shell.empty() ? string("/bin/sh") : sv->shell;
    string user = stepaccess::ownerName(job);
    TaskProcess* p = new TaskProcess(this, StarterProcess::MASTER_TASK, ti);
    TaskVars* tv = masterTask ? masterTask->taskVars() : nullptr;
    string exe;
    // A step that is not checkpointable or that stages its executable runs the path in
    // executablePath. Otherwise the path is put together from the task's own directory and name.
    // With neither, exe stays empty.
    if (sv->checkpoint == StepVars::CKPT_NOT_CHECKPOINTABLE || sv->execStaging != 0)
        exe = executablePath;
    else if (tv)
        exe = tv->executableDir() + "/" + tv->executableName();
    // The program runs through the user's shell; the path and each argument reach it quoted,
    // so that blanks, quotes and shell characters in them are the program's, never the shell's.
    string command = "exec ";
    bool product = step->stepType == Step::STEP_PARALLEL && (sv->flags & StepVars::SV_SNAPWELL);
    if (product && restartStep()) {
        // A restarted product step: the launcher's restart program takes the checkpoint.
        string obsolete("BREV_JOBINFO_FILE=obsolete");
        environment.addUserVar(&obsolete);
        command += " " + brev::productPath("/usr/bin/pexarestart") + " " + plainOrShellWord(ckptBasePath());
    } else if (product) {
        // The product's launcher starts the tasks; the user's program reaches it through
        // VX_RM_EXEC_STRING unless the program is the launcher itself.
        command += " " + brev::productPath("/usr/bin/pexa") + " ";
        // Blanks around the name are dropped only for the comparison below, so that a name such as
        // " pexa " is still recognized as the launcher. For a name of blanks alone, both erase
        // calls are harmless and leave an empty string.
        std::string stripped = exe.str();
        stripped.erase(0, stripped.find_first_not_of(" \t"));
        stripped.erase(stripped.find_last_not_of(" \t") + 1);
        string args = tv ? tv->execArgs : string();
        if (stripped == "/usr/bin/pexa" || stripped == "pexa") {
            // The program is the launcher itself, so the user's arguments go straight onto its
            // command line instead of into the environment variable.
            for (const string& w : argumentWords(args)) command += " " + shellWord(w);
        } else {
            // The program and its arguments are passed as one unquoted text here, unlike the words
            // on the shell's command line.
            string vx = exe + " " + args;
            dprintfx(D_FULLDEBUG, "VX_RM_EXEC_STRING is set to %s.\n", vx.c_str());
            environment.setVxRmExecString(vx);
        }
    } else {
        // For the program /u/my prog with the arguments x "y z" the command becomes exec '/u/my
        // prog' 'x' 'y z'. Thanks to exec the program replaces the shell, so the pid recorded
        // below is the program's own.
        command += shellWord(exe);
        for (const string& w : argumentWords(tv ? tv->execArgs : string())) {
            command += " ";
            command += shellWord(w);
        }
    }
    // Records the user's program, not the shell or launcher that is really started.
    p->command = exe;
    environment.setPwdVar(iwd);
    // The task is given its whole environment: a checkpointable step's variable is in it.
    if (sv->checkpoint != StepVars::CKPT_NOT_CHECKPOINTABLE) environment.setCkptVar(string("yes"));
    // Taken after the last change to the environment, since variables set later would not be in
    // this array. The array is released on both the failure and the success path below.
    char** env = environment.getTaskEnv();
    // The entries point into the local strings shell and command, which must not change until the
    // start is over.
    char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                    nullptr};
    dprintfx(D_FULLDEBUG, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n", sid(), argv[0], argv[1],
             argv[2], user.c_str());
    // The start without a fork is tried first, and the forked start runs only when that one has
    // started nothing. The step fails only if both do.
    if (startMasterWithoutFork(p, user, env, argv) != 0 && p->setpenv(-1, nullptr, user.c_str(), 9, env, argv, true) != 0) {
        // errno is saved before the delete and the message formatting can change it.
        int err = errno;
        delete p;
        delete[] env;
        string message;
        dprintfToBuf(message, D_ALWAYS, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName,
                     "main task", err, std::strerror(err));
        // p was never put on the list, so stepError does not count or signal it. With no other
        // process left, terminateStep goes straight to the clean-up instead of waiting for an
        // exit.
        stepError(message, Status::STATE_REJECTED);
        return 1;
    }
    // Goes to the front to keep the list newest first. From here on the process is counted and
    // reached by orders, and masterTaskExit takes it off and deletes it.
    processes.insert(processes.begin(), p);
    stepaccess::setTaskProcess(ti, p, (int)p->pid());
    dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", sid(), (int)p->pid(), processCount());
    delete[] env;
    if (ti) statusMgr->masterRunning(ti);
    return 0;
}

// Runs in the forked child. initTask comes first because it switches to the owner, so the
// directory change and the opening of files below are checked against the owner's permissions.
// startupFailure does not return, so no failed step is followed by the next one.
void JobMgr::initMasterTask(StarterProcess* p) {
    initTask(p);
    StepVars* sv = step->stepVars();
    if (::chdir(sv->iwd.c_str()) != 0) {
        int err = errno;
        string msg;
        dprintfToBuf(msg, D_ALWAYS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     programName, "initial working", sv->iwd.c_str(), host().c_str(), (int)geteuid(),
                     err, std::strerror(err));
        startupFailure(msg, link.childSocketPath.c_str());
    }
    if (!(sv->flags & StepVars::SV_RESTART)) {
        setupIO(*sv);
    } else {
        // A restart keeps the standard files it inherited.
        if (sv->checkpoint != StepVars::CKPT_NOT_CHECKPOINTABLE) ::putenv(const_cast<char*>("CHECKPOINT=yes"));
        // For these restarts the files are opened again in append mode, so that output written
        // before the checkpoint is kept.
        if ((sv->flags & StepVars::SV_SNAPWELL) || Velmora::SnapwellProcessingNeeded(step)) setStdio(*sv, APPEND);
    }
}

// The order matters: limits and groups need root and so come before setOwnerIdentity, while the
// access check on the working directory needs the owner's identity and comes after it.
// taskBeforeIdentity and taskAfterIdentity mirror these steps for the start without a fork, so a
// change here usually belongs there too.
void JobMgr::initTask(StarterProcess*) {
    const char* failPath = link.childSocketPath.c_str();
    ::setpgid(0, ::getpid());
    StepVars* sv = step->stepVars();
    setProcessLimits(*sv);
    string detail;
    if (stepaccess::setOwnerGroups(job) != 0) {
        detail = string::format("%s: Cannot set the groups of user %s.\n", programName, stepaccess::ownerName(job).c_str());
        startupFailure(detail, failPath);
    }
    setUmask();
    // Snapshot of the limits after setProcessLimits, to be compared once the identity has changed.
    struct rlimit recorded[11];
    bool allRecorded = true;
    for (int r = 0; r < 11; ++r) {
        if (::getrlimit(r, &recorded[r]) != 0) {
            dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", "JobMgr::initTask", r, errno);
            allRecorded = false;
            break;
        }
        dprintfx(D_FULLDEBUG, "%s: Process %s (%d) limit returned by getrlimit64 are %lld (soft) and %lld (hard).\n",
                 "JobMgr::initTask", kRlimitNames[r], r, (long long)recorded[r].rlim_cur, (long long)recorded[r].rlim_max);
    }
    if (stepaccess::setOwnerIdentity(job) != 0) {
        string msg;
        dprintfToBuf(msg, D_ALWAYS, 19, 30, "%s: Unable to set uid for user.\n", programName);
        startupFailure(msg, failPath);
    }
    // A restarted product step's processes get this machine's processors; the file work is
    // the owner's (its identity is in force here).
    if ((sv->flags & StepVars::SV_SNAPWELL) && (sv->flags & StepVars::SV_RESTART) && hasLocalCpus()) adjustAffinity();
    // With an incomplete snapshot the comparison below would read unset entries, so the set-up
    // ends here. initMasterTask still tries the directory itself with chdir.
    if (!allRecorded) return;
    if (::access(sv->iwd.c_str(), R_OK | X_OK) != 0) {
        int err = errno;
        string msg;
        dprintfToBuf(msg, D_ALWAYS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     programName, "initial working", sv->iwd.c_str(), host().c_str(), (int)geteuid(),
                     err, std::strerror(err));
        startupFailure(msg, failPath);
    }
    // Brings a limit that rose since the snapshot back down and keeps one that fell. If the hard
    // limit was 8192 and is now 65536, it is set to 8192 again; the owner may always lower a
    // limit.
    for (int r = 0; r < 11; ++r) {
        struct rlimit now;
        if (::getrlimit(r, &now) != 0) continue;
        struct rlimit next = now;
        if (recorded[r].rlim_cur < next.rlim_cur) next.rlim_cur = recorded[r].rlim_cur;
        if (recorded[r].rlim_max < next.rlim_max) next.rlim_max = recorded[r].rlim_max;
        if (next.rlim_cur != now.rlim_cur || next.rlim_max != now.rlim_max) ::setrlimit(r, &next);
    }
}

// Shared by the forked and the planned start, so both give a task the same limits. A resource can
// appear twice: first with its default, later with the step's value, which wins because the
// entries are applied in order.
std::vector<JobMgr::TaskLimit> JobMgr::taskLimits(StepVars& sv) {
    std::vector<TaskLimit> out;
    // Unlimited by default: the system's own value, not a 32-bit cap.
    static const int order[11] = {0, 4, 9, 2, 1, 10, 8, 7, 6, 5, 3};
    for (int r : order) {
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
        // Files and processes start from the current limits. For files the soft limit is then
        // raised to the hard one, so 1024 soft and 65536 hard become 65536 for both; for processes
        // both values stay as they are.
        if (r == RLIMIT_NOFILE || r == RLIMIT_NPROC) {
            // The kernel refuses an infinite number of files; keep its ceiling.
            struct rlimit cur;
            if (::getrlimit(r, &cur) == 0) rl = cur;
            if (r == RLIMIT_NOFILE) {
                rl.rlim_cur = rl.rlim_max;
            }
        }
        // The null label marks a default, whose failure to be set is ignored by both kinds of
        // start.
        out.push_back({r, rl, nullptr});
    }
    // -1 and the 32-bit all-ones value both stand for unlimited.
    auto value = [](long long v) -> rlim_t {
        // For example -1 and 4294967295 both give RLIM_INFINITY, while 3600 stays 3600.
        if (v < 0 || v == 4294967295LL) return RLIM_INFINITY;
        return (rlim_t)v;
    };
    // These are the numbers the step's limits are looked up by, not the kernel's resource numbers.
    // BvLimit translates them, and those with no kernel resource give a negative answer and are
    // skipped.
    static const int limitOrder[11] = {0, 4, 2, 6, 10, 11, 12, 13, 1, 5, 3};
    for (int res : limitOrder) {
        ProcessLimit* pl = sv.processLimit(res);
        if (!pl) continue;
        BvLimit probe(res);
        int r = probe.rlimitResource();
        if (r < 0) continue;
        struct rlimit rl;
        rl.rlim_max = value(pl->hard);
        rl.rlim_cur = value(pl->soft);
        // The kernel refuses a soft limit above the hard one. A hard limit of 100 with an
        // unlimited soft limit therefore becomes 100 for both.
        if (rl.rlim_cur > rl.rlim_max) rl.rlim_cur = rl.rlim_max;
        // Nothing to add when both are unlimited, as the default entry already covers the
        // resource. For files this also keeps the kernel's ceiling in place.
        if (rl.rlim_max == RLIM_INFINITY && rl.rlim_cur == RLIM_INFINITY) continue;
        // The label points into the step's own limit, so the list must not outlive sv or a change
        // to its labels.
        out.push_back({r, rl, pl->label.empty() ? kRlimitNames[0] : pl->label.c_str()});
    }
    return out;
}

void JobMgr::setProcessLimits(StepVars& sv) {
    // Raising a hard limit takes root's privilege, so the effective user must be root before the
    // first setrlimit.
    if (::geteuid() != 0 && ::setreuid(0, 0) != 0) {
        int err = errno;
        string msg = string::format("%s: Cannot set the user ids to root to set the limits of the task. errno=%d [%s]\n",
                                    programName, err, std::strerror(err));
        startupFailure(msg, link.childSocketPath.c_str());
    }
    for (const TaskLimit& l : taskLimits(sv)) {
        // A default that cannot be set leaves the inherited limit in place and the task still
        // starts. Only a labelled limit of the step ends the child.
        if (!l.stepLabel) {
            ::setrlimit(l.resource, &l.value);
            continue;
        }
        if (::setrlimit(l.resource, &l.value) != 0) {
            int err = errno;
            string msg;
            dprintfToBuf(msg, D_ALWAYS, 19, 16, "%s: Unable to set %s limit for user.\n", programName, l.stepLabel);
            msg += string::format("setrlimit(%d, %lld, %lld) failed: errno=%d [%s]\n", l.resource,
                                  (long long)l.value.rlim_cur, (long long)l.value.rlim_max, err, std::strerror(err));
            startupFailure(msg, link.childSocketPath.c_str());
        }
    }
    int nice = stepaccess::classNice(sv.className);
    dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", "JobMgr::setProcessLimits", nice);
    // nice can rightly answer -1 as the new nice value, so errno is cleared first and alone tells
    // a failure. A failure is only logged.
    errno = 0;
    if (::nice(nice) == -1 && errno != 0)
        dprintfx(D_ALWAYS, "%s: Unable to nice(%d) : errno=%d\n", "JobMgr::setProcessLimits", nice, errno);
}

void JobMgr::setStdio(StepVars& sv, trunc_flag flag) {
    string in = sv.input, out = sv.output, err = sv.error, iwd = sv.iwd;
    // Printing is switched off first because the log's own descriptor may be among those closed
    // below. Once the files are open, its number could belong to the task's output.
    if (Printer* p = Printer::defPrinter())
        if (p->sink()) p->sink()->disablePrint();
    // Descriptors 0 to 255 in one call (one by one where the kernel lacks it).
    if (::close_range(0, 255, 0) != 0)
        for (int fd = 0; fd < 256; ++fd) ::close(fd);
    // Truncation suits a fresh start and appending a restart; with neither flag an existing file
    // is written over from its start without being cut.
    int flags = flag == TRUNCATE ? (O_WRONLY | O_CREAT | O_TRUNC)
                                 : flag == APPEND ? (O_WRONLY | O_CREAT | O_APPEND) : (O_WRONLY | O_CREAT);
    openStd(0, iwd, in, O_RDONLY);
    openStd(1, iwd, out, flags);
    if (out == err)
        ::dup2(1, 2);
    else
        openStd(2, iwd, err, flags);
}

// With dir /u/run, the name out.txt gives /u/run/out.txt and /tmp/out.txt stays as it is. An empty
// name gives /u/run/.
string JobMgr::stdPath(const string& dir, const string& name) {
    return name.length() && name[0] == '/' ? name : dir + "/" + name;
}

// Used by setStdio right after the descriptors are closed, so the open normally yields fd at once.
// A file it creates can be read and written by its owner only, less what the umask takes away. On
// failure the child ends in startupFailure.
void JobMgr::openStd(int fd, const string& dir, const string& name, int flags) {
    string path = stdPath(dir, name);
    int got = ::open(path.c_str(), flags, 0600);
    if (got < 0) {
        int err = errno;
        string msg;
        dprintfToBuf(msg, D_ALWAYS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName,
                     path.c_str(), flags, err, std::strerror(err));
        startupFailure(msg, link.childSocketPath.c_str());
    }
    if (got != fd) {
        ::dup2(got, fd);
        ::close(got);
    }
}

// Runs in the child, which has no way back into the starter's normal flow. The queue is
// synchronous so that the message is handed over before the process ends, and _exit skips the exit
// handlers and buffered output inherited from the starter.
void JobMgr::startupFailure(string& message, const char* path) {
    MachineStreamQueue* q = new MachineStreamQueue(path);
    q->setSynchronous(true);
    link.transactionResult = StarterLink::TX_OK;
    StartupFailureOutboundTransaction* tx = new StartupFailureOutboundTransaction(message, this);
    q->enQueue(tx, nullptr);
    // Logged before the release with the count worked out by hand, because q may be gone once its
    // reference is given back.
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
             __PRETTY_FUNCTION__, q->queueName().c_str(), q->refCount() - 1);
    q->rel_ref("JobMgr::startupFailure");
    ::_exit(255);
}

// ---- bookkeeping --------------------------------------------------------------------------------

TaskInstance* JobMgr::findTaskInstance(int taskId) {
    for (TaskInstance* ti : statusMgr->taskInstances())
        if (ti->taskId == taskId) return ti;
    return nullptr;
}

// The master task is left out by comparing tasks, not ids. Without a step or a master task nothing
// is left out on that ground.
TaskInstance* JobMgr::findTaskInstance(TaskInstance::state_code state) {
    // Every machine of a step holds the instances of all its machines and its master task.
    Task* master = step ? step->masterTask() : nullptr;
    for (TaskInstance* ti : statusMgr->taskInstances())
        if (ti->state == state && !(master && ti->task == master) && onThisMachine(ti)) return ti;
    return nullptr;
}

// The process leaves the list first so that processCount below no longer includes it. The status
// manager reads p, so the delete comes after it, and taskCompletes comes last because it may start
// the clean-up.
void JobMgr::taskExit(StarterProcess* sp) {
    TaskProcess* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", sid(), (int)p->pid(),
             processCount(), p->taskInstance ? p->taskInstance->taskId : -1);
    if (processCount() == 0) cancelExitTimer();
    statusMgr->taskCompleted(p);
    delete p;
    taskCompletes();
}

// Follows the same order as taskExit, and also hands the exit status to the environment and the
// status file before p is deleted.
void JobMgr::masterTaskExit(StarterProcess* sp) {
    TaskProcess* p = static_cast<TaskProcess*>(sp);
    removeProcess(p);
    dprintfx(D_FULLDEBUG, "%s Task process (%d) exited, process_count=%d.\n", sid(), (int)p->pid(), processCount());
    if (processCount() == 0) cancelExitTimer();
    statusMgr->masterTaskCompleted(p);
    environment.setMasterExitStatus(p->exitStatus(), statusFile);
    delete p;
    taskCompletes();
}

void JobMgr::taskCompletes() {
    // While a checkpoint program runs, the clean-up is put off, as the end of the task is not yet
    // the end of the step's work.
    if (!statusMgr->ckptProcessRunning) cleanupJob();
}

void JobMgr::childStartupFailure(int pid, string& message) {
    StarterProcess* found = nullptr;
    for (StarterProcess* p : processes)
        if (p->pid() == pid) found = p;
    if (!found) {
        dprintfx(D_ALWAYS, "%s Start-up failure reported by process %d, which is not a process of this step: %s\n", sid(),
                 pid, message.c_str());
        return;
    }
    // Set before stepError can run, since terminateProcesses, signalStep and signalMaster pass
    // over a process with this mark. It stays on the list and still counts until its exit is
    // handled.
    found->startupFailed = true;
    Status::state_code code = statusMgr->processStartupFailed(found, message);
    if (code == Status::STATE_REJECTED || code == Status::STATE_REMOVED) stepError(message, code);
}

void JobMgr::stepError(string& message, Status::state_code code) {
    dprintfx(D_ALWAYS, "%s Jop step is being terminated (process count = %d).\n", sid(), processCount());
    // A rejection while more than one task is running sends the step back to idle instead. With
    // one running task or none, the rejection stands.
    if (code == Status::STATE_REJECTED && statusMgr->runningTasks > 1) code = Status::STATE_BACK_TO_IDLE;
    // The final state is recorded before the processes are signalled, because terminateStep may go
    // straight to the clean-up. The order functions below keep the same sequence.
    statusMgr->stepTerminated(message, code);
    terminateStep(SIGTERM);
}

// ---- orders --------------------------------------------------------------------------------------

bool JobMgr::ignoredOrder(const char* what) {
    // Without a status record the step counts as not terminated and the order is carried out.
    Status* st = statusMgr->statusRec();
    if (!st || !st->isTerminated()) return false;
    dprintfx(D_ALWAYS, "%s %s order is being ignored, step is already in a terminated state (%s).\n", sid(), what,
             st->stateName());
    return true;
}

void JobMgr::vacateOrder() {
    if (ignoredOrder("Vacate")) return;
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 19, 1, "%s: Received vacate order, step will be terminated.\n", programName);
    statusMgr->stepTerminated(msg, Status::STATE_BACK_TO_IDLE);
    terminateStep(SIGTERM);
}

void JobMgr::removeOrder() {
    if (ignoredOrder("Remove")) return;
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 19, 2, "%s: Received remove order, step will be terminated.\n", programName);
    statusMgr->stepTerminated(msg, Status::STATE_REMOVED);
    terminateStep(SIGTERM);
}

void JobMgr::rejectOrder(string& reason) {
    if (ignoredOrder("Reject")) return;
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 19, 3, "%s: Received reject order, step will be terminated. %s\n", programName,
                 reason.c_str());
    statusMgr->stepTerminated(msg, Status::STATE_REJECTED);
    terminateStep(SIGTERM);
}

void JobMgr::killOrder() {
    if (ignoredOrder("Kill")) return;
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 19, 5, "%s: Received kill order, step will be terminated.\n", programName);
    statusMgr->stepTerminated(msg, Status::STATE_REMOVED);
    // Ends in the same state as a remove order but sends SIGQUIT, where the other orders send
    // SIGTERM.
    terminateStep(SIGQUIT);
}

void JobMgr::flushOrder() {
    if (ignoredOrder("Flush")) return;
    StepVars* sv = step->stepVars();
    // A running checkpoint is not interrupted: the wish to vacate is noted for when it ends, and
    // the step's state stays unchanged for now.
    if (step->checkpointing) {
        statusMgr->vacateAfterCkpt = 1;
        dprintfx(D_ALWAYS,
                 "%s Flush order received but checkpoint is already in progress, step will be vacated after "
                 "checkpoint completes.\n",
                 sid());
        return;
    }
    if (sv->checkpoint == StepVars::CKPT_NOT_CHECKPOINTABLE) {
        string msg;
        dprintfToBuf(msg, D_ALWAYS, 19, 4, "%s: Received flush order, step will be terminated.\n", programName);
        statusMgr->stepTerminated(msg, Status::STATE_BACK_TO_IDLE);
        terminateStep(SIGTERM);
        return;
    }
    dprintfx(D_ALWAYS, "%s Flush order received, step will be checkpointed and then terminated.\n", sid());
}

void JobMgr::completeOrder() {
    dprintfx(D_ALWAYS, "%s Received complete job order.\n", sid());
    if (ignoredOrder("Complete")) return;
    statusMgr->stepTerminated(Status::STATE_COMPLETED);
    terminateStep(SIGTERM);
}

void JobMgr::suspendOrder() {
    dprintfx(D_ALWAYS, "%s Received suspend order.\n", sid());
    if (ignoredOrder("Suspend")) return;
    if (processCount() > 0) {
        dprintfx(D_ALWAYS, "%s Suspending step with active process count = %d.\n", sid(), processCount());
        // SIGSTOP cannot be caught or ignored, and it reaches the process groups of all listed
        // processes, not just the tasks. Only those marked as failed at start-up are left out.
        signalStep(SIGSTOP);
    } else {
        dprintfx(D_ALWAYS, "%s Suspending step with no active processes, state is %s.\n", sid(),
                 statusMgr->statusRec() ? statusMgr->statusRec()->stateName() : "");
    }
    // Recorded even when no process is running, so the step counts as suspended between two of its
    // programs as well.
    statusMgr->stepSuspended();
}

void JobMgr::resumeOrder() {
    dprintfx(D_ALWAYS, "%s Received resume order.\n", sid());
    if (ignoredOrder("Resume")) return;
    if (processCount() > 0) {
        dprintfx(D_ALWAYS, "%s Resuming step with active process count = %d.\n", sid(), processCount());
        signalStep(SIGCONT);
    } else {
        dprintfx(D_ALWAYS, "%s Resuming step with no active processes, state is %s.\n", sid(),
                 statusMgr->statusRec() ? statusMgr->statusRec()->stateName() : "");
    }
    statusMgr->stepResumed();
}

// With processes left, the clean-up waits for their exits. With none, no exit will come to trigger
// it, so it is run here.
void JobMgr::terminateStep(int sig) {
    if (processCount() > 0) {
        dprintfx(D_ALWAYS, "%s Terminating step with active process count = %d.\n", sid(), processCount());
        terminateProcesses(sig);
    } else {
        dprintfx(D_ALWAYS, "%s Terminating step with no active processes, state is %s.\n", sid(),
                 statusMgr->statusRec() ? statusMgr->statusRec()->stateName() : "");
        cleanupJob();
    }
}

void JobMgr::terminateProcesses(int sig) {
    int tasks = 0;
    StepVars* sv = step->stepVars();
    // Works on a copy, so a change to the list by one of the calls below cannot invalidate the
    // loop.
    std::vector<StarterProcess*> list = processes;
    for (StarterProcess* p : list) {
        if (p->startupFailed) continue;
        if (p->kind == StarterProcess::MASTER_TASK || p->kind == StarterProcess::TASK) {
            // Tasks are only counted here and signalled together below through terminateTasks,
            // which each kind of manager can override.
            ++tasks;
            continue;
        }
        bool ckptProgram = p->kind == StarterProcess::CKPT_STARTER || p->kind == StarterProcess::SWCR_CHECKPOINT;
        // A product step's checkpoint program is left to end on its own until the SIGKILL
        // pass; its prolog, epilog and privilege check are signalled as any step's.
        if ((sv->flags & StepVars::SV_SNAPWELL) && ckptProgram && sig != SIGKILL) {
            dprintfx(D_ALWAYS, "%s Avoided sending signal %d to the process because checkpoint cannot be stopped.\n", sid(),
                     sig);
            // Armed although nothing was sent: when the timer runs out, killStep comes back with
            // SIGKILL, which this exception does not cover.
            armExitTimer();
            continue;
        }
        // The user-environment prolog's process may have ended already while what it left
        // behind keeps its output open: its number is then not signalled again.
        if (p == ueProlog) {
            ueProlog->stepTerminating(sig, stepaccess::ownerUid(step));
            if (ueProlog->processEnded) continue;
        }
        // The SIGKILL pass kills a checkpoint program too: one that stays on an interrupt
        // would keep the step forever.
        int s = sig;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), s, p->name(), (int)p->pid());
        p->signalProcessGroup(s);
        armExitTimer();
    }
    if (tasks > 0) {
        terminateTasks(sig);
        armExitTimer();
    }
}

void JobMgr::terminateTasks(int sig) {
    for (StarterProcess* p : processes) {
        // For steps that swcrStep accepts, the master task is halted through haltMasterTask and
        // not signalled directly from here.
        if (p->kind == StarterProcess::MASTER_TASK && swcrStep()) {
            haltMasterTask(p, sig);
        } else if (p->kind == StarterProcess::MASTER_TASK) {
            dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", sid(), sig, (int)p->pid());
            p->signalProcessGroup(sig);
        } else if (p->kind == StarterProcess::TASK && swcrStep() && job->kind != Job::JOB_API) {
            // The product halts the tasks with the master task.
        } else if (p->kind == StarterProcess::TASK) {
            TaskProcess* t = static_cast<TaskProcess*>(p);
            dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     t->taskInstance ? t->taskInstance->taskId : -1, (int)p->pid());
            p->signalProcessGroup(sig);
        }
    }
}

// The signalling in terminateProcesses arms the timer again, so the SIGKILL pass repeats after
// each delay, 120000 ms or two minutes by default, until the exits have cancelled it.
void JobMgr::killStep() {
    dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", sid());
    terminateStep(SIGKILL);
}

void JobMgr::armExitTimer() {
    // At most one timer exists, and each new call starts the full delay over again.
    cancelExitTimer();
    exitTimer = SingleThread::setTimer(exitTimerMs, [this] {
        // The timer has already fired, so its number is forgotten before killStep arms a new one.
        // Otherwise armExitTimer would cancel a number that is no longer its own.
        exitTimer = -1;
        killStep();
    });
}

void JobMgr::cancelExitTimer() {
    // 0 is a valid timer number; only a negative one means that none is set, so calling this twice
    // does no harm.
    if (exitTimer >= 0) SingleThread::cancelTimer(exitTimer);
    exitTimer = -1;
}

void JobMgr::signalStep(int sig) {
    for (StarterProcess* p : processes) {
        if (p->startupFailed) continue;
        if (p->kind == StarterProcess::TASK)
            dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     static_cast<TaskProcess*>(p)->taskInstance ? static_cast<TaskProcess*>(p)->taskInstance->taskId : -1,
                     (int)p->pid());
        else
            dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name(), (int)p->pid());
        p->signalProcessGroup(sig);
    }
}

// Unlike signalStep this leaves out the ordinary tasks, but it still reaches every other listed
// process, such as a prolog, and not the master task alone.
void JobMgr::signalMaster(int sig) {
    for (StarterProcess* p : processes) {
        if (p->startupFailed || p->kind == StarterProcess::TASK) continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name(), (int)p->pid());
        p->signalProcessGroup(sig);
    }
}

// Kinds 0 and 1 stand for the CPU limit, 2 and 3 for the wall clock limit, and whatever remains
// for the checkpoint time limit.
static BvLimit* limitOfKind(StepVars* sv, int kind) {
    if (kind == 0 || kind == 1) return &sv->jobCpuLimit;
    if (kind == 2 || kind == 3) return &sv->wallClockLimit;
    return &sv->ckptTimeLimit;
}

void JobMgr::hardLimitExceeded(int kind) {
    // Noted before the check for a terminated step, so it is kept even when the rest of the
    // handling is skipped.
    if (kind == 4) statusMgr->hardCkptLimit = 1;
    BvLimit* l = limitOfKind(step->stepVars(), kind);
    if (l->label.empty()) l->setLabels();
    Status* st = statusMgr->statusRec();
    if (st && st->isTerminated()) {
        dprintfx(D_ALWAYS,
                 "%s hard %s limit has been exceeded but is being ignored because step is already in a terminated "
                 "state (%s).\n",
                 sid(), l->label.c_str(), st->stateName());
        return;
    }
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName,
                 l->label.c_str(), l->soft, l->hard);
    statusMgr->stepTerminated(msg, Status::STATE_REMOVED);
    // SIGKILL unless the kind of manager overrides hardLimitSignal.
    terminateStep(hardLimitSignal());
}

void JobMgr::softLimitExceeded(int kind) {
    BvLimit* l = limitOfKind(step->stepVars(), kind);
    if (l->label.empty()) l->setLabels();
    Status* st = statusMgr->statusRec();
    if (st && st->isTerminated()) {
        dprintfx(D_ALWAYS,
                 "%s soft %s limit has been exceeded but is being ignored because step is already in a terminated "
                 "state (%s).\n",
                 sid(), l->label.c_str(), st->stateName());
        return;
    }
    string msg;
    dprintfToBuf(msg, D_ALWAYS, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName,
                 l->label.c_str(), l->soft, l->hard);
    statusMgr->softLimitExceeded(msg, processCount());
    // A soft checkpoint time limit is only noted and reported; no process is signalled for it.
    if (kind == 5) {
        statusMgr->softCkptLimit = 1;
        return;
    }
    // With nobody to signal, terminateStep goes to the clean-up. Otherwise the processes get
    // SIGXCPU, which a program may catch to finish in order, and no exit timer is armed.
    if (processCount() == 0)
        terminateStep(SIGXCPU);
    else
        signalMaster(SIGXCPU);
}
