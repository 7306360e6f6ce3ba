/*
 * Gives a test a size-limited tmpfs and a way to fill it up. The constructor mounts in whatever
 * mount namespace the process is in, so ownMountNamespace() has to succeed first if the machine is
 * not to see the mount.
 */
#include "tests/support/SmallFileSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevtest {

bool fillFileSystem(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    // Single bytes take up what a whole block no longer fits; the write after them fetches the
    // errno that tells a full file system from another failure.
    while (write(fd, block, 1) > 0) {
    }
    bool full = write(fd, block, 1) < 0 && errno == ENOSPC;
    close(fd);
    return full;
}

bool ownMountNamespace() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

SmallFileSystem::SmallFileSystem(const std::string& path, const std::string& options) : path_(path) {
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = errno;
}

SmallFileSystem::~SmallFileSystem() {
    // error_ is 0 only after a successful mount, so nothing else mounted at the path is detached.
    if (error_ == 0) umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace brevtest
