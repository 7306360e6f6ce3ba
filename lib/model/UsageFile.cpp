/*
 * Saves a dispatch usage as one encoded record and loads it back. The path set by fileName is
 * shared by the other operations, so fileName has to come first. Writing encodes into memory and
 * swaps a finished temporary file into place, while reading takes in the whole file before it
 * decodes into the same usage object.
 */
#include "model/UsageFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/Log.h"
#include "model/DispatchUsage.h"
#include "wire/BvStream.h"

namespace {
bool nameable(const string& id) {
    std::string s = id.str();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}
// 16 << 20 is 16777216 bytes. fileRead checks the size against it before allocating, so an
// oversized file costs no memory.
constexpr off_t kMaxUsageFile = 16 << 20;
}  // namespace

UsageFile::UsageFile(const string& directory, DispatchUsage* usage) : _directory(directory), _usage(usage) {}

const string& UsageFile::fileName(const string& stepId) {
    if (nameable(stepId)) {
        path = _directory + "/job_usage." + stepId;
    } else {
        dprintfx(D_ALWAYS, "%s: step identifier \"%s\" cannot name a usage file.\n", dprintf_command(),
                 stepId.c_str());
        path = "";
    }
    return path;
}

// lstat does not follow a symbolic link, so a link at the path counts as absent, in line with
// O_NOFOLLOW in fileRead.
int UsageFile::fileExists() const {
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int UsageFile::remove() {
    if (path.empty()) return -1;
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

int UsageFile::fileWrite() {
    if (path.empty() || !_usage) return -1;
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    Element* e = _usage;
    if (!out.route(e) || !out.endofrecord(TRUE)) return -1;
    string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open usage file %s, errno = %d.\n", dprintf_command(), tmp.c_str(), errno);
        return -1;
    }
    const char* p = buf.dptr;
    int left = buf.dsize;
    // write may take only part of the data, so p and left advance by what was taken; an
    // interrupted call is repeated.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= (int)n;
    }
    // The data is synced before the rename, so that the final name is not given to contents still
    // unwritten.
    bool ok = left == 0 && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when ok is already
    // false.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot write usage file %s, errno = %d.\n", dprintf_command(), path.c_str(), errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int UsageFile::fileRead() {
    if (path.empty() || !_usage) return -1;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxUsageFile) {
        close(fd);
        return -1;
    }
    std::vector<char> bytes(st.st_size);
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    // Fewer bytes than fstat reported means the file shrank or a read failed; a partial record is
    // not decoded.
    if (got != bytes.size()) return -1;
    datum buf{bytes.data(), (int)bytes.size()};
    BvStream in(&buf, XDR_DECODE);
    Element* target = _usage;
    if (!Element::route_decode(in, target)) {
        dprintfx(D_ALWAYS, "%s: Usage file %s cannot be read.\n", dprintf_command(), path.c_str());
        return -1;
    }
    return 0;
}
