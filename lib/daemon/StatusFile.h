#pragma once
// A step's status file: records keyed by integer codes, written by the execution daemon and
// by the step's starter. A record is appended with one write; restoring a code reads the last
// complete record of that code, so a writer killed part-way leaves the earlier value readable.
// The object opens the file once and keeps it open for its life (a step's records are many,
// and each open walks the execute directory); when the file it holds was removed meanwhile,
// the next record opens the file at its path again, as a fresh object would.
//
// The code fixes the record's data type (kindOf): 32-bit integers (int*), 64-bit integers
// (long long*), strings (string*), 128-byte usage blocks (a 128-byte buffer) and byte
// tables (std::string*).
#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/String.h"

class StatusFile {
public:
    enum status_data : int {
        OWNER_UID = 0,
        USAGE_A = 2,
        USAGE_B = 3,
        STARTER_PID = 6,
        EPILOG_OWED = 8,
        UE_EPILOG_OWED = 9,
        SWITCH_TABLE_LOADED = 10,
        INITIATOR_COUNT = 13,
        TASK_CPU_HARD_LIMIT = 14,
        TASK_CPU_SOFT_LIMIT = 15,
        DISPATCH_TIME = 18,
        CKPT_IN_PROGRESS = 19,
        CKPT_START_TIME = 20,
        CKPT_END_TIME = 21,
        CKPT_RETURN_CODE = 22,
        PRIMARY_NODE = 23,
        JOB_KEY = 24,
        RSET_ALLOCATED = 25,
        TREE_LEVEL = 26,
        HIER_STATUS = 27,
        CHILDREN_COUNT = 28,
        ENFORCE_WALLCLOCK = 29,
        ADAPTER_PREEMPTABLE = 30,
        NETWORK_TABLES = 31,
        FAILURE_TEXT = 101,
        CLASS_NAME = 105,
        RSET_NAME = 106,
        SCHEDD_HOST = 107,
        PARENT_NODE = 108,
        CHILDREN = 109,
        NETWORK_TABLES_2 = 110,
        NETWORK_TABLE_PROTOCOLS = 111,  // one string per table of item 110, in its order
    };
    enum data_kind { INT32, INT64, STRING, USAGE_BLOCK, BYTES };
    static constexpr int USAGE_BLOCK_SIZE = 128;
    // Codes 100-199 are strings (110 a byte table), 2 and 3 usage blocks, 14 and 15 64-bit,
    // 31 a byte table, every other code a 32-bit integer.
    static data_kind kindOf(int code);

    // Results.
    enum { OK = 0, EXISTS = 1, IO_ERROR = 2, ABSENT = 4 };

    // `name` is a bare file name ("job_status." and the step identifier), looked for in the
    // execute directory of the configuration, or an absolute path whose last part is such a
    // name. Anything else (a '/' in a bare name, a ".." part) gives an object whose
    // operations all fail with IO_ERROR.
    explicit StatusFile(const char* name);
    // The status file of a step in a directory ("<dir>/job_status.<stepId>").
    StatusFile(const char* directory, const string& stepId);
    ~StatusFile();
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // 0 created, 1 already there, 2 failure (errno set).
    int create();
    // 0 written, 2 failure (errno set).
    int save(status_data code, const void* data);
    int save(int code, const void* data) { return save(static_cast<status_data>(code), data); }
    // 0 read, 4 absent, 2 failure; the target is unchanged unless 0.
    int restore(status_data code, void* data);
    int restore(int code, void* data) { return restore(static_cast<status_data>(code), data); }
    // Every string saved under a string code since its last clear(), in the order saved
    // (codes that keep a list, such as the starter's environment strings): 0 read, 4 none,
    // 2 failure.
    int restoreAll(int code, std::vector<string>& out);
    // Saves each string under a string code, in order, with one write for all of them (the
    // records are those of as many saves): 0 written, 2 failure (errno set).
    int saveAll(int code, const std::vector<string>& values);
    // Forgets the records of a code saved so far (restore then answers 4 until the next
    // save); 0 done, 2 failure.
    int clear(int code);
    // Between hold() and release(), the records this thread saves are kept and written with
    // one write at release (the same records, in the same order): the saves meanwhile answer
    // 0, and release answers what the write came to (0 written, 2 failure with errno set).
    // One thread holds at a time: hold answers false while another holds.
    bool hold();
    int release();
    // Runs `saves` with this thread's records held (when no other thread holds them) and
    // writes them with one write after it: IO_ERROR when that write fails, else what `saves`
    // answered.
    template <class Saves>
    int saveAtOnce(Saves&& saves) {
        bool held = hold();
        int rc = saves();
        int written = held ? release() : OK;
        return written == IO_ERROR ? IO_ERROR : rc;
    }

    const string& fileName() const { return path_; }
    int fileExists() const;
    // 1 when the file is there and may be believed, 0 when there is none, -1 (logged) when
    // what is there may not be (see trusted).
    int fileTrusted() const;
    // A status file is believed only when it is a regular file of this process's user (or of
    // root), which no other user may write: its writers (the execution daemon and the step's
    // starter, both as that user) make it so. The execute directory may be one every user
    // writes in; what a user made or may write there is no record of a step. A file that is
    // not trusted is neither read nor written.
    static bool trusted(const struct stat& st);
    int remove();
    bool valid() const { return valid_; }

    // What the file name tells: the scheduler host, the job number and the step number
    // ("host.job.step"; -1 when the name does not carry them).
    const string& scheddHost() const { return host_; }
    int jobNumber() const { return job_; }
    int stepNumber() const { return step_; }
    string stepId() const { return stepId_; }

    static bool validStepId(const std::string& id);

private:
    void parseName(const std::string& base);
    bool readAll(std::string& out, int& err) const;
    int append(int code, const std::string& body);
    static void putRecord(std::string& out, int code, const char* body, size_t len);
    int writeRecords(const std::string& recs);
    // The records of a code after its last clear, as (data, length) spans of `all`.
    int records(int code, std::string& all, std::vector<std::pair<const char*, size_t>>& out);
    // The kept descriptor (read and append; read only where this process may not write the
    // file), opened when there is none, when it cannot `write`, or when the file it refers
    // to has no name any more; with `create`, the file is made when it is absent. -1 with
    // errno set when the file cannot be opened so. Called with lock_ held.
    int keptFd(bool write, bool create) const;
    void closeKept() const;
    bool keep(int fd, bool writable) const;

    mutable std::mutex lock_;
    // The records held for one write (hold), and the thread that holds them (none when no
    // thread does).
    std::string held_;
    std::thread::id holder_{};
    mutable int fd_ = -1;
    mutable bool fdWritable_ = false;
    mutable dev_t fdDev_ = 0;
    mutable ino_t fdIno_ = 0;
    string path_;
    bool valid_ = false;
    string host_, stepId_;
    int job_ = -1, step_ = -1;
};
