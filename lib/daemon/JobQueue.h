#pragma once
// A persistent store of jobs (and of any keyed records) in an ndbm database: a queue named
// "<spool>/job_queue" lives in the files "job_queue.dir" and "job_queue.pag".
//
// Every write is on disk before it is reported done: each write is appended to the queue's
// journal (".<name>.journal" beside the database files) and the writer waits until the
// journal has been synced past its write. Writers that arrive while a sync runs share the
// next one (group commit), so eight concurrent writers cost far fewer syncs than eight
// stores. The journal is emptied once the database files themselves are synced. Opening a
// queue left by a killed process repairs the database when it needs it and applies the
// journal again, so no write reported done is lost. The journal keeps its blocks between
// checkpoints (records are written over zeros), so its syncs allocate nothing and change no
// size. All operations are serialised inside; the object may be used from any thread.
//
// A write may carry files the caller has just written (removeRecord with files): a small file
// travels in the journal with the write, so one sync makes both durable; opening the queue
// after a crash writes such a file again from the journal, and the journal is emptied only
// after the file system holding it was synced. A large file, or one on another file system,
// is synced before the write. A job's removal may name the files that go with it: the journal
// then carries that too, and the opening writes none of them again.
//
// Jobs are kept as one record per job plus one record per step written by update(Step&);
// storing the whole job again makes the earlier step records void, so a scan never applies a
// step record older than the job record it belongs to. A step record holds what changes of a
// step once its job is stored (state, times, flags, machines and their statuses, usage,
// messages), not the step variables and nodes that the job record already holds; a scan
// reads it over the step of the job record. Step records that hold the whole step (written
// before) are read the same way.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/String.h"

class Job;
class Step;
class BvError;

class JobQueue {
public:
    enum queue_type { FAIR_SHARE_QUEUE = 0, RESERVATION_QUEUE = 1, JOB_QUEUE = 2 };

    // Opens or creates the database at `path` (flags as for open(2), e.g. O_RDWR|O_CREAT;
    // mode for new files). Throws a BvError* (code 1) when it cannot be opened.
    JobQueue(const char* path, int flags, int mode, int type = JOB_QUEUE);
    virtual ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    const string& name() const { return path_; }
    queue_type type() const { return type_; }

    // --- jobs (negative result: failed, errno set where the system gave one) --------------
    // What becomes of a write that fails. REPORT: nothing (the caller was told). RETRY: the
    // queue keeps it and makes it again, before the next write and at each retryOwedWrites(),
    // in the order the writes came; a later write of the same record takes its place. For
    // writers that go on with the change made in memory (a step's new state, a job's end), so
    // that the queue catches up once it can be written again instead of giving back the old
    // state after a restart.
    enum class OnFailure { REPORT, RETRY };
    // Writes the whole job with its steps. `sync` 0 skips the wait for the disk.
    int store(Job& job, int sync = 1);
    // Rewrites the whole job.
    int update(Job& job);
    // Rewrites what changes of one step of a stored job (its job must have been stored): all
    // but its step variables and nodes, which stay as the job record holds them (store the
    // job again to change those).
    int update(Step& step, OnFailure onFailure = OnFailure::REPORT);
    // The same without the wait for the disk: the write is in the journal, in order, and a
    // later syncWrites() (or any synchronous write) takes it to the disk.
    int updateUnsynced(Step& step, OnFailure onFailure = OnFailure::REPORT);
    // The same with the step's variables and nodes, for a step whose requests changed after
    // its job was stored.
    int updateWhole(Step& step);
    // Same as update(Step&); a step is stored within its job.
    int store(Step& step);
    // Reads the stored state of the step into it; 0 when found, negative otherwise.
    int fetch(Step& step);
    // Removes the job and its step records. `filesWithIt`: the job's files that go with it
    // (absolute names); one that travelled in the journal with an earlier write is then not
    // written again when the queue is opened after a crash.
    int terminate(Job& job, const std::vector<std::string>& filesWithIt = {},
                  OnFailure onFailure = OnFailure::REPORT);
    // Calls fn once for every stored job, decoded with its steps (the job is the callee's).
    // Returns the number of jobs passed; records that cannot be decoded are logged, skipped
    // and left in place. The records are decoded on several threads a batch at a time, the
    // next batches while fn takes the jobs of one; fn is called on the caller's thread, in key
    // order of the job records, as one thread alone would.
    int scan(int (*fn)(Job*));
    int scan(const std::function<int(Job*)>& fn);
    // The same, each job with the job number its records are stored under (its own number,
    // or the one the daemon gave a job that another daemon's spool handed over).
    int scanKeyed(const std::function<int(Job*, int)>& fn);
    // Threads that decode for scan (0, the default: one per processor, at most 8; 1: the
    // caller's thread alone).
    void setScanThreads(int n) { scanThreads_ = n; }

    // The next job number (persistent; starts at 1).
    int getCluster();
    // 0 when stored.
    int setCluster(int next);
    // The next job number as stored, 0 when the queue holds none (it never gave one).
    int storedCluster();
    // Whether a job record of that job number is stored (decoded by a scan or not).
    bool holdsJob(int cluster);
    // The number of job records stored (decoded by a scan or not).
    size_t jobRecordCount();
    // Records the repair of the database at the opening could not keep (0: none lost).
    size_t recordsLost() const { return recordsLost_; }
    // Removes the job stored under that job number (and its steps); 0 when done.
    int clearJobQueueKey(int key, const std::vector<std::string>& filesWithIt = {},
                         OnFailure onFailure = OnFailure::REPORT);
    // Makes the writes kept after a failure (OnFailure::RETRY) and waits for the disk; the
    // number still kept (0: none). `last`: the owner is about to end, and says so of any that
    // is still kept.
    size_t retryOwedWrites(bool last = false);
    size_t owedWrites() const { return owedCount_.load(); }

    // --- records (the reservation and fair-share queues keep their data here) ------------
    int storeRecord(const std::string& key, const std::string& data, int sync = 1);
    // 0 and `out` filled when found, -1 otherwise.
    int fetchRecord(const std::string& key, std::string& out);
    int removeRecord(const std::string& key, int sync = 1);
    // A file just written by the caller: its open descriptor (the caller's, open until the
    // call returns) and the name it has.
    struct WrittenFile {
        int fd;
        std::string path;
    };
    // Removes the record and waits for the disk; when it is reported done, the files are
    // durable too (see above). `expected`: the write a call of expectWrite announced.
    int removeRecord(const std::string& key, const std::vector<WrittenFile>& files, bool expected = false);
    // A writer on its way to a synced write (a submission between its unsynced writes and its
    // commit, receiving its files meanwhile) announces it: a writer about to lead a sync lets
    // the announced writes in for a moment (about one sync's time at most), so that they share
    // its sync instead of each waiting for the next. Each announcement ends with its write
    // (removeRecord with `expected`) or with expectedWriteDropped.
    void expectWrite();
    void expectedWriteDropped();
    // The longest a leader waits for announced writes (by default the mean time of a sync so
    // far, from 20 microseconds to 2 milliseconds).
    void setLeaderWait(std::chrono::microseconds most) { leaderWaitMost_ = most; }
    // Every record whose key starts with `prefix` (all when empty), in key order.
    std::vector<std::pair<std::string, std::string>> scan_all(const std::string& prefix = "");

    // --- space ------------------------------------------------------------------------
    // Percentage (0-100) of the database file that holds live data.
    int efficiency();
    // Bytes of live keys and data.
    int dataSize();
    // Bytes of the database files.
    int fileSize();
    // Rewrites the database without its empty space; 0 when done.
    int compress();

    // Waiting for the disk after each write (on by default).
    void setSync(bool on) { syncOn_ = on; }
    // Waits until every write made so far is on disk (writes made with sync 0); 0 when done.
    int syncWrites();
    // Syncs done so far, and the writers that waited for one (for the group-commit figures
    // of the benchmark: writers per sync is their ratio).
    uint64_t syncCount() const { return syncs_; }
    uint64_t syncWaiters() const { return waiters_; }
    // Files up to this size travel in the journal.
    static constexpr long long kJournalFileLimit = 1 << 20;

private:
    struct Op {
        bool remove;
        std::string key, data;
        // A file's contents (key: its path; data: 4-byte mode, then the bytes), kept in the
        // journal only: the file itself is the caller's.
        bool file = false;
    };
    // Applies the operations under the database lock, then waits for the disk.
    int apply(const std::vector<Op>& ops, bool sync, bool expected = false);
    // Under syncLock_ (released meanwhile): the writers on their way to the journal, and the
    // announced ones, are let in before a sync, for a moment at most.
    void letWritersInLocked(std::unique_lock<std::mutex>& s);
    // A writer let in by the leader's wait has written (wakes the leader when it waits).
    void writerCame();
    // Under dbLock_: the writes kept after a failure first, then `ops`; a failed RETRY write
    // is kept (and one is kept untried behind kept writes that still fail, in its order).
    int applyLocked(const std::vector<Op>& ops, OnFailure onFailure = OnFailure::REPORT);
    int applyOpsLocked(const std::vector<Op>& ops);
    // Under dbLock_: makes the kept writes; true when none is kept any more.
    bool applyOwedLocked();
    void oweLocked(const std::vector<Op>& ops);
    void logOwedLeftLocked();
    // Under dbLock_: drops the kept writes of job `cluster` (its record and its steps'),
    // which a later write of the whole job, or its removal, replaces.
    void dropOwedOfJobLocked(int cluster);
    bool waitSynced(uint64_t seq);
    bool leadSyncLocked(std::unique_lock<std::mutex>& s);
    void beginSyncLocked(uint64_t target);
    void endSyncLocked(bool ok, uint64_t target);
    bool openDb(int flags, int mode, std::string* why = nullptr);
    static std::string openFailure(const std::string& pag, int err);
    static std::string journalPathOf(const std::string& path);
    // Why the files of the queue at `path` are damaged; empty when they are not.
    static std::string damageOf(const std::string& path, const std::string& journal);
    // Under dbLock_: a database that refuses every operation since a write failed is repaired;
    // false (errno set) when it cannot be yet.
    bool repairLocked();
    void removeRepairCopies();
    int writeErrnoLocked();
    void closeDb();
    void unmapLocked();
    // Reads the database through a mapping until unmapLocked (for a pass over every record).
    void mapLocked();
    bool openJournal(int mode);
    // Under dbLock_: repairs a database left inconsistent by a killed writer, applies the
    // journal again and empties it.
    void recover();
    int applyToDb(const std::vector<Op>& ops);
    // Writes a file of the journal again (under a temporary name, then renamed).
    bool restoreFile(const std::string& path, const std::string& data);
    // Under dbLock_, with no sync running: database files synced, journal emptied (cut to
    // nothing when `truncate`, else zeroed where it held records and kept at its size).
    int checkpointLocked(bool truncate = false);
    // Writes zeros over that part of the journal.
    bool zeroJournal(long long from, long long bytes);
    // Makes the journal's written zeros reach at least `end` bytes.
    bool reserveJournal(long long end);
    void maybeCheckpoint();
    int readCounter();
    void loadGenerations();
    int encodeJob(Job& job, std::string& out);
    int encodeStep(Step& step, std::string& out);
    // The step's record: its fields but its step variables and nodes.
    int encodeStepState(Step& step, std::string& out, bool whole = false);
    int updateStep(Step& step, bool whole, bool sync = true, OnFailure onFailure = OnFailure::REPORT);
    std::vector<std::string> stepKeysOf(int cluster);
    // Under dbLock_: one record's data.
    bool fetchLocked(const std::string& key, std::string& out);

    string path_;
    queue_type type_;
    void* db_ = nullptr;  // DBM*
    int pagFd_ = -1, dirFd_ = -1;
    std::string journalPath_;
    int journalFd_ = -1;
    long long journalBytes_ = 0;  // bytes of records, from the start
    static constexpr long long kJournalLimit = 4 << 20;
    // The journal is a file of written zeros that records are written over (see
    // reserveJournal), grown a chunk at a time and cut back at a checkpoint when a large
    // file in it made it grow past the limit.
    long long journalSpace_ = 0;
    static constexpr long long kJournalChunk = 1 << 20;
    static constexpr long long kJournalSpaceLimit = 2 * kJournalLimit + kJournalChunk;
    std::mutex dbLock_;
    long long dataBytes_ = 0;
    uint64_t written_ = 0;  // writes applied (under dbLock_)

    std::mutex syncLock_;
    std::condition_variable syncCv_;  // a sync ended (for those waiting to run one of their own)
    bool syncing_ = false;
    uint64_t synced_ = 0;  // writes known to be on disk (under syncLock_)
    // Under syncLock_: syncs begun and ended, the last write the one in flight covers (0 while
    // not known), whether a writer waits to lead the next sync, and the writers waiting for a
    // sync by the parity of its number (the one in flight or the next).
    uint64_t syncsBegun_ = 0, syncsEnded_ = 0, inflightTarget_ = 0;
    bool leaderWaiting_ = false;
    std::condition_variable nextLeader_;
    std::condition_variable covered_[2];
    int waitingFor_[2] = {0, 0};
    bool syncOn_ = true;
    std::atomic<uint64_t> syncs_{0};
    std::atomic<uint64_t> waiters_{0};
    std::atomic<uint64_t> syncNanos_{0};  // time spent in the syncs, for the figure logged
    // Writers between their call and the end of their journal write: a leader about to sync
    // lets them finish, so that their writes share its sync.
    std::atomic<int> arriving_{0};
    // Announced writes not yet written (see expectWrite), whether a leader waits for writers
    // (under syncLock_), and the bound of that wait (0: from the syncs' mean time).
    std::atomic<int> expected_{0};
    bool leaderHolding_ = false;
    std::condition_variable writersCame_;
    std::chrono::microseconds leaderWaitMost_{0};
    // A writer is emptying the journal.
    std::atomic<bool> checkpointing_{false};
    // Whether the journal holds file contents (under dbLock_): it is then emptied only after
    // the file system was synced.
    bool journalHasFiles_ = false;
    dev_t journalDev_ = 0;

    // Generation of each stored job record; step records carry the generation they belong to.
    std::map<int, uint32_t> generation_;
    // Keys of the step records of each job (under dbLock_).
    std::map<int, std::set<std::string>> stepKeys_;
    // Keys of the records that are neither jobs nor steps (the counter, arrival marks, the
    // records of the other queue types), so that scan_all of their prefix reads only them.
    std::set<std::string> otherKeys_;
    // Notes a key stored or removed in the two indexes above (under dbLock_).
    void indexKey(const std::string& key, bool removed);
    uint32_t nextGeneration_ = 1;
    int scanThreads_ = 0;
    // The system's reason for the write that failed last (under dbLock_).
    int lastWriteErrno_ = 0;
    // The key of the write that failed and the value it had before (none: it had none).
    std::string failedKey_;
    std::optional<std::string> failedValue_;
    size_t recordsLost_ = 0;
    // Writes kept after a failure, oldest first (under dbLock_), their number, the time the
    // first of them failed, and its reason.
    std::vector<Op> owed_;
    std::atomic<size_t> owedCount_{0};
    time_t owedSince_ = 0;
    int owedErrno_ = 0;
};

// The scheduler daemon's other two databases keep their data as keyed records (the
// reservation queue: daemon/ReservationQueue.h).
class FairShareQueue : public JobQueue {
public:
    FairShareQueue(const char* path, int flags, int mode) : JobQueue(path, flags, mode, FAIR_SHARE_QUEUE) {}
};
