#pragma once
// Where log lines go. A Printer is the program's log: it filters by the debug mask, adds the
// time stamp and hands each line to its sink, a PrinterObj. The file log keeps a size limit:
// when a write takes the file to the limit, the file is renamed to "<log>.old" (replacing
// an older one) and a fresh log is started, so the log never holds more than about twice
// the limit on disk and nothing is lost between the two files.
#include <atomic>
#include <deque>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/String.h"

// An output sink of the log.
class PrinterObj {
public:
    virtual ~PrinterObj();
    // Opens the named destination; 0 on success.
    virtual int open(char* name) = 0;
    // Writes one message and takes it over (deletes it); answers the characters written
    // or a negative value on failure.
    virtual int dprintfx(string* message) = 0;
    // Copies the contents of the named file into the sink; 0 on success, -1 on failure.
    virtual int dcopy(char* file) = 0;
    virtual const char* getName() = 0;
    virtual FILE* get_fp();
    virtual void disablePrint();
    virtual void flushPrint();
    // A sink that queues messages of its own before it writes them hands them over:
    // dequeueMsgList appends the queued messages to `into`, in order, and forgets them;
    // printQueues writes the messages of `list` and empties it. The sinks here write each
    // message at once and keep no queue, so both leave the list as it is.
    virtual void dequeueMsgList(std::deque<string>& into);
    virtual void printQueues(std::deque<string>& list);
};

// The lock object a PrinterToFile may hold around its writes.
class PrinterLock {
public:
    virtual ~PrinterLock() = default;
    virtual void lock() { m_.lock(); }
    virtual void unlock() { m_.unlock(); }

private:
    std::mutex m_;
};

// A sink writing to a FILE*.
class PrinterToFile : public PrinterObj {
public:
    // owns: the sink closes the file when it is replaced or destroyed. withLock: the sink
    // holds a PrinterLock around each write.
    PrinterToFile(FILE* fp, const char* name, int owns = 0, int withLock = 1);
    ~PrinterToFile() override;
    // Opens (appends to) the named file and writes there from now on; 0 on success.
    int open(char* name) override;
    int dprintfx(string* message) override;
    // Copying a file into a plain FILE sink is not offered: always -1.
    int dcopy(char* file) override;
    const char* getName() override { return name_.c_str(); }
    FILE* get_fp() override { return fp_; }
    void flushPrint() override {}

protected:
    string name_;
    string path_;
    FILE* fp_;
    int owns_;
    PrinterLock* lock_;
};

class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout() : PrinterToFile(stdout, "stdout") {}
    int open(char*) override { return 0; }
};

class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr() : PrinterToFile(stderr, "stderr") {}
    int open(char*) override { return 0; }
};

// The log file sink behind Printer::openLog: a PrinterToFile that knows its path, so that
// it can copy other files into the log (dcopy) and start a fresh file.
class PrinterToLogFile : public PrinterToFile {
public:
    PrinterToLogFile();
    // Opens path for appending (truncates when trunc); 0 on success.
    int openPath(const char* path, int trunc);
    int open(char* name) override { return openPath(name, 0); }
    // Appends the file (never a link) to the log that the log's path names now: one moved
    // aside, removed or replaced since it was opened is opened anew first.
    int dcopy(char* file) override;
    // Current size of the file in bytes.
    long long size();
    const string& path() const { return path_; }
};

class Printer {
public:
    // sink: taken over (nullptr: stderr). mask: the debug mask of this printer.
    explicit Printer(PrinterObj* sink = nullptr, uint64_t mask = 0x1);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // The process's default printer (the one dprintfx writes to), or nullptr.
    static Printer* defPrinter();
    static void setDefPrinter(Printer* p);

    // Makes this printer write to a log file. maxSize <= 0: no limit. On failure (-1) the
    // printer keeps its previous sink.
    int openLog(const char* path, long long maxSize, int truncOnOpen);
    // Replaces the sink (taken over).
    void setSink(PrinterObj* sink);
    PrinterObj* sink() { return sink_.get(); }
    const string& logPath() const { return logPath_; }
    long long maxSize() const { return maxSize_; }

    void setMask(uint64_t mask) { mask_.store(mask | 0x1, std::memory_order_relaxed); }
    uint64_t mask() const { return mask_.load(std::memory_order_relaxed); }
    bool flagIsSet(uint64_t flags) const { return (mask() & flags) != 0; }

    // Time stamp ("MM/DD HH:MM:SS ") before every line; on for log files, off otherwise.
    void setTimestamps(bool on) { stamps_ = on; }

    // Writes a formatted message (one or more lines) as one unit.
    void write(const char* text, int len);
    // Copies a file into the log under the printer's lock; 0 on success, -1 on failure.
    int dcopy(const char* file);

    // Printing on (nonzero) or off (0): a printer that is off writes nothing (its buffer still
    // keeps the messages).
    void enablePrint(uint64_t on) { print_.store(on, std::memory_order_relaxed); }
    uint64_t printing() const { return print_.load(std::memory_order_relaxed); }

    // A buffer of the last `messages` messages written (0: none, the default).
    void setBufferSize(long long messages);
    // Writes the buffered messages to the printer's sink and empties the buffer: 0 when
    // written, -3 when the buffer is disabled, -4 when it is empty, -1 when writing failed.
    int dumpLogsToFile();

    // The printer's lock, for callers that must keep other writers out across several calls.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // While held (calls nest), messages are kept in order and handed to the sink together,
    // a few tens of kilobytes at a time and when the last hold ends: for a burst of many
    // lines (a start-up going through every job), whose writes one by one would cost more
    // than the work they tell of. What is kept when the process dies is lost.
    void hold();
    void release();
    // Writes what is held now (before the process ends on purpose), holds or not.
    void writeHeldNow();

    // Saving of full logs: while on and a directory is set, a full log is moved into the
    // directory as "<log file name>.<YYYYMMDDhhmmss>" (".<n>" added when that name is taken)
    // instead of replacing "<log>.old". When a log cannot be saved there, saving goes off,
    // the log becomes "<log>.old" as without saving, and the process's failure hook is
    // called (under the printer's lock: it must hand the work on, not log or wait).
    void setSaveDirectory(const std::string& dir);
    static void setSaveFailureHook(std::function<void()> hook);
    void enableSave(bool on) { save_.store(on, std::memory_order_relaxed); }
    bool saving() const { return save_.load(std::memory_order_relaxed); }

private:
    // Rotates the log once it has reached its limit. `added`: the bytes just handed to the
    // sink, or -1 when not known. The file's size is read again only when what was written
    // since the last reading would reach the limit, or every kSizeReadEvery writes (another
    // writer may have added to the file): not once for every line.
    void rotateIfFull(long long added = -1);
    void writeHeld();  // under mutex_

    std::recursive_mutex mutex_;
    std::unique_ptr<PrinterObj> sink_;
    PrinterToLogFile* logSink_ = nullptr;  // sink_ when it is the log file
    string logPath_;
    long long maxSize_ = 0;
    static constexpr int kSizeReadEvery = 32;
    long long sizeRead_ = -1;  // the log's size when last read (-1: read it next time); under mutex_
    long long addedSince_ = 0; // written to it since; under mutex_
    int writesSince_ = 0;      // under mutex_
    std::atomic<uint64_t> mask_;
    std::atomic<bool> stamps_{false};
    std::atomic<uint64_t> print_{1};
    size_t bufferMax_ = 0;        // under mutex_
    std::deque<std::string> buffer_;  // under mutex_
    int holds_ = 0;                   // under mutex_
    std::string held_;                // under mutex_
    std::string saveDir_;             // under mutex_
    std::atomic<bool> save_{true};
};

// Holds the process's log for its lifetime (see Printer::hold); nothing when there is none.
class HeldLog {
public:
    HeldLog() : p_(Printer::defPrinter()) {
        if (p_) p_->hold();
    }
    ~HeldLog() {
        if (p_) p_->release();
    }
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;

private:
    Printer* p_;
};
