#pragma once
// The machine's configuration in one System V shared-memory segment, with a semaphore set of
// the same key as its lock. `Brev_configurator` builds it; every program of the machine reads
// it (ShmConfigReader) and falls back to the configuration's sources when there is none that
// is complete and current.
//
// The segment is a header, the source data (what was read to build it, so a reader can tell
// whether it is still current), a table of typed buffers and their bytes. Its permission bits
// tell its state: 0700 while it is built or removed, 0744 once complete. Readers do not take
// the semaphore (an ordinary user may not): the writer bumps the header's generation to an odd
// number before it changes anything and to the next even number after, and a reader keeps a
// copy only when it saw the same even generation before and after copying. docs/configuration.md
// gives the layout.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "wire/BvType.h"
#include "wire/NetStream.h"

class BvShmConfig {
public:
    enum AttachType { ATTACH_EXISTING = 0, CREATE = 1 };
    static constexpr int kModeComplete = 0744;
    static constexpr int kModeUnfinished = 0700;

    // A segment object for the key. CREATE makes the segment (mode 0700) and its semaphore set
    // when the key is unused; ATTACH_EXISTING takes only what is there. Throws BvError* when
    // neither can be had.
    //
    // Only root and the administrator (`administrator`; root alone when 0) are trusted with
    // the configuration: CREATE removes a segment with this system's mark, or the semaphore set
    // of its key, that someone else made or owns and makes its own in its place (it throws for
    // someone else's unmarked segment, and when the key is taken again at once), and readers
    // take nothing from a segment that root does not own or that someone else made.
    BvShmConfig(key_t key, int attachType, uid_t administrator = 0);
    ~BvShmConfig();
    BvShmConfig(const BvShmConfig&) = delete;
    BvShmConfig& operator=(const BvShmConfig&) = delete;

    key_t key() const { return key_; }
    int shmId() const { return shmId_; }
    int semId() const { return semId_; }
    bool created() const { return created_; }

    // The semaphore lock (undone by the kernel should the holder die). Throws BvError* when
    // the set cannot be used.
    void lock();
    void unlock();
    bool locked() const { return locked_; }

    // Maps and unmaps the segment; attachShm throws BvError* when it cannot map it.
    void attachShm(bool readOnly = false);
    void detachShm();

    // Nonzero when the segment is one of this system's: it carries the header's mark, or this
    // object has just created it (still empty).
    int verifyShm() const;
    int getShmPerm(struct ipc_perm& out) const;
    // True when the segment was made by root or the administrator and root owns it.
    bool trustedShm() const;
    int setShmMode(int mode);

    // The data a later isUpToDate compares, then the typed buffers, kept until commit().
    void updateConfigSourceData(const std::string& sourceData);
    void writeBuffer(const datum& buf, BV_Type type);
    // Writes what was given into the segment (a larger segment of the same key replaces a
    // smaller one) under the generation rule and sets the mode 0744. Throws BvError*.
    void commit();

    // A reader's copy: true with the source data and the buffers of a complete segment.
    struct Buffer {
        BV_Type type;
        std::string bytes;
    };
    bool readAll(std::string& sourceData, std::vector<Buffer>& buffers) const;
    // The same for the source data and the one buffer of that type: false when the segment is
    // not complete or has no such buffer.
    bool readBuffer(BV_Type type, std::string& sourceData, std::string& bytes) const;
    bool readSource(std::string& sourceData) const;

    // Removes the segment and its semaphore set (IPC_RMID); counts what went.
    static void removeIds(int shmId, int semId, int* sets, int* segments);

    // Segments of the machine (this IPC namespace), from /proc/sysvipc/shm.
    struct Listed {
        key_t key;
        int shmId;
        int attached;
        int mode;
    };
    static std::vector<Listed> listSegments();

private:
    void* map(size_t& size) const;
    bool trustedCreator(uid_t uid) const { return uid == 0 || uid == administrator_; }
    void createShm();
    void createSem();
    // Copies what `pick` chooses (source data and the buffers it answers true for) from one
    // unchanged, even generation of a complete segment.
    template <class Pick>
    bool copyOut(std::string& sourceData, std::vector<Buffer>& buffers, Pick pick) const;
    key_t key_;
    uid_t administrator_;
    int shmId_ = -1;
    int semId_ = -1;
    bool created_ = false;
    bool locked_ = false;
    void* addr_ = nullptr;
    size_t size_ = 0;
    std::string source_;
    std::vector<Buffer> staged_;
};

namespace brev {
// Keys the configuration segment may take: distinct for attempts 1 to 254.
key_t generateShmKey(int attempt);
}  // namespace brev
