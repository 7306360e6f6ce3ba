#pragma once
// The history merge: each scheduler daemon's job (or reservation) history file, fetched with
// GetHistory (49), is appended to one global history file. A daemon empties its file only
// after the bytes it sent are on disk in the global file: the acknowledgement follows the
// sync. The global file is only ever appended to, under an exclusive lock, so two runs in the
// same minute add to one file instead of overwriting each other. A transfer is received whole
// before any of it goes into the global file, so that a run ended mid-transfer adds nothing.
#include "core/String.h"

class BvCluster;

class AcctMrgCommand {
public:
    // Results of sendTransaction.
    enum { DONE = 1, SEND_FAILED = -1, NO_SPACE = -2, EMPTY = -3, NO_FILE = -4, RECEIVE_FAILED = -5,
           REFUSED = -6, NO_CONNECTION = 0 };

    AcctMrgCommand(const char* name, int reservation);

    // 0 go on; -1 no configuration; -2 no administrator list; -3 the caller is not an
    // administrator.
    int verifyConfig();
    // outputFile := outputDir + "/globalhist." (or "/reservation_globalhist.") + YYYYMMDDHHmm
    // of the current local time.
    void buildFileName();
    // Fetches the history of the daemon of `host` (1: the scheduler daemon) and appends it to
    // outputFile; the result above, with `bytes` set on DONE.
    int sendTransaction(int daemon, const string& host);

    BvCluster* config() const { return config_; }
    string outputDir;
    string outputFile;
    long long bytes = 0;
    int result = 0;
    int reservation = 0;
    // Bytes free for the global file: statvfs of its directory, unless a test sets another.
    static unsigned long long (*freeSpace)(const char* dir);

private:
    string name_;
    string user_;
    BvCluster* config_ = nullptr;
};
