/*
 * Keeps a step's status in a file that only grows by appending: a save adds a record, a restore
 * reads the whole file and takes the last record of its code, and a clear adds a mark that hides
 * the earlier ones. Writers go through putRecord and writeRecords, readers through records and
 * readAll, and both use one kept descriptor that keptFd checks before each use. lock_ guards that
 * descriptor and the records held back by hold. An object whose name was refused stays invalid and
 * its operations fail.
 */
#include "daemon/StatusFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/BvCluster.h"
#include "core/Log.h"
#include "model/Status.h"

// A record: code (4 bytes), length (4 bytes), the data, and a check word (4 bytes) over
// code, length and data; all in little-endian order.
namespace {
constexpr const char* kPrefix = "job_status.";

// Low byte first whatever the machine: 0x01020304 is written as 04 03 02 01.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get32(const char* p) {
    uint32_t v = 0;
    // Without the cast to unsigned char, a byte such as 0xff could widen to a negative number and
    // set all the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}
uint32_t check(const char* p, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}
// Compares whole parts between slashes: "a/../b" is found, "a..b" is not.
bool hasDotDot(const std::string& p) {
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        std::string part = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") return true;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return false;
}
}  // namespace

// The kind fixes both the bytes in the file and the type that save and restore expect behind their
// void pointer, so changing a code's kind breaks callers and existing files alike. The named codes
// are tested before the range, so they keep their kind even if they lie within it.
StatusFile::data_kind StatusFile::kindOf(int code) {
    if (code == USAGE_A || code == USAGE_B) return USAGE_BLOCK;
    if (code == TASK_CPU_HARD_LIMIT || code == TASK_CPU_SOFT_LIMIT) return INT64;
    if (code == NETWORK_TABLES || code == NETWORK_TABLES_2) return BYTES;
    if (code >= 100 && code < 200) return STRING;
    return INT32;
}

// The id becomes the end of a file name: a slash would lead to another directory, and a zero byte
// would cut the path short when it is opened. Dots inside an id are allowed.
bool StatusFile::validStepId(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id != "." && id != ".." &&
           id.find('\0') == std::string::npos;
}

// Takes either a bare name, placed in the execute directory, or an absolute path whose last part
// starts with the prefix. A relative path with a slash leaves the object invalid. A bare name
// needs no prefix, but without it no step id is read from it.
StatusFile::StatusFile(const char* name) {
    std::string n = name ? name : "";
    if (n.empty() || hasDotDot(n)) return;
    if (n.find('/') == std::string::npos) {
        std::string dir = BvConfig::this_cluster ? BvConfig::this_cluster->executeDir().str() : std::string();
        path_ = string(dir.empty() ? n : dir + "/" + n);
        parseName(n);
        valid_ = true;
        return;
    }
    if (n[0] != '/') return;
    std::string base = n.substr(n.rfind('/') + 1);
    if (base.compare(0, std::strlen(kPrefix), kPrefix) != 0) return;
    path_ = string(n);
    parseName(base);
    valid_ = true;
}

StatusFile::StatusFile(const char* directory, const string& stepId) {
    std::string id = stepId.str();
    std::string dir = directory ? directory : "";
    if (!validStepId(id) || hasDotDot(dir)) return;
    std::string base = kPrefix + id;
    path_ = string(dir.empty() ? base : dir + "/" + base);
    parseName(base);
    valid_ = true;
}

StatusFile::~StatusFile() { closeKept(); }

void StatusFile::closeKept() const {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    fdWritable_ = false;
}

// The caller holds lock_. Returns the kept descriptor while it still names the same linked file
// and allows the access asked for; otherwise opens the path again. The descriptor stays owned by
// this object, so callers must not close it.
int StatusFile::keptFd(bool write, bool create) const {
    if (fd_ >= 0) {
        struct stat st;
        // Device and inode identify the file. On a mismatch the number is only forgotten, not
        // closed, because closing it would hit whatever uses that number now.
        if (::fstat(fd_, &st) != 0 || st.st_dev != fdDev_ || st.st_ino != fdIno_) {
            // The descriptor was closed behind this object's back (a child closing what it
            // inherited) and perhaps reused: it is not this file's any more.
            fd_ = -1;
            fdWritable_ = false;
        } else if (st.st_nlink == 0 || (write && !fdWritable_)) {
            // Removed since it was opened: the path names another file now, or none.
            closeKept();
        } else {
            return fd_;
        }
    }
    // O_APPEND puts each write at the current end, so several processes can add records without
    // overwriting one another. O_NOFOLLOW refuses a symbolic link in the file's place.
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // The file is nearly always there already: opening it without O_CREAT spares the
    // directory's write lock, which every other step's files are created under.
    int fd = ::open(path_.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) fd = ::open(path_.c_str(), flags | O_CREAT, 0644);
    bool writable = fd >= 0;
    if (fd < 0) {
        // Only a reader that lacks the right to write, or meets a read-only file system, tries
        // again read-only. A missing file keeps its ENOENT for the caller.
        if (write || (errno != EACCES && errno != EPERM && errno != EROFS)) return -1;
        fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
    }
    return keep(fd, writable) ? fd_ : -1;
}

// Accepts a regular file owned by this process's effective user or root that neither group nor
// others may write: mode 0644 passes, 0664 does not.
bool StatusFile::trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

static void logUntrusted(const string& path, const struct stat& st) {
    dprintfx(D_ALWAYS, "The status file %s is not trusted (owner uid %d, mode %o): it is not read or written.\n",
             path.c_str(), (int)st.st_uid, (unsigned)(st.st_mode & 07777));
}

// Takes over fd: it is kept on success and closed on failure. The check is made on the open
// descriptor, so it concerns the very file that is read or written later.
bool StatusFile::keep(int fd, bool writable) const {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    if (!trusted(st)) {
        logUntrusted(path_, st);
        ::close(fd);
        errno = EPERM;
        return false;
    }
    fd_ = fd;
    fdWritable_ = writable;
    fdDev_ = st.st_dev;
    fdIno_ = st.st_ino;
    return true;
}

// Splits from the right, because a host name may itself contain dots: "job_status.node1.site.12.0"
// gives host "node1.site", job 12 and step 0. When the last two parts are not numbers, only
// stepId_ is set.
void StatusFile::parseName(const std::string& base) {
    if (base.compare(0, std::strlen(kPrefix), kPrefix) != 0) return;
    std::string id = base.substr(std::strlen(kPrefix));
    stepId_ = string(id);
    size_t last = id.rfind('.');
    if (last == std::string::npos || last == 0) return;
    size_t mid = id.rfind('.', last - 1);
    if (mid == std::string::npos || mid == 0) return;
    char* end = nullptr;
    long job = std::strtol(id.c_str() + mid + 1, &end, 10);
    // The number must end exactly at the last dot, otherwise the part is not a job number.
    if (end != id.c_str() + last) return;
    long step = std::strtol(id.c_str() + last + 1, &end, 10);
    if (*end != '\0') return;
    host_ = string(id.substr(0, mid));
    job_ = static_cast<int>(job);
    step_ = static_cast<int>(step);
}

int StatusFile::create() {
    if (!valid_) {
        errno = EINVAL;
        return IO_ERROR;
    }
    std::lock_guard<std::mutex> g(lock_);
    // O_EXCL lets exactly one of several creators succeed; the others get EXISTS, and a descriptor
    // kept from before is left alone.
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EEXIST ? EXISTS : IO_ERROR;
    // The records that follow go through the descriptor that made the file.
    closeKept();
    return keep(fd, true) ? OK : IO_ERROR;
}

// Appends one record; earlier ones of the same code stay in the file. The data must point to the
// type of the code's kind: int, long long, string, std::string for BYTES, or USAGE_BLOCK_SIZE
// bytes.
int StatusFile::save(status_data code, const void* data) {
    if (!valid_ || !data) {
        errno = EINVAL;
        return IO_ERROR;
    }
    std::string body;
    switch (kindOf(code)) {
        case INT32: {
            int v;
            std::memcpy(&v, data, sizeof v);
            put32(body, static_cast<uint32_t>(v));
            break;
        }
        case INT64: {
            long long v;
            std::memcpy(&v, data, sizeof v);
            // The low half goes first: 5000000000 is stored as 705032704 and then 1.
            put32(body, static_cast<uint32_t>(static_cast<unsigned long long>(v) & 0xffffffffu));
            put32(body, static_cast<uint32_t>(static_cast<unsigned long long>(v) >> 32));
            break;
        }
        case STRING: {
            const string* s = static_cast<const string*>(data);
            body.assign(s->c_str(), static_cast<size_t>(s->length()));
            break;
        }
        case USAGE_BLOCK:
            body.assign(static_cast<const char*>(data), USAGE_BLOCK_SIZE);
            break;
        case BYTES:
            body = *static_cast<const std::string*>(data);
            break;
    }
    return append(static_cast<int>(code), body);
}

void StatusFile::putRecord(std::string& out, int code, const char* body, size_t len) {
    size_t start = out.size();
    put32(out, static_cast<uint32_t>(code));
    put32(out, static_cast<uint32_t>(len));
    out.append(body, len);
    // The check word starts at this record's own offset, since out may already hold others. An
    // INT32 record takes 16 bytes in all: 12 fixed and 4 of data.
    put32(out, check(out.data() + start, out.size() - start));
}

int StatusFile::append(int code, const std::string& body) {
    std::string rec;
    putRecord(rec, code, body.data(), body.size());
    return writeRecords(rec);
}

// Adds to the values already stored; a caller who wants to replace them clears the code first. An
// empty list writes nothing.
int StatusFile::saveAll(int code, const std::vector<string>& values) {
    if (!valid_ || kindOf(static_cast<status_data>(code)) != STRING) {
        errno = EINVAL;
        return IO_ERROR;
    }
    if (values.empty()) return OK;
    std::string recs;
    // All records go into one buffer and one write, so records of another process do not fall
    // between them.
    for (const string& v : values) putRecord(recs, code, v.c_str(), static_cast<size_t>(v.length()));
    return writeRecords(recs);
}

// From here on, records saved by this thread are collected in memory, while other threads still
// write directly. Returns false when some thread, this one included, already holds; a caller that
// got false must leave the release to the holder. Restores do not see held records.
bool StatusFile::hold() {
    std::lock_guard<std::mutex> g(lock_);
    if (holder_ != std::thread::id()) return false;
    holder_ = std::this_thread::get_id();
    held_.clear();
    return true;
}

int StatusFile::release() {
    std::string recs;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (holder_ != std::this_thread::get_id()) return OK;
        // The holder must be reset before writeRecords runs, or the records would be collected
        // again. The write comes after the block because writeRecords takes lock_ itself. Saves
        // made while holding returned OK unwritten, so a write error shows only in this result.
        holder_ = std::thread::id();
        recs.swap(held_);
    }
    return recs.empty() ? OK : writeRecords(recs);
}

int StatusFile::writeRecords(const std::string& recs) {
    std::lock_guard<std::mutex> g(lock_);
    if (holder_ == std::this_thread::get_id()) {
        held_ += recs;
        return OK;
    }
    int fd = keptFd(true, true);
    if (fd < 0) return IO_ERROR;
    ssize_t w;
    do {
        w = ::write(fd, recs.data(), recs.size());
    } while (w < 0 && errno == EINTR);
    int e = errno;
    // A short write counts as a failure. The part that was written stays in the file, and readers
    // pass over it.
    if (w != static_cast<ssize_t>(recs.size())) {
        errno = w < 0 ? e : EIO;
        return IO_ERROR;
    }
    return OK;
}

// A clear mark is a record whose code has the top bit set.
constexpr uint32_t kClearMark = 0x80000000u;

// The mark has no data, and nothing is removed from the file: clearing code 5 appends a 12-byte
// record with code 0x80000005. Records saved after it count again.
int StatusFile::clear(int code) {
    if (!valid_) {
        errno = EINVAL;
        return IO_ERROR;
    }
    return append(static_cast<int>(static_cast<uint32_t>(code) | kClearMark), std::string());
}

// The pairs in out point into all, so the caller must keep that string alive and unchanged while
// using them.
int StatusFile::records(int code, std::string& all, std::vector<std::pair<const char*, size_t>>& out) {
    out.clear();
    int err = 0;
    if (!readAll(all, err)) {
        errno = err;
        return IO_ERROR;
    }
    size_t pos = 0;
    while (pos + 12 <= all.size()) {
        uint32_t c = get32(all.data() + pos);
        // In a damaged record this may be any number. It is compared with what is left after the
        // 12 fixed bytes, so the check word is never read past the end: with 30 bytes left, at
        // most 18 can be data.
        uint32_t len = get32(all.data() + pos + 4);
        // A record cut short (its writer was stopped) is skipped: records appended after it
        // are found again where their check word matches.
        if (len > all.size() - pos - 12 || get32(all.data() + pos + 8 + len) != check(all.data() + pos, 8 + len)) {
            ++pos;
            continue;
        }
        if (c == (static_cast<uint32_t>(code) | kClearMark))
            out.clear();
        else if (c == static_cast<uint32_t>(code))
            out.emplace_back(all.data() + pos + 8, len);
        pos += 12 + len;
    }
    return OK;
}

// When there is no record, out keeps its old contents.
int StatusFile::restoreAll(int code, std::vector<string>& out) {
    if (!valid_ || kindOf(code) != STRING) {
        errno = EINVAL;
        return IO_ERROR;
    }
    std::string all;
    std::vector<std::pair<const char*, size_t>> recs;
    if (int rc = records(code, all, recs)) return rc;
    if (recs.empty()) return ABSENT;
    out.clear();
    for (auto& [p, n] : recs) out.emplace_back(p, static_cast<int>(n));
    return OK;
}

bool StatusFile::readAll(std::string& out, int& err) const {
    std::lock_guard<std::mutex> g(lock_);
    int fd = keptFd(false, false);
    if (fd < 0) {
        err = errno;
        return false;
    }
    char buf[8192];
    ssize_t n;
    off_t at = 0;
    for (;;) {
        // Reading by offset from 0 gives the whole file each time, whatever the kept descriptor
        // did before.
        n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    err = errno;
    return n == 0;
}

// On ABSENT the caller's data is untouched. For the kinds of fixed size, a record of another
// length also counts as absent.
int StatusFile::restore(status_data code, void* data) {
    if (!valid_ || !data) {
        errno = EINVAL;
        return IO_ERROR;
    }
    std::string all;
    std::vector<std::pair<const char*, size_t>> recs;
    if (int rc = records(static_cast<int>(code), all, recs)) return rc;
    // The pointer tells found from absent, not the length: a stored empty string is still found.
    const char* found = recs.empty() ? nullptr : recs.back().first;
    size_t foundLen = recs.empty() ? 0 : recs.back().second;
    if (!found) return ABSENT;
    switch (kindOf(code)) {
        case INT32: {
            if (foundLen != 4) return ABSENT;
            int v = static_cast<int>(get32(found));
            std::memcpy(data, &v, sizeof v);
            break;
        }
        case INT64: {
            if (foundLen != 8) return ABSENT;
            unsigned long long v = get32(found) | (static_cast<unsigned long long>(get32(found + 4)) << 32);
            long long s = static_cast<long long>(v);
            std::memcpy(data, &s, sizeof s);
            break;
        }
        case STRING:
            *static_cast<string*>(data) = string(found, static_cast<int>(foundLen));
            break;
        case USAGE_BLOCK:
            if (foundLen != USAGE_BLOCK_SIZE) return ABSENT;
            std::memcpy(data, found, USAGE_BLOCK_SIZE);
            break;
        case BYTES:
            static_cast<std::string*>(data)->assign(found, foundLen);
            break;
    }
    return OK;
}

int StatusFile::fileExists() const {
    if (!valid_) return 0;
    struct stat st;
    // lstat does not follow links, so a symbolic link does not count, even when it leads to a
    // regular file.
    return ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

// Returns 1 when the file passes the owner and mode check, -1 when it is there but fails it, and 0
// when it cannot be looked up.
int StatusFile::fileTrusted() const {
    if (!valid_) return 0;
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) return 0;
    if (trusted(st)) return 1;
    logUntrusted(path_, st);
    return -1;
}

// A file already gone counts as removed. The descriptor is closed first, so a later save opens the
// path afresh; another object that has the file open notices by the link count in keptFd.
int StatusFile::remove() {
    if (!valid_) return -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        closeKept();
    }
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// The step's Status keeps its own records (state code, start time) in the same file.
namespace {
// The value is a single int, so the record must be a code of kind INT32; another kind would make
// save read something else behind the pointer.
int saveStatusRecord(StatusFile* f, int record, const int* value) {
    return f ? f->save(record, value) : StatusFile::IO_ERROR;
}
int restoreStatusRecord(StatusFile* f, int record, int* value) {
    return f ? f->restore(record, value) : StatusFile::IO_ERROR;
}
// The constructor of the one static object installs the hooks during static initialization, so no
// explicit call is needed.
struct StatusRecordHooks {
    StatusRecordHooks() {
        Status::saveRecord = saveStatusRecord;
        Status::restoreRecord = restoreStatusRecord;
    }
} statusRecordHooks;
}  // namespace
