/*
 * Writes the new text to a temporary file and renames it over the target once the steps before
 * have succeeded; otherwise the temporary file is removed and the target stays.
 */
#include "core/FileReplace.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace brev {

std::string fileBehindLinks(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out = real;
    free(real);
    return out;
}

bool replaceFile(const std::string& given, const std::string& text, mode_t mode) {
    const std::string path = fileBehindLinks(given);
    // In the same directory as the target, since rename() does not cross file systems.
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    struct stat old {};
    bool ok = fchmod(fd, mode & 07777) == 0;
    // Only root must manage to give the file its old owner; for other users a refused fchown is
    // ignored.
    if (ok && stat(path.c_str(), &old) == 0 && fchown(fd, old.st_uid, old.st_gid) != 0 && geteuid() == 0) ok = false;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
    if (!ok) {
        // unlink() may change errno, which the caller reads.
        int e = errno;
        unlink(name.data());
        errno = e;
    }
    return ok;
}

}  // namespace brev
