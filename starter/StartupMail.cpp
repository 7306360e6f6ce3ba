// The owner's start-up mail and the removal of an empty standard-error file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/LocalMailer.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "starter/JobMgr.h"
#include "starter/SerialMgr.h"
#include "starter/StepAccess.h"

Mailer* JobMgr::startupMailHeader() {
    auto* m = new LocalMailer();
    StepVars* sv = step->stepVars();
    string to = job->ownerAtSubmitHost();
    // The subject is the job's name, as in the scheduler daemon's mail of the step's end.
    if (sv->notifyUser.empty())
        m->initialize(to, job->submitHost, job->name());
    else
        m->initialize(sv->notifyUser, string(), job->name());
    m->append_line("%s\n", string::format("\nBrevane Job Step: %s", step->name.c_str()).c_str());
    m->append_line("%s\n", string::format("Your job step, \"%s\" has started.\n", stepaccess::stepId(step).c_str()).c_str());
    if (Credential* c = job->credential()) {
        string text;
        c->mailMsg(programName, text);
        if (!text.empty()) m->append_line("%s\n", text.c_str());
    }
    m->append_line("%s\n", "Starter Information:");
    char when[64] = "";
    time_t t = job->submitTime;
    ctime_r(&t, when);
    m->append_line("%18s %s", "Submitted:", when);
    return m;
}

void SerialMgr::sendStartupMail() {
    Mailer* m = startupMailHeader();
    TaskVars* tv = masterTask ? masterTask->taskVars() : nullptr;
    struct utsname u {};
    ::uname(&u);
    m->append_line("%18s %s\n", "Executable:", tv ? tv->executableName().c_str() : "");
    m->append_line("%18s %s\n", "Job Step Type:", "NonParallel");
    m->append_line("%18s %s\n", "Machine Name:", host().c_str());
    m->append_line("%18s %s\n", "Architecture:", u.machine);
    m->append_line("%18s %s\n", "Operating System:", u.sysname);
    m->send();
    delete m;
}

void JobMgr::cleanupStdErr() {
    StepVars* sv = step ? step->stepVars() : nullptr;
    if (!masterTask || !sv || step->lastCkptTime != 0 || (sv->flags & StepVars::SV_RESTART)) return;
    string name = sv->error;
    if (name.empty() || name == "/dev/null") return;
    string path = name[0] == '/' ? name : sv->iwd + "/" + name;
    int uid = stepaccess::ownerUid(step);
    // The owner's file is looked at and removed as the owner.
    if (!brev::isId(uid) || uid == 0 || NetProcess::setEuid((uid_t)uid) != 0) return;
    struct stat st;
    int rc = ::lstat(path.c_str(), &st);
    if (rc != 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", sid(), path.c_str(), rc, err,
                 std::strerror(err));
    } else if (!S_ISREG(st.st_mode) || st.st_size != 0) {
        // Not an empty file: kept.
    } else if (openElsewhere(path, st)) {
        dprintfx(D_ALWAYS, "%s cleanupStdErr: %s is empty but still open in another process; it is kept.\n", sid(),
                 path.c_str());
    } else {
        rc = ::unlink(path.c_str());
        int err = errno;
        if (rc == 0)
            dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", sid(), path.c_str());
        else
            dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", sid(), path.c_str(), rc, err,
                     std::strerror(err));
    }
    NetProcess::unsetEuid();
}

// Whether another process of this machine has the file open (another step that writes its
// errors to the same file): removed, the file would take what that one writes later with it.
// A write lease is granted only while no other process has the file open; where leases are
// not to be had (a network file system), nothing is known and the file is removed as before.
// While the lease is held, another process that opens the file breaks it, and the kernel tells
// this process so with SIGIO, whose default action ends it: the signal is ignored until the
// lease is gone. (That other process waits for the lease's release, or is told to try again
// when it opens without waiting.)
bool JobMgr::openElsewhere(const string& path, const struct stat& seen) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bool ignored = ::sigaction(SIGIO, &ignore, &before) == 0;
    struct stat st;
    bool busy = false;
    if (::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino) {
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
        else busy = errno == EAGAIN || errno == EBUSY;
    }
    ::close(fd);
    if (ignored) ::sigaction(SIGIO, &before, nullptr);
    return busy;
}
