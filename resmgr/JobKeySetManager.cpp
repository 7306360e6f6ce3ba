#include "resmgr/JobKeySetManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "model/Element.h"
#include "net/BvStream.h"

namespace {
constexpr unsigned long long kDetail = 0x20000;
const char* const kEndMarker = ".end of context list.";
}  // namespace

JobKeySetManager::JobKeySetManager() : lock(1, 0, "job_key_set_manager") {}

JobKeySetManager::~JobKeySetManager() { closeFile(); }

int JobKeySetManager::openFile() {
    if (fd_ >= 0) return 0;
    string p = path();
    created_ = false;
    int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd >= 0) {
            created_ = true;
            fchmod(fd, 0660);  // whatever the umask
        }
    }
    if (fd < 0) {
        brevlog(1, "Error opening file %s\n", p.c_str());
        return -1;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = getpid();
    bool locked = false;
    for (int attempt = 1; attempt <= LOCK_ATTEMPTS; ++attempt) {
        brevlog(kDetail, "JobKeySetManager::openFile() LOCK: Attempting to lock %s\n", p.c_str());
        if (fcntl(fd, F_SETLK, &fl) == 0) {
            brevlog(kDetail, "JobKeySetManager::openFile() LOCK: Acquired lock on %s\n", p.c_str());
            locked = true;
            break;
        }
        brevlog(kDetail,
                "JobKeySetManager::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n",
                attempt, (int)LOCK_ATTEMPTS, p.c_str());
        if (lockDelay > 0) sleep((unsigned)lockDelay);
    }
    if (!locked) {
        brevlog(kDetail,
                "JobKeySetManager::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n",
                p.c_str(), (int)LOCK_ATTEMPTS);
        brevlog(kDetail,
                "JobKeySetManager::openFile() LOCK: Make sure %s is not already locked by some other "
                "process\n",
                p.c_str());
        ::close(fd);
        // A file this call made but could not lock is left for the holder of the lock.
        created_ = false;
        return -1;
    }
    fd_ = fd;
    if (created_) {
        brevlog(kDetail, "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n");
        // A file that went missing while the daemon runs is written with every range the
        // daemon has handed out, so that none of them can be given a second time.
        doSave(sets_);
    }
    return 0;
}

void JobKeySetManager::closeFile() {
    if (fd_ < 0) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = getpid();
    if (fcntl(fd_, F_SETLK, &fl) != 0)
        brevlog(1, "JobKeySetManager::closeFile() LOCK: ERROR unlocking %s, reason: %s\n",
                path().c_str(), strerror(errno));
    else
        brevlog(kDetail, "JobKeySetManager::closeFile() LOCK: Released lock on %s\n", path().c_str());
    ::close(fd_);
    fd_ = -1;
}

std::vector<char> JobKeySetManager::encodeFile(const std::vector<JobKeySet>& sets) {
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    int version = VERSION, locate = 0, owner = 0, merge = 1;
    int ok = s.route(version) && s.route(locate) && s.route(owner) && s.route(merge);
    for (const JobKeySet& k : sets) {
        if (!ok) break;
        int keyTag = 29, key = 0, type = TYPE;
        string name = k._name;
        int start = k._job_key_range_start;
        ok = s.route(keyTag) && s.route(key) && s.route(type) && s.route(name) && s.route(start);
    }
    if (ok) {
        int tag = 55;
        string marker(kEndMarker);
        ok = s.route(tag) && s.route(marker);
    }
    if (!ok || !s.endofrecord(TRUE)) return {};
    return s.memoryBytes();
}

int JobKeySetManager::decodeFile(const char* bytes, int len, std::vector<JobKeySet>& out) {
    if (len <= 0) return 0;
    datum d{const_cast<char*>(bytes), len};
    BvStream s(&d, XDR_DECODE);
    int version = 0;
    if (!s.route(version)) {
        brevlog(1, "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n");
        brevlog(1, "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n");
        return 0;
    }
    int locate = 0, owner = 0, merge = 0;
    int ok = s.route(locate) && s.route(owner) && s.route(merge) && merge >= 0 && merge <= 2;
    while (ok) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) {
            ok = 0;
            break;
        }
        if (key && key->sub_type() == 55) {
            string text;
            key->to_string(text);
            disposeElement(key);
            if (text == kEndMarker) return 1;
            ok = 0;
            break;
        }
        if (key) disposeElement(key);
        int type = 0;
        JobKeySet k;
        if (!s.route(type) || type != TYPE || !s.route(k._name) || !s.route(k._job_key_range_start)) {
            ok = 0;
            break;
        }
        out.push_back(k);
    }
    brevlog(1, "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n");
    return 0;
}

int JobKeySetManager::doLoad(std::vector<JobKeySet>& out) {
    brevlog(kDetail, "Loading Job Key Sets.\n");
    std::vector<char> buf;
    char chunk[8192];
    if (lseek(fd_, 0, SEEK_SET) != 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        if (buf.size() > (64u << 20)) break;  // far beyond any real file
    }
    return decodeFile(buf.data(), (int)buf.size(), out);
}

int JobKeySetManager::doSave(const std::vector<JobKeySet>& sets) {
    brevlog(kDetail, "Saving Job Key Sets.\n");
    std::vector<char> bytes = encodeFile(sets);
    if (bytes.empty()) {
        brevlog(1, "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n");
        return 0;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            brevlog(1, "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n");
            return 0;
        }
        done += (size_t)n;
    }
    brevlog(0x40, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", fd_);
    if (fsync(fd_) != 0) {
        brevlog(1, "JobKeySetManager::doSaveJobKeySets() ERROR syncing %s: %s\n", path().c_str(),
                strerror(errno));
        return 0;
    }
    return 1;
}

void JobKeySetManager::loadJobKeySets() {
    if (openFile() != 0) {
        brevlog(1, "loadJobKeySets() ERROR - Stream is not available.\n");
        return;
    }
    std::vector<JobKeySet> read;
    int ok = doLoad(read);
    sets_ = read;
    loaded_ = ok != 0;
    for (const JobKeySet& k : sets_)
        brevlog(kDetail, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", k._name.c_str(),
                (unsigned)k._job_key_range_start);
    closeFile();
}

int JobKeySetManager::getJobKeySet(const string& name) {
    for (const JobKeySet& k : sets_)
        if (k._name == name) {
            brevlog(kDetail, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n",
                    k._name.c_str(), (unsigned)k._job_key_range_start);
            return k._job_key_range_start;
        }
    brevlog(kDetail, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
    if (openFile() != 0) {
        brevlog(1, "getJobKeySet() ERROR - Stream is not available.\n");
        return -1;
    }
    if (!loaded_ && !created_) {
        // The start-up load did not read the whole file: read it now, so that no range
        // written there is handed out again or dropped from the file by this save.
        std::vector<JobKeySet> read;
        if (!doLoad(read)) {
            brevlog(1,
                    "getJobKeySet() ERROR - %s cannot be read; no new job key range is assigned "
                    "until it is repaired or removed.\n",
                    path().c_str());
            closeFile();
            return -1;
        }
        for (const JobKeySet& k : sets_) {
            bool have = false;
            for (const JobKeySet& r : read) have = have || r._job_key_range_start == k._job_key_range_start;
            if (!have) read.push_back(k);
        }
        sets_ = read;
        loaded_ = true;
        for (const JobKeySet& k : sets_)
            if (k._name == name) {
                closeFile();
                return k._job_key_range_start;
            }
    }
    loaded_ = true;
    long long candidate = FIRST_START;
    bool found = false;
    for (; candidate <= LAST_START; candidate += RANGE) {
        bool used = false;
        for (const JobKeySet& k : sets_)
            if (k._job_key_range_start == (int)candidate) {
                used = true;
                break;
            }
        if (!used) {
            found = true;
            break;
        }
    }
    if (!found) {
        brevlog(1, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
        closeFile();
        return -1;
    }
    JobKeySet k;
    k._name = name;
    k._job_key_range_start = (int)candidate;
    brevlog(kDetail, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
            name.c_str(), (unsigned)candidate);
    sets_.push_back(k);
    if (!doSave(sets_)) {
        // A range that is not on disk could be handed to another daemon after a restart.
        sets_.pop_back();
        brevlog(1, "getJobKeySet() ERROR - the job key range for %s could not be saved in %s.\n",
                name.c_str(), path().c_str());
        closeFile();
        return -1;
    }
    closeFile();
    return (int)candidate;
}
