#pragma once
// Watches of the file systems that hold the system's own files on this machine: one monitor of
// free space and one of free inodes per file system, each carrying its terminate, suspend and
// notify thresholds, and the timer that checks them all every interval.
#include <sys/types.h>

#include <vector>

#include "core/String.h"
#include "thread/IntervalTimer.h"

class Threshhold;

// What the monitors read of a file system (the full 64-bit counts).
struct FsStatus {
    long long type = 0;
    long long bsize = 0;
    unsigned long long blocks = 0, bfree = 0;
    unsigned long long files = 0, ffree = 0;
    int fsid[2] = {0, 0};
};
// Reads the file system of `path`; 0 on success, else -1 with errno set. Tests replace it.
using FsStatFn = int (*)(const char* path, FsStatus& out);
extern FsStatFn fsStat;
int realFsStat(const char* path, FsStatus& out);

bool operator==(const FsStatus& a, const FsStatus& b);  // the file-system ids

class FileSystemMonitor {
public:
    explicit FileSystemMonitor(const string& dir);
    virtual ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    virtual void check() = 0;
    void addDir(const string& dir);
    void addThreshhold(Threshhold* t);
    int refresh();
    void setLogs(int on);
    void setSavelogs(int on);
    void setSchedd(int on);
    void setStartd(int on);
    void setHistory(int on);
    void setReservationHistory(int on);

    const std::vector<string>& directories() const { return _dirs; }
    const std::vector<Threshhold*>& threshholds() const { return _thresholds; }
    const string& description() const { return _description; }
    const FsStatus& status() const { return _status; }

protected:
    // Refreshes, describes and hands `measure()` to every threshold in order.
    void checkWith(long long (*measure)(const FsStatus&), const char* unit, const char* fn, const char* traceFmt);

    std::vector<string> _dirs;
    std::vector<Threshhold*> _thresholds;
    string _description;
    FsStatus _status;
};

class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    // The size monitor of `dir`'s file system in `list`, else a new one appended; null when
    // the file system cannot be read.
    static FileSystemMonitor* create(const string& dir, std::vector<FileSystemMonitor*>& list);
    void check() override;
    static long long freeBytes(const FsStatus& s);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    // As above; null also for a file system that does not limit its inodes.
    static FileSystemMonitor* create(const string& dir, std::vector<FileSystemMonitor*>& list);
    void check() override;
    static long long freeInodes(const FsStatus& s);
};

class FileSystemIntervalTimer : public IntervalTimer {
public:
    // Takes the monitors over, checks them once, then every `minutes`.
    FileSystemIntervalTimer(std::vector<FileSystemMonitor*> monitors, int minutes);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    void work();
    // Stops the timer, waits for a running check and deletes it.
    void destroy();
    static void destroy(void* timer);
    const std::vector<FileSystemMonitor*>& monitors() const { return _monitors; }
    // Returns once no pass of checks runs (of any timer, the first pass a constructor runs
    // included): a shutdown that a threshold asked for waits here, so that the rest of the
    // pass (another file system's or the inode monitor's mail) is not cut off.
    static void waitForPass();

private:
    std::vector<FileSystemMonitor*> _monitors;
};

// The directory a history file lies in: "" for "", "." without a '/', else up to the last '/'.
string historyDirectory(const string& path);
// A mark as written in the configuration: a count with an optional K, M, G or T (powers of
// 1024); -1 when it cannot be read.
long long parseMark(const string& text);
