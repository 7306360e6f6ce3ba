// The checkpoint file list: every completed checkpointable step's checkpoint file, one line
// each, in "<spool>/ckpt_file_list" (the administrator's file); a timer hands the list to the
// site's cleanup program, run as the administrator, and puts back what the program left.
#include "schedd/SqCkptCleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/UserCache.h"
#include "model/StepVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqUserMapper.h"
#include "thread/Event.h"

namespace {

constexpr int kListFlags = O_WRONLY | O_CREAT | O_APPEND;

std::string errnoText(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

class CleanupLock {
public:
    CleanupLock(Semaphore& s, const char* fn) : s_(s), fn_(fn) {
        dprintfx(D_LOCKING, "%s: Attempting to get ckpt_cleanup_lock, value = %d\n", fn_, s_.value());
        s_.p();
        dprintfx(D_LOCKING, "%s: Got ckpt_cleanup_lock, value = %d\n", fn_, s_.value());
    }
    ~CleanupLock() {
        dprintfx(D_LOCKING, "%s: Releasing ckpt_cleanup_lock, value = %d\n", fn_, s_.value());
        s_.v();
    }

private:
    Semaphore& s_;
    const char* fn_;
};

// Opens the list for appending, never through a link; a list made here is the administrator's.
int openList(const std::string& path, const MusterBrevProcess::Ids& admin, int flags = kListFlags) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 && brev::isId(admin.uid)) {
        struct stat st;
        if (fstat(fd, &st) == 0 && (st.st_uid != (uid_t)admin.uid || st.st_gid != (gid_t)admin.gid)) {
            int r = fchown(fd, (uid_t)admin.uid, (gid_t)admin.gid);
            (void)r;
        }
    }
    return fd;
}

}  // namespace

void SqDaemon::recordCkptFileName(Step* step) {
    StepVars* v = step ? step->stepVars() : nullptr;
    BvCluster* c = BvConfig::this_cluster;
    if (!v || v->checkpoint == StepVars::CKPT_NOT_CHECKPOINTABLE) return;
    if (!c || c->intValue("CKPT_CLEANUP_INTERVAL", 0) <= 0) return;
    const char* sid = step->id().c_str();
    std::string entry = !v->ckptFile.empty() && v->ckptFile[0] == '/' ? v->ckptFile.str()
                                                                       : v->ckptDir.str() + "/" + v->ckptFile.str();
    // One line an entry: a name holding a line end would give the program two.
    if (entry.find('\n') != std::string::npos) {
        dprintfx(D_ALWAYS, "%s: The checkpoint file name holds a new line; it is not listed for cleanup.\n", sid);
        return;
    }
    std::string list = ckptFileListPath().str();
    std::string line = entry + "\n";
    MusterBrevProcess::Ids admin = MusterBrevProcess::adminIds();
    CleanupLock g(ckpt_cleanup_lock, "void SqDaemon::recordCkptFileName(Step*)");
    int fd = openList(list, admin);
    if (fd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", sid, list.c_str(), kListFlags, e,
                 errnoText(e).c_str());
        return;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n != (ssize_t)line.size()) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n", sid, line.c_str(),
                 list.c_str(), e, errnoText(e).c_str());
    } else {
        dprintfx(D_FULLDEBUG, "%s: Wrote checkpoint basename, %s, to file %s.\n", sid, line.c_str(), list.c_str());
    }
    ::close(fd);
}

CkptCleanupTimer::~CkptCleanupTimer() {
    update_interval(0);
    wait_till_inactive();
}

bool CkptCleanupTimer::copyList(string& list, string& temporary) {
    CleanupLock g(_d.ckpt_cleanup_lock, "CkptCleanupTimer::IntervalAction");
    int in = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", temporary.c_str(), 0, e,
                 errnoText(e).c_str());
        // A list the program took away has nothing left to put back.
        return e == ENOENT;
    }
    // Read as well: the list's last byte tells whether an earlier copy left a line open.
    int out = openList(list.str(), MusterBrevProcess::adminIds(), (kListFlags & ~O_WRONLY) | O_RDWR);
    if (out < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot open file %s in mode %o. errno=%d [%s]\n", list.c_str(), kListFlags,
                 e, errnoText(e).c_str());
        ::close(in);
        return false;
    }
    // What the list held before: a copy that stops half way is taken back to it, so that the
    // kept file puts its entries back whole next time and no part line joins the next entry.
    struct stat st;
    off_t before = ::fstat(out, &st) == 0 ? st.st_size : -1;
    char last = '\n';
    if (before > 0 && ::pread(out, &last, 1, before - 1) != 1) last = '\n';
    bool ok = before >= 0;
    if (ok && last != '\n') ok = ::write(out, "\n", 1) == 1;  // a line an earlier copy left open
    char buf[256];
    while (ok) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            int e = errno;
            dprintfx(D_ALWAYS, "Error reading data from file %s. errno=%d [%s]\n", temporary.c_str(), e,
                     errnoText(e).c_str());
            ok = false;
            break;
        }
        ssize_t w = ::write(out, buf, (size_t)n);
        if (w != n) {
            int e = w < 0 ? errno : ENOSPC;
            dprintfx(D_ALWAYS, "Error writing data to file %s. errno=%d [%s]\n", list.c_str(), e, errnoText(e).c_str());
            ok = false;
            break;
        }
        last = buf[n - 1];
    }
    // The program may leave its last entry without a line end; the next one recorded must not
    // run on from it.
    if (ok && last != '\n') ok = ::write(out, "\n", 1) == 1;
    if (!ok && before >= 0 && ::ftruncate(out, before) != 0)
        dprintfx(D_ALWAYS, "CkptFileCleanup: Cannot take %s back to %lld bytes. errno=%d [%s]\n", list.c_str(),
                 (long long)before, errno, errnoText(errno).c_str());
    ::close(in);
    ::close(out);
    return ok;
}

void CkptCleanupTimer::putBack(string& list, string& temporary) {
    if (copyList(list, temporary)) {
        ::unlink(temporary.c_str());
        return;
    }
    dprintfx(D_ALWAYS,
             "CkptFileCleanup: The entries of %s could not all be put back into %s; that file is kept and put back "
             "in the next pass.\n",
             temporary.c_str(), list.c_str());
}

void CkptCleanupTimer::putBackUnfinished(string& list) {
    std::string path = list.str();
    std::string dir = path.substr(0, path.rfind('/'));
    std::string prefix = path.substr(path.rfind('/') + 1) + "_";
    std::vector<std::string> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
                found.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    for (const std::string& f : found) {
        struct stat st;
        if (::lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        dprintfx(D_ALWAYS, "CkptFileCleanup: %s was left by a pass that did not end; its entries are put back into %s.\n",
                 f.c_str(), list.c_str());
        string leftover(f.c_str());
        putBack(list, leftover);
    }
}

void CkptCleanupTimer::IntervalAction() {
    BvCluster* c = BvConfig::this_cluster;
    std::string setting = c ? c->value("CKPT_CLEANUP_PROGRAM").str() : std::string();
    if (setting.empty() || setting.find('/') == std::string::npos) return;
    // A relative setting names no program of a known place: nothing is run.
    if (setting[0] != '/') {
        dprintfx(D_ALWAYS, "CkptFileCleanup: The checkpoint cleanup program %s is not an absolute path; no cleanup is run.\n",
                 setting.c_str());
        return;
    }
    long long interval = c->intValue("CKPT_CLEANUP_INTERVAL", 0);
    MusterBrevProcess::Ids admin = MusterBrevProcess::adminIds();
    string list = _d.ckptFileListPath();
    // The lists of passes that did not end (the daemon was stopped while the program ran, or
    // their copy-back failed) go back into the list first, so that their entries are not lost.
    putBackUnfinished(list);
    string temporary = list + "_XXXXXX";
    std::string tmpl = temporary.str();
    int tfd = mkstemp(tmpl.data());
    if (tfd < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(), tmpl.c_str(), e,
                 errnoText(e).c_str());
        return;
    }
    ::close(tfd);
    temporary = string(tmpl.c_str());
    int renamed;
    int renameErr = 0;
    {
        CleanupLock g(_d.ckpt_cleanup_lock, "CkptCleanupTimer::IntervalAction");
        renamed = ::rename(list.c_str(), temporary.c_str());
        if (renamed != 0) renameErr = errno;
    }
    if (renamed != 0) {
        dprintfx(D_ALWAYS, "CkptFileCleanup: cannot rename %s to %s, errno = %d [%s].\n", list.c_str(),
                 temporary.c_str(), renameErr, errnoText(renameErr).c_str());
        ::unlink(temporary.c_str());
        return;
    }
    std::vector<std::string> args{setting, temporary.str(), std::to_string(interval)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    BrevProcess child(admin.uid, admin.gid, admin.groups);
    Event exited;
    int fds[3] = {-1, -1, -1};
    int rc = child.openfd(&exited, fds, setting.c_str(), argv.data());
    if (rc != 0) {
        int e = -rc;
        dprintfx(D_ALWAYS, "CkptFileCleanup: Error starting checkpoint cleanup program %s, errno=%d [%s]\n",
                 setting.c_str(), e, errnoText(e).c_str());
        putBack(list, temporary);
        return;
    }
    dprintfx(D_FULLDEBUG, "CkptFileCleanup: Invoked checkpoint cleanup program %s.\n", setting.c_str());
    ::close(fds[0]);
    // Its output is read (so that it never stalls) and dropped; its error output is logged.
    std::string out, err;
    int limit = (int)c->intValue("CLUSTER_EXIT_TIMEOUT", 60);
    if (limit <= 0) limit = 60;
    bool inTime = sqexit::awaitChild(child, exited, fds[1], fds[2], limit, out, err, 1 << 20);
    ::close(fds[1]);
    ::close(fds[2]);
    if (!inTime)
        dprintfx(D_ALWAYS, "CkptFileCleanup: Checkpoint cleanup program %s did not end within %d seconds; it was killed.\n",
                 setting.c_str(), limit);
    if (!err.empty()) {
        dprintfx(D_FULLDEBUG, "Output from checkpoint cleanup program:\n");
        for (size_t at = 0; at < err.size(); at += 132)
            dprintfx(D_FULLDEBUG, "\t%s", err.substr(at, 132).c_str());
    }
    int st = child.exitStatus();
    dprintfx(D_FULLDEBUG,
             "CkptFileCleanup: Checkpoint cleanup program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             setting.c_str(), st & 0x7f, st & 0x80, (st >> 8) & 0xff);
    putBack(list, temporary);
}
