#include "daemon/JobQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "core/BvError.h"
#include "core/Log.h"
#include "core/NlsTime.h"

// ndbm (GDBM's ndbm interface). Its datum is not the record streams' datum: this file
// must not include wire/NetStream.h.
extern "C" {
#include <ndbm.h>
}

// Record keys:
//   "C"                 the next job number, in decimal
//   "J:<job number>"    a job: 4-byte generation, then the job in its job-queue encoding
//   "S:<job number>:<step id>"  a step written after its job: generation, then the step
namespace {
DBM* dbOf(void* p) { return static_cast<DBM*>(p); }

datum keyDatum(const std::string& k) {
    datum d;
    d.dptr = const_cast<char*>(k.data());
    d.dsize = static_cast<int>(k.size());
    return d;
}

std::string jobKey(int cluster) { return "J:" + std::to_string(cluster); }

// The directory of a file name ("." for a bare name).
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(1, slash));
}

bool parseJobKey(const std::string& k, int& cluster) {
    if (k.size() < 3 || k[0] != 'J' || k[1] != ':') return false;
    char* end = nullptr;
    long v = std::strtol(k.c_str() + 2, &end, 10);
    if (*end != '\0') return false;
    cluster = static_cast<int>(v);
    return true;
}

bool parseStepKey(const std::string& k, int& cluster, std::string& stepId) {
    if (k.size() < 4 || k[0] != 'S' || k[1] != ':') return false;
    size_t colon = k.find(':', 2);
    if (colon == std::string::npos) return false;
    char* end = nullptr;
    long v = std::strtol(k.c_str() + 2, &end, 10);
    if (end != k.c_str() + colon) return false;
    cluster = static_cast<int>(v);
    stepId = k.substr(colon + 1);
    return true;
}

uint32_t generationOf(const char* v, size_t n) {
    if (n < 4) return 0;
    uint32_t g = 0;
    for (int i = 0; i < 4; ++i) g |= static_cast<uint32_t>(static_cast<unsigned char>(v[i])) << (8 * i);
    return g;
}

bool pathExists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// A file this queue created gets the mode it was asked for, whatever the process's umask
// took away from it.
void setCreatedMode(int fd, int mode) {
    if (fd >= 0 && mode > 0) ::fchmod(fd, static_cast<mode_t>(mode & 07777));
}

// Writes go through the file, not a mapping of it: a mapping is made again each time the
// file grows, and every writer then waits for the other processors to drop the old one.
// Reading the whole database (a scan, the opening) is faster through a mapping.
void setMapped(DBM* db, bool on) {
    int v = on ? 1 : 0;
    gdbm_setopt(db->file, GDBM_SETMMAP, &v, sizeof v);
}

struct MappedWhileReading {
    DBM* db;
    explicit MappedWhileReading(DBM* d) : db(d) { setMapped(db, true); }
    ~MappedWhileReading() { setMapped(db, false); }
};

off_t sizeOf(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 0;
    return st.st_size;
}
}  // namespace

JobQueue::JobQueue(const char* path, int flags, int mode, int type)
    : path_(path ? path : ""), type_(static_cast<queue_type>(type)) {
    journalPath_ = journalPathOf(path_.str());
    // A database file that is gone or empty beside the queue's other files is damage, not a
    // new queue: made again from nothing, it would hold none of the queue's records.
    std::string damage = damageOf(path_.str(), journalPath_);
    if (!damage.empty())
        throw new BvError(1, "%s: the job queue %s is damaged: %s. Restore its files, or move them all "
                             "away to start with an empty queue.",
                          "JobQueue::JobQueue", path_.c_str(), damage.c_str());
    std::string why;
    if (!openDb(flags, mode, &why))
        throw new BvError(1, "%s: cannot open the database %s: %s", "JobQueue::JobQueue",
                          path_.c_str(), why.c_str());
    if (!openJournal(mode)) {
        int e = errno;
        closeDb();
        throw new BvError(1, "%s: cannot open the journal %s: %s", "JobQueue::JobQueue",
                          journalPath_.c_str(), std::strerror(e ? e : EIO));
    }
    std::lock_guard<std::mutex> g(dbLock_);
    recover();
    loadGenerations();
}

JobQueue::~JobQueue() {
    std::unique_lock<std::mutex> s(syncLock_);
    syncCv_.wait(s, [this] { return !syncing_; });
    std::lock_guard<std::mutex> g(dbLock_);
    if (!owed_.empty() && !applyOwedLocked()) logOwedLeftLocked();
    if (db_ && journalFd_ >= 0) checkpointLocked(true);
    closeDb();
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = -1;
}

std::string JobQueue::journalPathOf(const std::string& p) {
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    return dir + "." + base + ".journal";
}

std::string JobQueue::damageOf(const std::string& p, const std::string& journal) {
    struct stat st;
    std::string pag = p + ".pag";
    bool missing = ::stat(pag.c_str(), &st) != 0 && errno == ENOENT;
    bool empty = !missing && S_ISREG(st.st_mode) && st.st_size == 0;
    if (!missing && !empty) return std::string();
    std::string beside;
    for (const std::string& other : {p + ".dir", journal})
        if (pathExists(other)) beside += (beside.empty() ? "" : " and ") + other;
    if (beside.empty()) return std::string();
    return "its database file " + pag + (missing ? " is missing" : " is empty") + " beside " + beside;
}

bool JobQueue::openJournal(int mode) {
    bool existed = pathExists(journalPath_);
    journalFd_ = ::open(journalPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        mode ? mode : 0660);
    if (journalFd_ >= 0 && !existed) setCreatedMode(journalFd_, mode ? mode : 0660);
    struct stat st;
    if (journalFd_ >= 0 && fstat(journalFd_, &st) == 0) journalDev_ = st.st_dev;
    return journalFd_ >= 0;
}

// Journal records: payload length (4 bytes), check word of the payload (4 bytes), then the
// payload: operation (1 byte, 0 store, 1 remove, 2 file), key length (4 bytes), key, data.
namespace {
uint32_t checkWord(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}
// The payload length of the whole, intact record at `pos` of a journal's bytes; 0 when there
// is none there.
uint32_t recordLength(const std::string& all, size_t pos) {
    if (pos + 8 > all.size()) return 0;
    uint32_t len = get32(all.data() + pos);
    if (len < 5 || len > all.size() - pos - 8) return 0;
    if (get32(all.data() + pos + 4) != checkWord(all.data() + pos + 8, len)) return 0;
    return len;
}
// Where the records from `pos` on end.
size_t journalEnd(const std::string& all, size_t pos) {
    while (uint32_t len = recordLength(all, pos)) pos += 8 + len;
    return pos;
}
}  // namespace

void JobQueue::recover() {
    DBM* db = dbOf(db_);
    GDBM_FILE f = db->file;
    gdbm_count_t n = 0;
    if (gdbm_count(f, &n) != 0 || gdbm_needs_recovery(f)) {
        gdbm_recovery r{};
        int rc = gdbm_recover(f, &r, GDBM_RCVR_FORCE);
        dprintfx(D_ALWAYS, "%s: %s was left inconsistent; repaired %s: %zu records kept, %zu lost\n",
                 "JobQueue::recover", path_.c_str(), rc == 0 ? "" : "(failed)", r.recovered_keys,
                 r.failed_keys);
        recordsLost_ = rc == 0 ? r.failed_keys : 1;
        pagFd_ = dbm_pagfno(db);
        dirFd_ = dbm_dirfno(db);
    }
    // Writes reported done are in the journal: apply them again, in order.
    std::string all;
    char buf[65536];
    ssize_t got;
    if (::lseek(journalFd_, 0, SEEK_SET) == 0)
        while ((got = ::read(journalFd_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(got));
    size_t pos = 0, replayed = 0;
    // The files the journal carries, by name, as its last record of each leaves them: a file
    // that went with a later removal is not written again.
    std::map<std::string, std::string> files;
    auto restoreFiles = [&] {
        for (auto& [name, data] : files) {
            // The file may have lost its blocks with the crash: it is written again, and the
            // journal stays until the file system is synced.
            // A file that cannot be written does not hold up the others.
            journalHasFiles_ = true;
            if (!restoreFile(name, data))
                dprintfx(D_ALWAYS, "%s: cannot write %s again from the journal of %s: %s\n", "JobQueue::recover",
                         name.c_str(), path_.c_str(), std::strerror(errno));
        }
    };
    while (pos + 8 <= all.size()) {
        uint32_t len = recordLength(all, pos);
        if (!len) break;  // cut short by the kill, or the zeros after the last record
        const char* p = all.data() + pos + 8;
        uint32_t klen = get32(p + 1);
        if (klen > len - 5) break;
        const char kind = p[0];
        Op op{kind == 1 || kind == 3, std::string(p + 5, klen), std::string(p + 5 + klen, len - 5 - klen),
              kind == 2 || kind == 3};
        if (op.file) {
            if (op.remove) files.erase(op.key);
            else files[op.key] = std::move(op.data);
            ++replayed;
            pos += 8 + len;
            continue;
        }
        if (applyToDb({op}) != 0) {
            dprintfx(D_ALWAYS, "%s: cannot apply the journal of %s again: %s\n", "JobQueue::recover",
                     path_.c_str(), std::strerror(errno));
            // The journal stays for the next open; new records go after its last one.
            journalBytes_ = static_cast<long long>(journalEnd(all, pos));
            journalSpace_ = static_cast<long long>(all.size());
            restoreFiles();
            return;
        }
        ++replayed;
        pos += 8 + len;
    }
    restoreFiles();
    if (replayed)
        dprintfx(D_JOBQUEUE, "%s: %zu journal records of %s applied again\n", "JobQueue::recover",
                 replayed, path_.c_str());
    checkpointLocked(true);
}

int JobQueue::checkpointLocked(bool truncate) {
    if (fdatasync(pagFd_) != 0) return -1;
    if (dirFd_ >= 0 && dirFd_ != pagFd_ && fdatasync(dirFd_) != 0) return -1;
    // The files whose contents the journal holds are on the journal's file system: once it is
    // synced they no longer need the journal.
    if (journalHasFiles_ && syncfs(journalFd_) != 0) return -1;
    if (truncate || journalSpace_ > kJournalSpaceLimit) {
        if (::ftruncate(journalFd_, 0) != 0) return -1;
        fdatasync(journalFd_);
        journalSpace_ = 0;
    } else if (journalBytes_ > 0) {
        // The journal keeps its blocks, so that the syncs after this one write data only. Its
        // records are zeroed in two steps: the first record's head alone, synced, ends the
        // journal for a reading after a crash; only then the rest, synced before the next
        // record can be written over it, so no old record ever follows a new one.
        if (!zeroJournal(0, std::min<long long>(8, journalBytes_)) || fdatasync(journalFd_) != 0) return -1;
        if (journalBytes_ > 8 && (!zeroJournal(8, journalBytes_ - 8) || fdatasync(journalFd_) != 0)) return -1;
    }
    journalBytes_ = 0;
    journalHasFiles_ = false;
    return 0;
}

bool JobQueue::zeroJournal(long long from, long long bytes) {
    static const char zeros[65536] = {};
    while (bytes > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(bytes, sizeof zeros));
        ssize_t w = ::pwrite(journalFd_, zeros, n, static_cast<off_t>(from));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (errno == 0) errno = EIO;
            return false;
        }
        from += w;
        bytes -= w;
    }
    return true;
}

bool JobQueue::reserveJournal(long long end) {
    if (end <= journalSpace_) return true;
    // Written zeros, not a hole or an allocation: a sync of a write over them allocates no
    // block and changes no size, so it does not wait for the file system's own journal (with
    // every file created meanwhile in it).
    long long grown = (end + kJournalChunk - 1) / kJournalChunk * kJournalChunk;
    if (!zeroJournal(journalSpace_, grown - journalSpace_)) return false;
    journalSpace_ = grown;
    return true;
}

bool JobQueue::restoreFile(const std::string& path, const std::string& data) {
    if (data.size() < 4 || path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    mode_t mode = static_cast<mode_t>(get32(data.data()) & 07777);
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    size_t off = 4;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = errno ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return false;
        }
        off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

void JobQueue::maybeCheckpoint() {
    int fds[3] = {-1, -1, -1};
    {
        std::lock_guard<std::mutex> g(dbLock_);
        if (journalBytes_ < kJournalLimit) return;
        // One writer empties the journal; the others go on.
        if (checkpointing_.exchange(true)) return;
        fds[0] = ::dup(pagFd_);
        if (dirFd_ >= 0 && dirFd_ != pagFd_) fds[1] = ::dup(dirFd_);
        if (journalHasFiles_) fds[2] = ::dup(journalFd_);
    }
    // The bulk of the writing back is done first, with no lock held and no sync held up:
    // a sync of the file system can take long when other programs wrote much. What was
    // written meanwhile is synced again below, under the lock, in much less time.
    auto began = std::chrono::steady_clock::now();
    if (fds[0] >= 0) fdatasync(fds[0]);
    if (fds[1] >= 0) fdatasync(fds[1]);
    if (fds[2] >= 0) syncfs(fds[2]);
    auto unlockedPart = std::chrono::steady_clock::now();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    struct Done {
        std::atomic<bool>& f;
        ~Done() { f = false; }
    } done{checkpointing_};
    std::unique_lock<std::mutex> s(syncLock_);
    if (syncing_) return;  // another writer is at it
    beginSyncLocked(0);
    s.unlock();
    uint64_t target = 0;
    int rc = -1;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        // Another writer may have emptied the journal since the look above: then nothing was
        // synced here, and no write may be counted as on disk.
        if (journalBytes_ >= kJournalLimit) {
            target = written_;
            rc = checkpointLocked();
        }
    }
    if (rc == 0) {
        auto now = std::chrono::steady_clock::now();
        auto ms = [](std::chrono::steady_clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        dprintfx(D_JOBQUEUE, "%s: %s: journal emptied in %.1f ms, %.1f ms of it with the writers held\n",
                 "JobQueue::maybeCheckpoint", path_.c_str(), ms(now - began), ms(now - unlockedPart));
    }
    s.lock();
    endSyncLocked(rc == 0, target);
}

bool JobQueue::openDb(int flags, int mode, std::string* why) {
    std::string p = path_.str();
    bool pagExisted = pathExists(p + ".pag"), dirExisted = pathExists(p + ".dir");
    errno = 0;
    DBM* db = dbm_open(const_cast<char*>(p.c_str()), flags, mode);
    if (!db) {
        int e = errno;
        if (why) *why = openFailure(p + ".pag", e);
        errno = e ? e : EIO;
        return false;
    }
    setMapped(db, false);
    db_ = db;
    pagFd_ = dbm_pagfno(db);
    dirFd_ = dbm_dirfno(db);
    if (!pagExisted) setCreatedMode(pagFd_, mode);
    if (!dirExisted) setCreatedMode(dirFd_, mode);
    return true;
}

// The ndbm interface reports every failure of the database file as a failure to open it,
// and leaves errno as it was: the file itself is asked what is wrong with it.
std::string JobQueue::openFailure(const std::string& pag, int err) {
    errno = 0;
    GDBM_FILE f = gdbm_open(pag.c_str(), 0, GDBM_READER | GDBM_NOLOCK | GDBM_NOMMAP, 0, nullptr);
    int e = errno, g = gdbm_errno;
    if (f) {
        gdbm_close(f);
        return std::strerror(err ? err : EIO);
    }
    if (!gdbm_check_syserr(g)) return std::string(gdbm_strerror(g)) + " in " + pag;
    if (err) return std::strerror(err);
    return std::string(gdbm_strerror(g)) + " (" + pag + "): " + std::strerror(e ? e : EIO);
}

// After a pass over every record (a scan, a compression) the database is read and written
// through the file, not through a map of it: the map would keep every page the pass touched
// in the process's resident set, where the page cache holds them anyway.
void JobQueue::mapLocked() {
    if (db_) setMapped(dbOf(db_), true);
}

void JobQueue::unmapLocked() {
    if (db_) setMapped(dbOf(db_), false);
}

void JobQueue::closeDb() {
    if (db_) dbm_close(dbOf(db_));
    db_ = nullptr;
    pagFd_ = dirFd_ = -1;
}

// Under dbLock_: sizes, generations and the step-record index from what is stored.
void JobQueue::loadGenerations() {
    dataBytes_ = 0;
    generation_.clear();
    stepKeys_.clear();
    otherKeys_.clear();
    DBM* db = dbOf(db_);
    MappedWhileReading mapped(db);
    for (datum k = dbm_firstkey(db); k.dptr; k = dbm_nextkey(db)) {
        std::string key(k.dptr, static_cast<size_t>(k.dsize));
        datum v = dbm_fetch(db, keyDatum(key));
        dataBytes_ += static_cast<long long>(key.size()) + (v.dptr ? v.dsize : 0);
        indexKey(key, false);
        int cluster;
        if (v.dptr && parseJobKey(key, cluster)) {
            uint32_t gen = generationOf(v.dptr, static_cast<size_t>(v.dsize));
            generation_[cluster] = gen;
            nextGeneration_ = std::max(nextGeneration_, gen + 1);
        }
    }
}

int JobQueue::applyLocked(const std::vector<Op>& ops, OnFailure onFailure) {
    bool retry = onFailure == OnFailure::RETRY;
    if (!owed_.empty() && !applyOwedLocked() && retry) {
        // Behind writes that still fail, in its order.
        oweLocked(ops);
        errno = owedErrno_;
        return -1;
    }
    if (applyOpsLocked(ops) == 0) return 0;
    if (retry) {
        int e = errno;
        oweLocked(ops);
        errno = e;
    }
    return -1;
}

void JobQueue::oweLocked(const std::vector<Op>& ops) {
    bool first = owed_.empty();
    for (const Op& op : ops) {
        int cluster;
        if (op.remove && !op.file && parseJobKey(op.key, cluster)) {
            dropOwedOfJobLocked(cluster);
        } else {
            owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                                       [&](const Op& o) { return o.file == op.file && o.key == op.key; }),
                        owed_.end());
        }
    }
    owed_.insert(owed_.end(), ops.begin(), ops.end());
    owedCount_.store(owed_.size());
    if (first) {
        owedSince_ = time(nullptr);
        owedErrno_ = errno ? errno : EIO;
        dprintfx(D_ALWAYS, "%s: %s: a write failed (%s); it is kept and made again once the queue can be written.\n",
                 "JobQueue::apply", path_.c_str(), std::strerror(owedErrno_));
    }
}

void JobQueue::dropOwedOfJobLocked(int cluster) {
    if (owed_.empty()) return;
    auto ofJob = [cluster](const Op& o) {
        int c = 0;
        std::string step;
        return !o.file && ((parseJobKey(o.key, c) || parseStepKey(o.key, c, step)) && c == cluster);
    };
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(), ofJob), owed_.end());
    owedCount_.store(owed_.size());
}

bool JobQueue::applyOwedLocked() {
    if (owed_.empty()) return true;
    if (applyOpsLocked(owed_) != 0) {
        if (errno) owedErrno_ = errno;
        return false;
    }
    char since[64];
    dprintfx(D_ALWAYS, "%s: %s: %zu changes kept since %s after a failed write are made now.\n", "JobQueue::apply",
             path_.c_str(), owed_.size(), NLS_Time_r(since, sizeof since, owedSince_));
    owed_.clear();
    owedCount_.store(0);
    return true;
}

void JobQueue::logOwedLeftLocked() {
    char since[64];
    dprintfx(D_ALWAYS,
             "%s: %s: %zu changes kept since %s after a failed write could not be made (%s); the records they "
             "change are read back as they were before them.\n",
             "JobQueue::apply", path_.c_str(), owed_.size(), NLS_Time_r(since, sizeof since, owedSince_),
             std::strerror(owedErrno_));
}

size_t JobQueue::retryOwedWrites(bool last) {
    if (owedCount_.load() == 0) return 0;
    uint64_t seq;
    size_t left;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        if (db_ && journalFd_ >= 0) applyOwedLocked();
        left = owed_.size();
        if (left && last) logOwedLeftLocked();
        seq = written_;
    }
    if (left == 0 && syncOn_) waitSynced(seq);
    maybeCheckpoint();
    return left;
}

int JobQueue::applyOpsLocked(const std::vector<Op>& ops) {
    if (!db_ || journalFd_ < 0) {
        errno = EBADF;
        return -1;
    }
    std::string rec;
    for (const Op& op : ops) {
        std::string payload;
        // 0 a record stored, 1 a record removed, 2 a file written, 3 a file gone.
        payload += static_cast<char>(op.file ? (op.remove ? 3 : 2) : op.remove ? 1 : 0);
        put32(payload, static_cast<uint32_t>(op.key.size()));
        payload += op.key;
        payload += op.data;
        put32(rec, static_cast<uint32_t>(payload.size()));
        put32(rec, checkWord(payload.data(), payload.size()));
        rec += payload;
    }
    const long long at = journalBytes_;
    // A record cut short or not applied is taken back: zeros end the journal there again.
    auto takeBack = [&](size_t written) {
        int e = errno ? errno : EIO;
        zeroJournal(at, static_cast<long long>(written));
        errno = e;
        return -1;
    };
    if (!reserveJournal(at + static_cast<long long>(rec.size()))) return takeBack(0);
    size_t off = 0;
    while (off < rec.size()) {
        ssize_t w = ::pwrite(journalFd_, rec.data() + off, rec.size() - off, static_cast<off_t>(at + off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (errno == 0) errno = EIO;
            return takeBack(off);
        }
        off += static_cast<size_t>(w);
    }
    if (applyToDb(ops) != 0) return takeBack(rec.size());
    journalBytes_ += static_cast<long long>(rec.size());
    for (const Op& op : ops) journalHasFiles_ = journalHasFiles_ || (op.file && !op.remove);
    ++written_;
    return 0;
}

// The system's reason for a failed write of the database. After one failed write the
// database refuses every operation until it is repaired, without a reason of the system: the
// reason of the write that failed first stands for those.
int JobQueue::writeErrnoLocked() {
    int e = errno;
    if (e == 0 && gdbm_errno == GDBM_NEED_RECOVERY) e = lastWriteErrno_;
    if (e == 0) e = EIO;
    lastWriteErrno_ = e;
    return e;
}

// The repair writes a new copy of the database beside it ("job_queue.pag.XXXXXX") and renames
// it over the old one; a repair that fails leaves its copy. Only this queue's repairs make such
// names, and none is in use once a repair has returned.
void JobQueue::removeRepairCopies() {
    std::string pag = path_.str() + ".pag";
    std::string prefix = pag.substr(pag.rfind('/') + 1) + ".";
    DIR* d = opendir(dirOf(pag).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            unlinkat(dirfd(d), name.c_str(), 0);
    }
    closedir(d);
}

bool JobQueue::repairLocked() {
    DBM* db = dbOf(db_);
    if (!gdbm_needs_recovery(db->file)) return true;
    // The copy needs about the room of the database itself: without it the repair is not tried.
    struct statvfs fs;
    if (fstatvfs(pagFd_, &fs) == 0 &&
        static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) < sizeOf(pagFd_)) {
        errno = lastWriteErrno_ ? lastWriteErrno_ : ENOSPC;
        return false;
    }
    gdbm_recovery r{};
    errno = 0;
    if (gdbm_recover(db->file, &r, GDBM_RCVR_FORCE) != 0) {
        // Still no room, most likely: the write waits for the next try.
        int e = errno ? errno : lastWriteErrno_ ? lastWriteErrno_ : EIO;
        removeRepairCopies();
        errno = e;
        return false;
    }
    setMapped(db, false);
    pagFd_ = dbm_pagfno(db);
    dirFd_ = dbm_dirfno(db);
    // The record of the failed write is as it was before it: the writer was told it failed.
    if (!failedKey_.empty()) {
        datum k = keyDatum(failedKey_);
        bool present = dbm_fetch(db, k).dptr != nullptr;
        errno = 0;
        int rc = 0;
        if (failedValue_) {
            datum v{failedValue_->data(), static_cast<int>(failedValue_->size())};
            rc = dbm_store(db, k, v, DBM_REPLACE);
            if (rc == 0 && !present) {
                ++r.recovered_keys;
                if (r.failed_keys) --r.failed_keys;
            }
        } else if (present) {
            rc = dbm_delete(db, k);
        }
        if (rc != 0) {
            errno = writeErrnoLocked();
            dbm_clearerr(db);
            return false;
        }
    }
    // The repair counts as lost what it could not read, the failed write's own new record
    // among them; lost is what the queue held and holds no more.
    size_t lost = 0;
    auto gone = [&](const std::string& k) {
        if (k != failedKey_ && !dbm_fetch(db, keyDatum(k)).dptr) ++lost;
    };
    for (const auto& [cluster, gen] : generation_) gone(jobKey(cluster));
    for (const auto& [cluster, keys] : stepKeys_)
        for (const std::string& k : keys) gone(k);
    for (const std::string& k : otherKeys_) gone(k);
    failedKey_.clear();
    failedValue_.reset();
    dprintfx(D_ALWAYS, "%s: %s repaired after a failed write: %zu records kept, %zu lost\n", "JobQueue::repair",
             path_.c_str(), r.recovered_keys, lost);
    lastWriteErrno_ = 0;
    loadGenerations();
    unmapLocked();
    return true;
}

int JobQueue::applyToDb(const std::vector<Op>& ops) {
    DBM* db = dbOf(db_);
    if (!repairLocked()) return -1;
    for (const Op& op : ops) {
        if (op.file) continue;  // the journal's only
        datum k = keyDatum(op.key);
        datum old = dbm_fetch(db, k);
        long long oldBytes = old.dptr ? static_cast<long long>(op.key.size()) + old.dsize : 0;
        // A write that fails can take the record's earlier value with it: the repair puts it back.
        std::optional<std::string> before;
        if (old.dptr) before.emplace(old.dptr, static_cast<size_t>(old.dsize));
        auto failed = [&] {
            int e = writeErrnoLocked();
            dbm_clearerr(db);
            failedKey_ = op.key;
            failedValue_ = std::move(before);
            errno = e;
            return -1;
        };
        if (op.remove) {
            if (!old.dptr) continue;
            if (dbm_delete(db, k) != 0) return failed();
            dataBytes_ -= oldBytes;
        } else {
            datum v;
            v.dptr = const_cast<char*>(op.data.data());
            v.dsize = static_cast<int>(op.data.size());
            if (dbm_store(db, k, v, DBM_REPLACE) != 0) return failed();
            dataBytes_ += static_cast<long long>(op.key.size()) + v.dsize - oldBytes;
        }
        indexKey(op.key, op.remove);
    }
    return 0;
}

void JobQueue::indexKey(const std::string& key, bool removed) {
    int cluster;
    std::string stepId;
    if (parseStepKey(key, cluster, stepId)) {
        if (removed) {
            auto it = stepKeys_.find(cluster);
            if (it != stepKeys_.end()) {
                it->second.erase(key);
                if (it->second.empty()) stepKeys_.erase(it);
            }
        } else {
            stepKeys_[cluster].insert(key);
        }
    } else if (!parseJobKey(key, cluster)) {
        if (removed) otherKeys_.erase(key);
        else otherKeys_.insert(key);
    }
}

int JobQueue::apply(const std::vector<Op>& ops, bool sync, bool expected) {
    uint64_t seq;
    bool waits = sync && syncOn_;
    if (waits) arriving_.fetch_add(1);
    int rc;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        rc = applyLocked(ops);
        seq = written_;
        if (waits) arriving_.fetch_sub(1);
        if (expected) expected_.fetch_sub(1);
    }
    if (waits || expected) writerCame();
    if (rc != 0) return -1;
    rc = !waits ? 0 : (waitSynced(seq) ? 0 : -1);
    maybeCheckpoint();
    return rc;
}

// Under syncLock_: a sync (or a checkpoint, or a compression) begins; `target` is the last
// write it covers, 0 when it is not known yet.
void JobQueue::beginSyncLocked(uint64_t target) {
    syncing_ = true;
    ++syncsBegun_;
    inflightTarget_ = target;
}

// Under syncLock_: the sync in flight ended; writes up to `target` are on disk when `ok`. The
// writers it covered are woken, and the writer waiting to lead the next sync; not the writers
// that wait for the next one.
void JobQueue::endSyncLocked(bool ok, uint64_t target) {
    syncing_ = false;
    syncsEnded_ = syncsBegun_;
    if (ok) synced_ = std::max(synced_, target);
    covered_[syncsEnded_ & 1].notify_all();
    nextLeader_.notify_one();
    syncCv_.notify_all();
}

// Under syncLock_ (held again on return), with no sync in flight: one sync of the journal for
// every write applied when it starts.
bool JobQueue::leadSyncLocked(std::unique_lock<std::mutex>& s) {
    beginSyncLocked(0);
    letWritersInLocked(s);
    s.unlock();
    uint64_t target;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        target = written_;
    }
    s.lock();
    inflightTarget_ = target;
    s.unlock();
    auto began = std::chrono::steady_clock::now();
    int rc = fdatasync(journalFd_);
    int err = errno;
    syncNanos_ += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
    uint64_t done = ++syncs_;
    s.lock();
    endSyncLocked(rc == 0, target);
    if (rc == 0 && done % 256 == 0)
        dprintfx(D_JOBQUEUE, "%s: %s: %llu writers waited for %llu syncs of %.3f ms each (%.2f writers per sync)\n",
                 "JobQueue::waitSynced", path_.c_str(), (unsigned long long)waiters_.load(),
                 (unsigned long long)done, syncNanos_.load() / 1e6 / (double)done,
                 (double)waiters_.load() / (double)done);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: cannot sync %s: %s\n", "JobQueue::waitSynced", path_.c_str(), std::strerror(err));
        errno = err;
        return false;
    }
    return true;
}

void JobQueue::expectWrite() { expected_.fetch_add(1); }

void JobQueue::expectedWriteDropped() {
    expected_.fetch_sub(1);
    writerCame();
}

void JobQueue::writerCame() {
    std::lock_guard<std::mutex> s(syncLock_);
    if (leaderHolding_) writersCame_.notify_all();
}

// The writers already on their way to the journal (each one journal write away), and those
// announced (a submission receiving its files), are let in first, and their writes then share
// this sync: without the wait, each would find this sync in flight and wait for it and then for
// one more. The wait is for a moment at most: for announced writes about one sync's time (the
// mean so far), which is what a writer let in saves; for writers on their way 200
// microseconds.
void JobQueue::letWritersInLocked(std::unique_lock<std::mutex>& s) {
    using us = std::chrono::microseconds;
    auto most = leaderWaitMost_;
    if (most.count() <= 0) {
        uint64_t n = syncs_.load();
        most = std::clamp(us(n ? syncNanos_.load() / n / 1000 : 0), us(20), us(2000));
    }
    auto began = std::chrono::steady_clock::now();
    leaderHolding_ = true;
    writersCame_.wait_until(s, began + most, [this] { return arriving_.load() <= 0 && expected_.load() <= 0; });
    // A writer one journal write away is worth a little more where syncs are quick.
    writersCame_.wait_until(s, began + us(200), [this] { return arriving_.load() <= 0; });
    leaderHolding_ = false;
}

// Group commit. A writer that finds no sync in flight syncs at once. One that finds a sync in
// flight that does not cover its write becomes the next leader: it waits for that sync to
// end, then syncs once for every write applied meanwhile, its own and those of the writers
// that queued behind it. Those wait for the sync that covers them and are woken by its end
// alone. A sync that fails fails its leader; the writers it would have covered try again.
bool JobQueue::waitSynced(uint64_t seq) {
    ++waiters_;
    std::unique_lock<std::mutex> s(syncLock_);
    while (synced_ < seq) {
        if (!syncing_) {
            if (!leadSyncLocked(s)) return false;
            continue;
        }
        // While the sync in flight has not taken its target yet, it may cover this write.
        bool coveredByThisOne = inflightTarget_ == 0 || seq <= inflightTarget_;
        if (!coveredByThisOne && !leaderWaiting_) {
            leaderWaiting_ = true;
            nextLeader_.wait(s, [this] { return !syncing_; });
            leaderWaiting_ = false;
            // Its own write may have been taken by the sync that ended; the writers that queued
            // behind it were not.
            if (synced_ >= seq && waitingFor_[(syncsBegun_ + 1) & 1] == 0) break;
            if (!leadSyncLocked(s)) return false;
            continue;
        }
        // The sync that covers this write: the one in flight, or the one the next leader makes.
        uint64_t n = coveredByThisOne ? syncsBegun_ : syncsBegun_ + 1;
        ++waitingFor_[n & 1];
        covered_[n & 1].wait(s, [&] { return syncsEnded_ >= n || synced_ >= seq; });
        --waitingFor_[n & 1];
    }
    return true;
}

int JobQueue::storeRecord(const std::string& key, const std::string& data, int sync) {
    return apply({Op{false, key, data}}, sync != 0);
}

int JobQueue::removeRecord(const std::string& key, int sync) {
    return apply({Op{true, key, std::string()}}, sync != 0);
}

int JobQueue::removeRecord(const std::string& key, const std::vector<WrittenFile>& files, bool expected) {
    // A failure before the write ends its announcement too.
    struct Announced {
        JobQueue* q;
        bool on;
        ~Announced() {
            if (on) q->expectedWriteDropped();
        }
    } announced{this, expected};
    std::vector<Op> ops;
    std::vector<std::string> syncedDirs;
    for (const WrittenFile& f : files) {
        struct stat st;
        errno = 0;
        if (f.fd < 0 || f.path.empty() || fstat(f.fd, &st) != 0) {
            if (errno == 0) errno = EBADF;
            return -1;
        }
        std::string dir = dirOf(f.path);
        // The journal names the file as given: only an absolute name finds it again.
        if (f.path[0] == '/' && S_ISREG(st.st_mode) && st.st_dev == journalDev_ && st.st_size <= kJournalFileLimit) {
            std::string data;
            put32(data, static_cast<uint32_t>(st.st_mode & 07777));
            data.resize(4 + static_cast<size_t>(st.st_size));
            size_t off = 0;
            while (off < static_cast<size_t>(st.st_size)) {
                ssize_t r = ::pread(f.fd, &data[4 + off], static_cast<size_t>(st.st_size) - off, static_cast<off_t>(off));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    if (r == 0) errno = EIO;
                    return -1;
                }
                off += static_cast<size_t>(r);
            }
            ops.push_back(Op{false, f.path, std::move(data), true});
            continue;
        }
        // Too large for the journal, or where a sync of the journal's file system does not
        // reach: synced on its own, with its name.
        if (fdatasync(f.fd) != 0) return -1;
        if (std::find(syncedDirs.begin(), syncedDirs.end(), dir) == syncedDirs.end()) {
            int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0) return -1;
            int rc = fsync(dfd);
            int e = errno;
            ::close(dfd);
            if (rc != 0) {
                errno = e;
                return -1;
            }
            syncedDirs.push_back(dir);
        }
    }
    ops.push_back(Op{true, key, std::string()});
    announced.on = false;
    return apply(ops, true, expected);
}

int JobQueue::fetchRecord(const std::string& key, std::string& out) {
    std::lock_guard<std::mutex> g(dbLock_);
    if (!db_) return -1;
    datum v = dbm_fetch(dbOf(db_), keyDatum(key));
    if (!v.dptr) return -1;
    out.assign(v.dptr, static_cast<size_t>(v.dsize));
    return 0;
}

std::vector<std::pair<std::string, std::string>> JobQueue::scan_all(const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard<std::mutex> g(dbLock_);
    if (!db_) return out;
    DBM* db = dbOf(db_);
    std::optional<MappedWhileReading> mapped;
    std::vector<std::string> keys;
    // A prefix that no job or step key can have is looked up among the other keys alone.
    auto overlaps = [&](const char* kind) {
        size_t n = std::min(prefix.size(), std::strlen(kind));
        return prefix.compare(0, n, kind, n) == 0;
    };
    if (!prefix.empty() && !overlaps("J:") && !overlaps("S:")) {
        for (auto it = otherKeys_.lower_bound(prefix); it != otherKeys_.end(); ++it) {
            if (it->compare(0, prefix.size(), prefix) != 0) break;
            keys.push_back(*it);
        }
    } else {
        mapped.emplace(db);
        for (datum k = dbm_firstkey(db); k.dptr; k = dbm_nextkey(db)) {
            std::string key(k.dptr, static_cast<size_t>(k.dsize));
            if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(std::move(key));
        }
        std::sort(keys.begin(), keys.end());
    }
    for (std::string& key : keys) {
        datum v = dbm_fetch(db, keyDatum(key));
        if (v.dptr) out.emplace_back(std::move(key), std::string(v.dptr, static_cast<size_t>(v.dsize)));
    }
    return out;
}

bool JobQueue::fetchLocked(const std::string& key, std::string& out) {
    if (!db_) return false;
    datum v = dbm_fetch(dbOf(db_), keyDatum(key));
    if (!v.dptr) return false;
    out.assign(v.dptr, static_cast<size_t>(v.dsize));
    return true;
}

// Under dbLock_: the step records of a job now in the database.
std::vector<std::string> JobQueue::stepKeysOf(int cluster) {
    auto it = stepKeys_.find(cluster);
    if (it == stepKeys_.end()) return {};
    return std::vector<std::string>(it->second.begin(), it->second.end());
}

int JobQueue::readCounter() {
    // A database that refuses reads since a write failed does not answer "no number yet".
    if (!repairLocked()) return -1;
    errno = 0;
    gdbm_errno = GDBM_NO_ERROR;
    datum v = dbm_fetch(dbOf(db_), keyDatum("C"));
    if (!v.dptr && gdbm_errno != GDBM_NO_ERROR && gdbm_errno != GDBM_ITEM_NOT_FOUND) {
        errno = writeErrnoLocked();
        return -1;
    }
    if (!v.dptr) return 1;
    std::string s(v.dptr, static_cast<size_t>(v.dsize));
    int n = std::atoi(s.c_str());
    return n > 0 ? n : 1;
}

int JobQueue::getCluster() {
    uint64_t seq;
    int n;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        if (!db_) return -1;
        n = readCounter();
        if (n < 0) return -1;
        if (applyLocked({Op{false, "C", std::to_string(n + 1)}}) != 0) return -1;
        seq = written_;
    }
    if (syncOn_ && !waitSynced(seq)) return -1;
    return n;
}

int JobQueue::setCluster(int next) { return storeRecord("C", std::to_string(next)); }

int JobQueue::storedCluster() {
    std::lock_guard<std::mutex> g(dbLock_);
    if (!db_) return 0;
    datum v = dbm_fetch(dbOf(db_), keyDatum("C"));
    if (!v.dptr) return 0;
    std::string s(v.dptr, static_cast<size_t>(v.dsize));
    return std::max(0, std::atoi(s.c_str()));
}

bool JobQueue::holdsJob(int cluster) {
    std::lock_guard<std::mutex> g(dbLock_);
    return generation_.count(cluster) != 0;
}

size_t JobQueue::jobRecordCount() {
    std::lock_guard<std::mutex> g(dbLock_);
    return generation_.size();
}

int JobQueue::syncWrites() {
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        if (!db_) return -1;
        seq = written_;
    }
    if (syncOn_ && !waitSynced(seq)) return -1;
    return 0;
}

int JobQueue::clearJobQueueKey(int key, const std::vector<std::string>& filesWithIt, OnFailure onFailure) {
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        if (!db_) return -1;
        std::vector<Op> ops{Op{true, jobKey(key), std::string()}};
        for (std::string& k : stepKeysOf(key)) ops.push_back(Op{true, std::move(k), std::string()});
        for (const std::string& f : filesWithIt) ops.push_back(Op{true, f, std::string(), true});
        if (applyLocked(ops, onFailure) != 0) return -1;
        generation_.erase(key);
        seq = written_;
    }
    if (syncOn_ && !waitSynced(seq)) return -1;
    return 0;
}

int JobQueue::dataSize() {
    std::lock_guard<std::mutex> g(dbLock_);
    return static_cast<int>(dataBytes_);
}

int JobQueue::fileSize() {
    std::lock_guard<std::mutex> g(dbLock_);
    off_t s = sizeOf(pagFd_);
    if (dirFd_ != pagFd_) s += sizeOf(dirFd_);
    return static_cast<int>(s);
}

int JobQueue::efficiency() {
    long long data;
    off_t file;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        data = dataBytes_;
        file = sizeOf(pagFd_);
        if (dirFd_ != pagFd_) file += sizeOf(dirFd_);
    }
    if (file <= 0) return 100;
    long long e = data * 100 / file;
    return static_cast<int>(std::min<long long>(100, std::max<long long>(0, e)));
}

int JobQueue::compress() {
    // No sync may run on the old descriptors while they are replaced.
    {
        std::unique_lock<std::mutex> s(syncLock_);
        syncCv_.wait(s, [this] { return !syncing_; });
        beginSyncLocked(0);
    }
    int rc = -1;
    {
        std::lock_guard<std::mutex> g(dbLock_);
        std::string base = path_.str();
        std::string tmp = base + ".compress";
        ::unlink((tmp + ".dir").c_str());
        ::unlink((tmp + ".pag").c_str());
        struct stat st {};
        mode_t mode = (fstat(pagFd_, &st) == 0) ? (st.st_mode & 07777) : 0660;
        DBM* out = dbm_open(const_cast<char*>(tmp.c_str()), O_RDWR | O_CREAT | O_EXCL, mode);
        bool ok = out != nullptr;
        if (ok) {
            // The rewritten files keep the mode of the ones they replace.
            setCreatedMode(dbm_pagfno(out), mode);
            setCreatedMode(dbm_dirfno(out), mode);
        }
        DBM* db = dbOf(db_);
        if (ok) {
            std::vector<std::string> keys;
            for (datum k = dbm_firstkey(db); k.dptr; k = dbm_nextkey(db))
                keys.emplace_back(k.dptr, static_cast<size_t>(k.dsize));
            for (const std::string& key : keys) {
                datum v = dbm_fetch(db, keyDatum(key));
                if (!v.dptr) continue;
                std::string val(v.dptr, static_cast<size_t>(v.dsize));
                datum vd{val.data(), static_cast<int>(val.size())};
                if (dbm_store(out, keyDatum(key), vd, DBM_REPLACE) != 0) {
                    ok = false;
                    break;
                }
            }
            if (ok) ok = fsync(dbm_pagfno(out)) == 0 && fsync(dbm_dirfno(out)) == 0;
            dbm_close(out);
        }
        if (ok) {
            closeDb();
            ok = ::rename((tmp + ".pag").c_str(), (base + ".pag").c_str()) == 0 &&
                 ::rename((tmp + ".dir").c_str(), (base + ".dir").c_str()) == 0;
            int dfd = ::open(dirOf(base).c_str(), O_RDONLY | O_DIRECTORY);
            if (dfd >= 0) {
                fsync(dfd);
                ::close(dfd);
            }
            if (!openDb(O_RDWR, 0660)) {
                dprintfx(D_ALWAYS, "%s: cannot reopen %s after compression: %s\n", "JobQueue::compress",
                         path_.c_str(), std::strerror(errno));
                ok = false;
            } else {
                loadGenerations();
                unmapLocked();
                checkpointLocked();  // the new files hold everything the journal held
            }
        } else {
            ::unlink((tmp + ".dir").c_str());
            ::unlink((tmp + ".pag").c_str());
        }
        rc = ok ? 0 : -1;
    }
    {
        std::lock_guard<std::mutex> s(syncLock_);
        uint64_t target;
        {
            std::lock_guard<std::mutex> g(dbLock_);
            target = written_;
        }
        endSyncLocked(rc == 0, target);
    }
    return rc;
}
