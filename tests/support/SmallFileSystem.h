#pragma once
// A small file system of a test's own: a tmpfs in a mount namespace of the test process,
// seen by the process and what it starts, by nobody else.
#include <string>

namespace brevtest {

// Moves this process into a mount namespace of its own whose mounts propagate nowhere;
// false when that cannot be done.
bool ownMountNamespace();

// Writes the file `path` until its file system takes no more; true when it is then full.
bool fillFileSystem(const std::string& path);

// A tmpfs mounted at `path` (made when missing) with `options` ("size=4m,nr_inodes=4000"),
// unmounted when the object goes.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const std::string& options);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // 0 once mounted, else the mount's errno.
    int error() const { return error_; }

private:
    std::string path_;
    int error_ = 0;
};

}  // namespace brevtest
