#include "daemon/InstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brev {

InstanceLock::Result InstanceLock::take(const std::string& path, int& fd, long& holder, std::string& why) {
    fd = -1;
    holder = 0;
    why.clear();
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (f < 0) {
        why = "Cannot open " + path + ": " + std::strerror(errno);
        return Unknown;
    }
    // Anyone who may write the directory could leave a file there and lock it himself.
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(f);
        why = path + " is not a file of this daemon's user";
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

}  // namespace brev
