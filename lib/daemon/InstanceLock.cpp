#include "daemon/InstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Log.h"

namespace brev {

InstanceLock::Result InstanceLock::take(const std::string& path, int& fd, long& holder, std::string& why) {
    fd = -1;
    holder = 0;
    why.clear();
    // Anyone who may write the directory could leave a file of that name there, and lock it
    // himself: what is not the daemon's own regular file is removed (a directory is left) and
    // the file made anew, once.
    int f = -1;
    for (int attempt = 0; attempt < 2 && f < 0; ++attempt) {
        const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (attempt ? O_EXCL : 0);
        f = ::open(path.c_str(), flags, 0600);
        struct stat st {};
        if (f >= 0 && fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) break;
        int err = f >= 0 ? 0 : errno;
        if (f >= 0) ::close(f);
        f = -1;
        struct stat ls {};
        if (attempt == 0 && lstat(path.c_str(), &ls) == 0 && !S_ISDIR(ls.st_mode) && unlink(path.c_str()) == 0) continue;
        why = err ? "Cannot open " + path + ": " + std::strerror(err) : path + " is not a file of this daemon's user";
        return Unknown;
    }
    // A record lock: not passed on to children, and gone with the process however it ends.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(f, F_SETLK, &fl) == 0) {
        fd = f;
        return Taken;
    }
    int err = errno;
    if (err != EAGAIN && err != EACCES) {
        ::close(f);
        why = "Cannot lock " + path + ": " + std::strerror(err);
        return Unknown;
    }
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (fcntl(f, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) holder = (long)held.l_pid;
    ::close(f);
    return Held;
}

bool InstanceLock::takeFor(const std::string& dir, const char* name, const char* program, const char* daemon,
                           const char* what, int& fd) {
    if (fd >= 0) return true;
    long holder = 0;
    std::string why;
    switch (take(dir + "/" + name, fd, holder, why)) {
        case Taken:
            return true;
        case Unknown:
            // A file system without record locks, ...: the daemon cannot know, and goes on.
            dprintfx(D_ALWAYS, "%s: %s; whether another %s uses the %s is not known.\n", program, why.c_str(), daemon,
                     what);
            return true;
        case Held:
            break;
    }
    std::string text = std::string("The ") + what + " " + dir + " is in use by another " + daemon;
    if (holder > 0) text += " (process " + std::to_string(holder) + ")";
    text += std::string(". The ") + daemon + " does not start.";
    dprintfx(D_ALWAYS, "%s: %s\n", program, text.c_str());
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    return false;
}

}  // namespace brev
