#pragma once
// The job-key ranges handed to the scheduler daemons, one per scheduler machine, kept in
// the spool file "keys" so that every daemon gets its range back after a restart of
// either side.
//
// The file is one record-marked XDR record: the version 203, then the object list of
// the ranges (locate flag 0, owner flag 0, merge mode 1; per range the key element
// (integer 0), the type 205, the machine name and the range start; the end marker). It
// is rewritten in place from offset 0 under a whole-file fcntl write lock and synced.
#include <vector>

#include "core/String.h"
#include "resmgr/SpoolFile.h"
#include "thread/Semaphore.h"

struct JobKeySet {
    string _name;
    int _job_key_range_start = 0;
};

class JobKeySetManager {
public:
    enum { FIRST_START = 0x10000, LAST_START = 0x7fff0000, RANGE = 0x10000, TYPE = 205,
           VERSION = 203, LOCK_ATTEMPTS = 5 };

    JobKeySetManager();
    ~JobKeySetManager();

    // Callers hold `lock` for writing around every call below.
    Semaphore lock;

    void setDirectory(const string& dir) { file_.setDirectory(dir); }
    string path() const { return file_.path(); }

    // Reads the file once at start-up (creates it, empty, when missing).
    void loadJobKeySets();
    // The range start of a scheduler machine, assigning the lowest free one on its first
    // request; -1 when none can be given (file unavailable, the new range could not be
    // saved, or every range is taken).
    int getJobKeySet(const string& name);
    // The ranges held now (tests, logs).
    const std::vector<JobKeySet>& sets() const { return sets_; }

    // The file's bytes for a list of ranges (record mark included).
    static std::vector<char> encodeFile(const std::vector<JobKeySet>& sets);
    // Decodes the first record of a file's bytes: 1 all read, 0 a fault (what was read
    // before the fault is in `out`).
    static int decodeFile(const char* bytes, int len, std::vector<JobKeySet>& out);

private:
    int openFile();   // 0 ok (open and locked), -1 otherwise
    void closeFile() { file_.close(); }
    int doLoad(std::vector<JobKeySet>& out);  // 1 read, 0 fault, with the file open
    int doSave(const std::vector<JobKeySet>& sets);  // 1 written and synced

    SpoolFile file_;
    // The file's content is known: the start-up load read it completely (or made it).
    bool loaded_ = false;
    std::vector<JobKeySet> sets_;
};
