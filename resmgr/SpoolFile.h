#pragma once
// One spool file of the resource manager, opened for one store operation at a time: opened
// (or created with mode 0660), locked whole with an fcntl write lock (five attempts a
// second apart), read and rewritten in place from offset 0 and synced, then unlocked and
// closed. The lock keeps other processes out; the store's semaphore keeps the daemon's
// threads apart.
#include <vector>

#include "core/String.h"

class SpoolFile {
public:
    enum { ATTEMPTS = 5 };

    // `owner` names the store in the messages ("JobKeySetManager", ...); `newFileText` is
    // logged when open creates the file.
    SpoolFile(const char* owner, const char* fileName, const char* newFileText);
    ~SpoolFile();

    void setDirectory(const string& dir) { directory_ = dir; }
    string path() const { return directory_ + "/" + fileName_; }

    // 0 when the file is open and locked (created() tells whether it is new: empty once
    // locked, whether this call made it or it was made and never written).
    int open();
    void close();
    bool isOpen() const { return fd_ >= 0; }
    bool created() const { return created_; }
    // The whole file (from offset 0); false on a read error.
    bool readAll(std::vector<char>& out);
    // Writes the bytes from offset 0 and syncs; false when any of it failed.
    bool writeAll(const std::vector<char>& bytes);

    // Seconds between lock attempts.
    int lockDelay = 1;

private:
    const char* owner_;
    string directory_ = "/tmp/spool";
    string fileName_;
    const char* newFileText_;
    int fd_ = -1;
    bool created_ = false;
};
