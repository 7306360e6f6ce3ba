#include "startd/steps/ExecuteDir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "startd/StartdLog.h"
#include "startd/steps/StepStatusFile.h"

extern char** environ;

namespace startd {

static std::mutex euidLock;

// The file-system identity is the calling thread's own: the daemon's other threads keep
// acting as root meanwhile (an effective-uid switch would change them all).
void asUser(unsigned uid, const std::function<void()>& fn) {
    std::lock_guard<std::mutex> g(euidLock);
    bool switched = false;
    if (geteuid() == 0 && uid != 0 && uid != kOwnerOfPath) {
        setfsuid((uid_t)uid);
        switched = setfsuid((uid_t)-1) == (int)uid;
    }
    fn();
    if (switched) {
        setfsuid(0);
        if (setfsuid((uid_t)-1) != 0) dprintfx(D_ALWAYS, "Unable to restore file-system user id 0\n");
    }
}

// Removes every entry under the open directory dfd (which it closes).  path is for messages.
static int removeTreeAt(int dfd, const std::string& path) {
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path.c_str(), errno);
        return -1;
    }
    bool failed = false;
    while (struct dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string child = path + "/" + e->d_name;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            dprintfx(D_ALWAYS, "Unable to fetch status on %s, errno(%d)\n", child.c_str(), errno);
            closedir(d);
            return -1;
        }
        int rc;
        if (S_ISDIR(st.st_mode)) {
            int cfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            rc = cfd < 0 ? -1 : removeTreeAt(cfd, child);
            if (rc == 0) rc = unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
        } else {
            rc = unlinkat(dirfd(d), e->d_name, 0);
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", child.c_str(),
                     (int)e->d_ino, errno);
            failed = true;
        }
    }
    closedir(d);
    return failed ? -1 : 0;
}

int removeDir(const char* path) {
    dprintfx(D_ALWAYS, "ruid(%d) euid(%d)\n", (int)getuid(), (int)geteuid());
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", path, errno);
        return -1;
    }
    if (removeTreeAt(fd, path) != 0) return -1;
    int rc = rmdir(path);
    if (rc != 0) dprintfx(D_ALWAYS, "Failed to remove %s, errno(%d)\n", path, errno);
    return rc;
}

void cleanup_file(const char* path, unsigned uid) {
    dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path);
    if (uid == kOwnerOfPath) {
        struct stat st;
        if (lstat(path, &st) != 0) {
            // Nothing to act on with an unknown owner: leave it.
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
                     path, errno);
            return;
        }
        uid = st.st_uid;
    }
    asUser(uid, [&] { (void)unlink(path); });
}

void cleanup_dir(const char* path, unsigned uid) {
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", path);
    struct stat st;
    if (lstat(path, &st) != 0) {
        dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
                 path, errno);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A link (or anything else) in place of a directory is removed itself, never followed.
        cleanup_file(path, uid == kOwnerOfPath ? st.st_uid : uid);
        return;
    }
    if (uid == kOwnerOfPath) uid = st.st_uid;
    asUser(uid, [&] {
        if (removeDir(path) < 0) dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", path);
    });
}

int make_terminated_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    // Acted on through the directory itself, never a link in its place.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    struct stat st;
    int rc = fstat(fd, &st) == 0 ? 0 : errno;
    // One another user made (the execute directory may be one every user writes in) would
    // let that user remove or rename the ended steps' files in it: the daemon takes it over.
    if (rc == 0 && st.st_uid != geteuid()) {
        dprintfx(D_ALWAYS, "The terminated directory %s belongs to user id %d; it is taken over by user id %d.\n",
                 path.c_str(), (int)st.st_uid, (int)geteuid());
        if (fchown(fd, geteuid(), getegid()) != 0)
            dprintfx(D_ALWAYS, "Cannot take over the terminated directory %s, errno = %d.\n", path.c_str(), errno);
    }
    if (rc == 0 && (st.st_mode & (S_IWOTH | S_IWGRP)) && fchmod(fd, st.st_mode & 07755 & ~(S_IWOTH | S_IWGRP)) != 0)
        rc = errno;
    close(fd);
    return rc;
}

// Where the suffix ".machinefile" of a non-empty step identifier begins in `name`, or null.
static const char* machineFileStep(const char* name) {
    static const char kSuffix[] = ".machinefile";
    const size_t n = std::strlen(name), k = sizeof kSuffix - 1;
    return n > k && !std::strcmp(name + n - k, kSuffix) ? name + n - k : nullptr;
}

static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static bool statusFileExists(const std::string& dir, const char* tail) { return exists(statusFileName(dir, tail)); }

int cleanup_execute_dir(const std::string& executeDir, std::string& terminatedDir,
                        const std::function<void(const char*)>& reconstruct,
                        const std::function<void()>& checkTerminated) {
    DIR* d = opendir(executeDir.c_str());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", executeDir.c_str(), errno);
        return 1;
    }
    terminatedDir = executeDir + "/terminated";
    if (int e = make_terminated_dir(terminatedDir)) {
        dprintfx(D_ALWAYS, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminatedDir.c_str(), e);
        closedir(d);
        return 1;
    }
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        std::string path = executeDir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            dprintfx(D_ALWAYS, "Could not stat file %s errno = %d\n", path.c_str(), errno);
            continue;
        }
        // The daemon's own lock; anything else of that name goes as any stray entry does.
        if (!std::strcmp(name, kExecuteDirLockName) && S_ISREG(st.st_mode) && st.st_uid == geteuid()) continue;
        if (!std::strncmp(name, "job_status", 10)) {
            if (S_ISREG(st.st_mode) && StatusFile::trusted(st)) {
                reconstruct(name);
            } else if (S_ISREG(st.st_mode)) {
                // Made by another user, or open to others' writes: no record of a step. It is
                // set aside, as any entry the daemon does not own, and no step is taken from it.
                dprintfx(D_ALWAYS,
                         "The status file %s is not trusted (owner uid %d, mode %o); no step is recovered from it and "
                         "it is removed.\n",
                         path.c_str(), (int)st.st_uid, (unsigned)(st.st_mode & 07777));
                cleanup_file(path.c_str(), st.st_uid);
            } else {
                cleanup_file(path.c_str(), st.st_uid);  // a link or directory is no status file
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!std::strcmp(name, "terminated")) continue;
            if (statusFileExists(executeDir, name)) continue;
            cleanup_dir(path.c_str(), st.st_uid);
            continue;
        }
        if (!std::strncmp(name, "job_usage", 9)) {
            const char* tail = std::strlen(name) > 10 ? name + 10 : "";
            if (*tail && StatusFile::trusted(st) && statusFileExists(executeDir, tail)) continue;
            // The step ended and its status file was moved into the terminated directory, but
            // the daemon stopped before the usage file followed: it goes there too, where the
            // step's final report reads it. (Only a file this daemon wrote: the execute
            // directory may be one every user writes in.)
            if (*tail && S_ISREG(st.st_mode) && name[9] == '.' && st.st_uid == geteuid() &&
                !(st.st_mode & (S_IWGRP | S_IWOTH)) && statusFileExists(terminatedDir, tail) &&
                !exists(usageFileName(terminatedDir, tail))) {
                const std::string to = terminatedDir + "/" + name;
                if (rename(path.c_str(), to.c_str()) == 0) {
                    dprintfx(D_ALWAYS, "The usage file %s of the ended step %s is moved to %s, beside its status file.\n",
                             path.c_str(), tail, to.c_str());
                    continue;
                }
                dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", path.c_str(), to.c_str(), errno);
            }
        }
        // The machine file of a parallel step X ("X.machinefile"), which its starter writes here
        // and its launcher reads once its tasks start: it belongs to the status file of X, as the
        // usage file does, and stays while the step runs on.
        if (const char* stepOf = machineFileStep(name)) {
            if (statusFileExists(executeDir, std::string(name, stepOf).c_str())) continue;
        }
        cleanup_file(path.c_str(), st.st_uid);
    }
    closedir(d);
    checkTerminated();
    return 0;
}

void init_environ() {
    static const char* DefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
    int n = 0;
    while (environ && environ[n]) ++n;
    char** env = (char**)std::calloc((size_t)n + 25, sizeof(char*));
    bool found = false;
    int j = 0;
    for (int i = 0; i < n; ++i) {
        if (!std::strncmp(environ[i], "PATH", 4)) {
            size_t len = std::strlen(environ[i]) + 16;
            char* s = (char*)std::malloc(len);
            std::snprintf(s, len, "%s:/etc:/usr/etc", environ[i]);
            env[j++] = s;
            found = true;
        } else {
            env[j++] = environ[i];
        }
    }
    if (!found) env[j++] = (char*)DefaultPath;
    env[j] = nullptr;
    // A configuration made again (in one process) replaces the array and PATH it made before.
    static char** made = nullptr;
    static char* madePath = nullptr;
    free(made);
    free(madePath);
    made = env;
    madePath = nullptr;
    for (int i = 0; env[i]; ++i)
        if (!std::strncmp(env[i], "PATH", 4) && env[i] != DefaultPath) madePath = env[i];
    environ = env;
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (int i = 0; env[i]; ++i) dprintfx(D_FULLDEBUG, "%s\n", env[i]);
}

}  // namespace startd
