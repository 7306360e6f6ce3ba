/*
 * Creates a uniquely named directory for a test and deletes whole trees. removeTree() deals with
 * the top entry and emptyDir() recurses below it, working relative to open directory descriptors.
 * A failure is remembered while the remaining entries are still tried, and ENOENT from a removal
 * counts as success.
 */
#include "TempDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace brevtest {

bool exists(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

uid_t ownerOf(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_uid : (uid_t)-1;
}

namespace {
// Empties the directory open as `dfd` (closed here), depth first.
bool emptyDir(int dfd) {
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return false;
    }
    // The names are collected before anything is deleted, since readdir() promises nothing about
    // entries that change during a scan.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    bool ok = true;
    for (auto& n : names) {
        struct stat st;
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int child = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A directory without search permission for us is opened after giving it one.
            if (child < 0 && errno == EACCES && fchmodat(dirfd(d), n.c_str(), 0700, 0) == 0)
                child = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !emptyDir(child)) ok = false;
            // Tried even when the child could not be opened or emptied; ok stays false in that
            // case.
            if (unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
        } else if (unlinkat(dirfd(d), n.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    // This closes dfd too, which fdopendir() took over; until here dirfd(d) must stay valid for
    // the calls above.
    closedir(d);
    return ok;
}
}  // namespace

bool removeTree(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && emptyDir(fd);
    return (rmdir(path.c_str()) == 0 || errno == ENOENT) && ok;
}

TempDir::TempDir(const std::string& prefix) {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp() writes the final name into tmpl itself. On failure path_ stays empty, and the
    // destructor then removes nothing.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    // BREV_KEEP_TEST_DIR keeps the directory whatever its value, even an empty one.
    if (!path_.empty() && !getenv("BREV_KEEP_TEST_DIR")) removeTree(path_);
}

}  // namespace brevtest
