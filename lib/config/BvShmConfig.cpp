/*
 * Keeps the configuration in a System V shared-memory segment: one writer stages source data and
 * typed buffers in memory and commit() lays them out in the segment, while readers copy them out
 * without a lock. Three things guard a reader: the permission bits, the owner and creator of the
 * segment, and a generation counter that is odd during a write. commit() does not take the
 * semaphore itself, so writers have to be kept apart with lock(). The segment and its semaphore
 * set outlive the object; removeIds() removes them.
 */
#include "config/BvShmConfig.h"

#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/BvError.h"
#include "core/Log.h"

namespace {

// Eight characters without a terminating NUL, so it is compared and copied by sizeof, not as a
// string.
constexpr char kMark[8] = {'B', 'R', 'E', 'V', 'C', 'F', 'G', '1'};
// Only a starting size; commit() replaces the segment when the data needs more.
constexpr size_t kInitialSize = 4096;

// The segment's header; the source data, the buffer table and the bytes follow it.
struct Header {
    char mark[8];
    std::atomic<uint64_t> generation;  // odd while the writer changes the segment
    uint64_t used;                     // bytes in use, header included
    uint32_t sourceLength;
    uint32_t bufferCount;
};
struct TableEntry {
    int32_t type;
    // Fills the gap before the 64-bit offset, so the entry has no hidden padding.
    uint32_t reserved;
    uint64_t offset;  // from the start of the segment
    uint64_t length;
};
static_assert(sizeof(Header) % 8 == 0, "header keeps the table aligned");

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Reads errno, so it has to be called directly after the failed call, before anything that could
// change it.
BvError* sysError(const char* what, key_t key) {
    return new BvError(1, "%s failed for the configuration segment 0x%08x: errno = %d [%s].", what, (unsigned)key,
                       errno, strerror(errno));
}

// Must follow the layout commit() writes, or the copy there would run past the segment. With a
// 32-byte header and 24-byte entries, 10 bytes of source and one 5-byte buffer need 32 + 10 = 42,
// rounded to 48, plus 24 = 72, plus 8 = 80.
size_t needed(const std::string& source, const std::vector<BvShmConfig::Buffer>& bufs) {
    size_t n = sizeof(Header) + source.size();
    n = (n + 7) & ~size_t(7);
    n += bufs.size() * sizeof(TableEntry);
    for (const auto& b : bufs) n += (b.bytes.size() + 7) & ~size_t(7);
    return n;
}

}  // namespace

// The low byte of attempt lands in both low bytes of the key: 1 gives 0x42760101 and 2 gives
// 0x42760202. Only that byte counts, so 257 gives the key of 1 again.
key_t brev::generateShmKey(int attempt) {
    // "Bv" in the high half keeps the keys apart from other applications' usual ones.
    return (key_t)(0x42760000u + ((unsigned)attempt & 0xffu) * 0x101u);
}

BvShmConfig::BvShmConfig(key_t key, int attachType, uid_t administrator)
    : key_(key), administrator_(administrator) {
    if (attachType == CREATE) {
        createShm();
        createSem();
    } else {
        // Size 0 and no flags find an existing segment of whatever size and create nothing.
        shmId_ = shmget(key, 0, 0);
        if (shmId_ < 0) throw sysError("shmget", key);
        semId_ = semget(key, 0, 0);  // may be gone; lock() then refuses
    }
}

void BvShmConfig::createShm() {
    shmId_ = shmget(key_, kInitialSize, IPC_CREAT | IPC_EXCL | kModeUnfinished);
    if (shmId_ >= 0) {
        created_ = true;
        return;
    }
    // Any other error leaves shmId_ negative, so the throw below reports the errno of whichever
    // shmget failed last.
    if (errno == EEXIST) shmId_ = shmget(key_, 0, 0);
    if (shmId_ < 0) throw sysError("shmget", key_);
    struct shmid_ds ds;
    if (shmctl(shmId_, IPC_STAT, &ds) != 0) throw sysError("shmctl(IPC_STAT)", key_);
    // Both ids count: the creator never changes, but IPC_SET can hand the segment to another
    // owner. A trusted segment is taken whatever it holds, and created_ stays false, so
    // verifyShm() judges it by its mark.
    if (trustedCreator(ds.shm_perm.cuid) && trustedCreator(ds.shm_perm.uid)) return;
    // Someone else's segment. Without the mark it is another program's: the key is passed
    // over. With it, it is a copy of ours that its maker planted: whoever made it keeps the
    // rights of its owner (what root wrote there would be theirs to change, and every daemon
    // would read it), so it goes and ours takes its place.
    bool marked = false;
    // A segment that cannot be mapped counts as unmarked, so it is left alone and the key is
    // refused.
    if (void* p = shmat(shmId_, nullptr, SHM_RDONLY); p != (void*)-1) {
        marked = ds.shm_segsz >= sizeof kMark && memcmp(p, kMark, sizeof kMark) == 0;
        shmdt(p);
    }
    if (!marked)
        throw new BvError(1, "The shared-memory segment 0x%08x belongs to uid %d; the key is not used.", (unsigned)key_,
                          (int)ds.shm_perm.uid);
    dprintfx(D_ALWAYS,
             "The shared-memory segment 0x%08x (id %d) was made by uid %d and is owned by uid %d, not by root or the "
             "Brevane administrator; it is removed.\n",
             (unsigned)key_, shmId_, (int)ds.shm_perm.cuid, (int)ds.shm_perm.uid);
    if (shmctl(shmId_, IPC_RMID, nullptr) != 0) throw sysError("shmctl(IPC_RMID)", key_);
    // IPC_EXCL makes this fail if somebody takes the key between the removal and this call; there
    // is no second try.
    shmId_ = shmget(key_, kInitialSize, IPC_CREAT | IPC_EXCL | kModeUnfinished);
    if (shmId_ < 0) throw sysError("shmget", key_);
    created_ = true;
}

void BvShmConfig::createSem() {
    // Makes a new set, or returns false with the errno of semget left for the caller to examine.
    auto fresh = [this] {
        semId_ = semget(key_, 1, IPC_CREAT | IPC_EXCL | kModeUnfinished);
        if (semId_ < 0) return false;
        semun arg;
        // 1 means free: lock() takes the value to 0 and unlock() brings it back.
        arg.val = 1;
        if (semctl(semId_, 0, SETVAL, arg) != 0) throw sysError("semctl(SETVAL)", key_);
        return true;
    };
    if (fresh()) return;
    if (errno == EEXIST) semId_ = semget(key_, 1, 0);
    if (semId_ < 0) throw sysError("semget", key_);
    struct semid_ds sd;
    semun arg;
    arg.buf = &sd;
    if (semctl(semId_, 0, IPC_STAT, arg) != 0) throw sysError("semctl(IPC_STAT)", key_);
    if (trustedCreator(sd.sem_perm.cuid) && trustedCreator(sd.sem_perm.uid)) return;
    // Its maker could hold the lock for ever or take it while root writes.
    dprintfx(D_ALWAYS,
             "The semaphore set 0x%08x (id %d) was made by uid %d and is owned by uid %d, not by root or the Brevane "
             "administrator; it is removed.\n",
             (unsigned)key_, semId_, (int)sd.sem_perm.cuid, (int)sd.sem_perm.uid);
    if (semctl(semId_, 0, IPC_RMID) != 0) throw sysError("semctl(IPC_RMID)", key_);
    if (!fresh()) throw sysError("semget", key_);
}

// unlock() does not throw and returns at once when the lock is not held, so it can run in a
// destructor.
BvShmConfig::~BvShmConfig() {
    detachShm();
    if (locked_) unlock();
}

void BvShmConfig::lock() {
    if (locked_) return;
    if (semId_ < 0) throw new BvError(1, "The configuration segment 0x%08x has no semaphore set.", (unsigned)key_);
    // Waits while the value is 0. SEM_UNDO has the kernel add the 1 back if the process ends;
    // unlock() uses the flag too, so that its +1 cancels the recorded undo instead of leaving the
    // value one too high later.
    struct sembuf op = {0, -1, SEM_UNDO};
    while (semop(semId_, &op, 1) != 0) {
        if (errno == EINTR) continue;
        throw sysError("semop", key_);
    }
    locked_ = true;
}

void BvShmConfig::unlock() {
    if (!locked_) return;
    struct sembuf op = {0, 1, SEM_UNDO};
    while (semop(semId_, &op, 1) != 0 && errno == EINTR) {
    }
    locked_ = false;
}

// A temporary read-only mapping for the const methods: addr_ is not touched, and the caller has to
// shmdt the result.
void* BvShmConfig::map(size_t& size) const {
    struct shmid_ds ds;
    if (shmctl(shmId_, IPC_STAT, &ds) != 0) return nullptr;
    size = ds.shm_segsz;
    void* p = shmat(shmId_, nullptr, SHM_RDONLY);
    return p == (void*)-1 ? nullptr : p;
}

void BvShmConfig::attachShm(bool readOnly) {
    // A mapping already held is kept as it is, whatever readOnly asks for; commit() needs a
    // writable one.
    if (addr_) return;
    struct shmid_ds ds;
    if (shmctl(shmId_, IPC_STAT, &ds) != 0) throw sysError("shmctl(IPC_STAT)", key_);
    void* p = shmat(shmId_, nullptr, readOnly ? SHM_RDONLY : 0);
    if (p == (void*)-1) throw sysError("shmat", key_);
    addr_ = p;
    size_ = ds.shm_segsz;
}

void BvShmConfig::detachShm() {
    if (!addr_) return;
    shmdt(addr_);
    addr_ = nullptr;
    size_ = 0;
}

int BvShmConfig::verifyShm() const {
    const void* p = addr_;
    size_t size = size_;
    bool mapped = false;
    if (!p) {
        p = map(size);
        if (!p) return 0;
        mapped = true;
    }
    int ours = 0;
    // The size is checked before the mark is read; a segment smaller than the header is not ours
    // even when created_ is set.
    if (size >= sizeof(Header)) {
        const auto* h = static_cast<const Header*>(p);
        if (memcmp(h->mark, kMark, sizeof kMark) == 0) ours = 1;
        else if (created_) ours = 1;
    }
    if (mapped) shmdt(p);
    return ours;
}

int BvShmConfig::getShmPerm(struct ipc_perm& out) const {
    struct shmid_ds ds;
    if (shmctl(shmId_, IPC_STAT, &ds) != 0) return -1;
    out = ds.shm_perm;
    return 0;
}

bool BvShmConfig::trustedShm() const {
    struct ipc_perm perm;
    // The owner must be root itself; the administrator is accepted only as the creator.
    return getShmPerm(perm) == 0 && perm.uid == 0 && trustedCreator(perm.cuid);
}

int BvShmConfig::setShmMode(int mode) {
    struct shmid_ds ds;
    if (shmctl(shmId_, IPC_STAT, &ds) != 0) return -1;
    // Replaces the nine permission bits and keeps the other mode bits.
    ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | (mode & 0777);
    // Root owns the segment the readers take (the administrator may have made it).
    if (geteuid() == 0) ds.shm_perm.uid = 0;
    if (shmctl(shmId_, IPC_SET, &ds) != 0) return -1;
    // The semaphore set keeps the segment's owner bits; nobody but its owner changes it.
    if (semId_ >= 0) {
        struct semid_ds sd;
        semun arg;
        arg.buf = &sd;
        if (semctl(semId_, 0, IPC_STAT, arg) == 0) {
            sd.sem_perm.mode = (sd.sem_perm.mode & ~0777) | kModeUnfinished;
            semctl(semId_, 0, IPC_SET, arg);
        }
    }
    return 0;
}

void BvShmConfig::updateConfigSourceData(const std::string& sourceData) { source_ = sourceData; }

void BvShmConfig::writeBuffer(const datum& buf, BV_Type type) {
    // Copies the bytes, so buf may be freed afterwards. A null dptr is staged as an empty buffer
    // and still gets a table entry.
    staged_.push_back({type, std::string(buf.dptr ? buf.dptr : "", buf.dptr ? (size_t)buf.dsize : 0)});
}

void BvShmConfig::commit() {
    const size_t n = needed(source_, staged_);
    // Back to 0700 first: readers that arrive now are turned away by the mode, and those already
    // past that check are caught by the generation.
    if (setShmMode(kModeUnfinished) != 0) throw sysError("shmctl(IPC_SET)", key_);
    struct shmid_ds ds;
    if (shmctl(shmId_, IPC_STAT, &ds) != 0) throw sysError("shmctl(IPC_STAT)", key_);
    if (ds.shm_segsz < n) {
        // Too small: a new segment of the same key takes its place; readers that still have
        // the old one mapped keep it until they let it go.
        detachShm();
        shmctl(shmId_, IPC_RMID, nullptr);
        shmId_ = shmget(key_, n, IPC_CREAT | IPC_EXCL | kModeUnfinished);
        if (shmId_ < 0) throw sysError("shmget", key_);
        created_ = true;
    }
    attachShm();
    auto* base = static_cast<char*>(addr_);
    auto* h = reinterpret_cast<Header*>(base);
    // A segment without the mark starts from 0, so its first commit stores 1 and then 2.
    uint64_t gen = memcmp(h->mark, kMark, sizeof kMark) == 0 ? h->generation.load() : 0;
    // Left at 5 by a dead writer, the count becomes 6, is stored as 7 during this write and as 8
    // at the end, so odd keeps meaning "being written".
    if (gen & 1) ++gen;  // a writer died half-way
    h->generation.store(gen + 1, std::memory_order_release);
    // A release store does not hold back the writes that follow it; the fence keeps the data from
    // becoming visible before the odd generation.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    size_t at = sizeof(Header);
    memcpy(base + at, source_.data(), source_.size());
    at = (at + source_.size() + 7) & ~size_t(7);
    auto* table = reinterpret_cast<TableEntry*>(base + at);
    at += staged_.size() * sizeof(TableEntry);
    for (size_t i = 0; i < staged_.size(); ++i) {
        // Offsets count from the start of the segment because each process may map it at a
        // different address.
        table[i] = {staged_[i].type, 0, at, staged_[i].bytes.size()};
        memcpy(base + at, staged_[i].bytes.data(), staged_[i].bytes.size());
        at += (staged_[i].bytes.size() + 7) & ~size_t(7);
    }
    h->used = at;
    h->sourceLength = (uint32_t)source_.size();
    h->bufferCount = (uint32_t)staged_.size();
    memcpy(h->mark, kMark, sizeof kMark);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    h->generation.store(gen + 2, std::memory_order_release);
    // Only the buffers are dropped; source_ stays and is written again by a later commit() unless
    // it is replaced.
    staged_.clear();
    if (setShmMode(kModeComplete) != 0) throw sysError("shmctl(IPC_SET)", key_);
}

bool BvShmConfig::readAll(std::string& sourceData, std::vector<Buffer>& buffers) const {
    return copyOut(sourceData, buffers, [](BV_Type) { return true; });
}

// With several buffers of one type, the first one written is returned. When none matches the
// answer is false, but sourceData has already been replaced.
bool BvShmConfig::readBuffer(BV_Type type, std::string& sourceData, std::string& bytes) const {
    std::vector<Buffer> got;
    if (!copyOut(sourceData, got, [type](BV_Type t) { return t == type; }) || got.empty()) return false;
    bytes.swap(got.front().bytes);
    return true;
}

// Picks no buffer, yet copyOut() still checks the whole table, so a damaged one fails here as
// well.
bool BvShmConfig::readSource(std::string& sourceData) const {
    std::vector<Buffer> none;
    return copyOut(sourceData, none, [](BV_Type) { return false; });
}

template <class Pick>
bool BvShmConfig::copyOut(std::string& sourceData, std::vector<Buffer>& buffers, Pick pick) const {
    struct ipc_perm perm;
    if (getShmPerm(perm) != 0 || (perm.mode & 0777) != kModeComplete) return false;
    // A segment committed by an administrator who is not root is refused until setShmMode() runs
    // as root and makes root its owner.
    if (perm.uid != 0 || !trustedCreator(perm.cuid)) return false;
    size_t size = 0;
    const void* p = addr_ ? addr_ : map(size);
    if (!p) return false;
    if (addr_) size = size_;
    const char* base = static_cast<const char*>(p);
    const auto* h = reinterpret_cast<const Header*>(base);
    bool ok = false;
    // Tries again without a pause while a writer is busy or the generation moved, and gives up
    // after 100 rounds. A missing mark ends the loop at once.
    for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
        if (size < sizeof(Header) || memcmp(h->mark, kMark, sizeof kMark) != 0) break;
        uint64_t before = h->generation.load(std::memory_order_acquire);
        if (before & 1) continue;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint64_t used = h->used;
        uint32_t srcLen = h->sourceLength, count = h->bufferCount;
        std::string src;
        std::vector<Buffer> bufs;
        size_t at = sizeof(Header);
        // Lengths are checked before they are used, since a write in progress can leave any
        // mixture here. The comparison with used also ensures that the header itself lies within
        // it.
        bool sane = used <= size && at + srcLen <= used;
        if (sane) {
            src.assign(base + at, srcLen);
            at = (at + srcLen + 7) & ~size_t(7);
            sane = at + (uint64_t)count * sizeof(TableEntry) <= used;
        }
        for (uint32_t i = 0; sane && i < count; ++i) {
            TableEntry e;
            memcpy(&e, base + at + i * sizeof(TableEntry), sizeof e);
            // Subtracting instead of adding avoids overflow: with used = 80 and offset = 72, a
            // length of 8 passes and 9 does not.
            sane = e.offset <= used && e.length <= used - e.offset;
            if (sane && pick((BV_Type)e.type)) bufs.push_back({(BV_Type)e.type, std::string(base + e.offset, e.length)});
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Comes before the verdict on sane: odd-looking numbers under a changed generation only
        // mean a write came between, and are read again. Under an unchanged one they are final.
        if (h->generation.load(std::memory_order_acquire) != before) continue;
        if (!sane) break;
        // The caller's variables are replaced only here, so a failed copy leaves them as they
        // were.
        sourceData.swap(src);
        buffers.swap(bufs);
        ok = true;
    }
    // Releases only the mapping made in this call; one from attachShm() stays.
    if (!addr_) shmdt(p);
    return ok;
}

// The two removals are independent: a failure is logged and not counted, and the semaphore set is
// still tried. Either counter may be null, and a negative semId means there is no set.
void BvShmConfig::removeIds(int shmId, int semId, int* sets, int* segments) {
    if (shmctl(shmId, IPC_RMID, nullptr) == 0) {
        if (segments) ++*segments;
    } else {
        dprintfx(D_MUSTER, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", __PRETTY_FUNCTION__, errno,
                 strerror(errno));
    }
    if (semId < 0) return;
    if (semctl(semId, 0, IPC_RMID) == 0) {
        if (sets) ++*sets;
    } else {
        dprintfx(D_MUSTER, "%s: Error occurs while invoking semctl! errno = %d [%s].\n", __PRETTY_FUNCTION__, errno,
                 strerror(errno));
    }
}

// If the file cannot be opened, the reads fail and the list is empty.
std::vector<BvShmConfig::Listed> BvShmConfig::listSegments() {
    std::vector<Listed> out;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long long key = 0;
        int id = -1, perms = 0;
        unsigned long long size = 0;
        long long cpid = 0, lpid = 0, nattch = 0;
        // The permissions are printed in octal, so "744" has to become 0744 to compare with
        // kModeComplete; the switch back to decimal is needed for the size after it. Lines that do
        // not parse are skipped.
        if (!(f >> key >> id >> std::oct >> perms >> std::dec >> size >> cpid >> lpid >> nattch)) continue;
        out.push_back({(key_t)key, id, (int)nattch, perms});
    }
    return out;
}
