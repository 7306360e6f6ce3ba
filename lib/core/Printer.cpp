/*
 * Carries finished messages to their destination. Printer::write stamps the text, then under the
 * recursive mutex_ stores it in the buffer, gathers it in held_ or passes it to the sink, which
 * deletes the string it is given; rotateIfFull then decides whether the log file must be replaced.
 * openLog, setSink, dcopy and dumpLogsToFile call writeHeld first, so held messages keep their
 * place in the log. The sink's own lock and saveHookLock are taken inside mutex_ and are plain
 * mutexes, so neither may be taken twice by one thread.
 */
#include "core/Printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/Log.h"

// Held messages are written in pieces of about this size.
static constexpr size_t kHeldBytes = 32 << 10;

PrinterObj::~PrinterObj() {}
FILE* PrinterObj::get_fp() { return nullptr; }
void PrinterObj::disablePrint() {}
void PrinterObj::flushPrint() {}
void PrinterObj::dequeueMsgList(std::deque<string>&) {}
void PrinterObj::printQueues(std::deque<string>&) {}

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int owns, int withLock)
    : name_(name), fp_(fp), owns_(owns), lock_(withLock ? new PrinterLock : nullptr) {}

PrinterToFile::~PrinterToFile() {
    // A FILE* that is not owned, such as stdout or stderr, is left open.
    if (owns_ && fp_) std::fclose(fp_);
    delete lock_;
}

int PrinterToFile::open(char* name) {
    if (!name) return -1;
    // The new file is opened before the old one is given up, so a failed fopen leaves the sink
    // writing where it did.
    FILE* f = std::fopen(name, "a");
    if (!f) return -1;
    if (lock_) lock_->lock();
    if (owns_ && fp_) std::fclose(fp_);
    fp_ = f;
    owns_ = 1;
    path_ = name;
    if (lock_) lock_->unlock();
    return 0;
}

// The message is deleted even when no file is open, where the answer is -1.
int PrinterToFile::dprintfx(string* message) {
    if (!message) return 0;
    int n = -1;
    if (lock_) lock_->lock();
    if (fp_) {
        // The text goes through "%s" so that a percent sign in a message is not read as a
        // conversion.
        n = std::fprintf(fp_, "%s", message->c_str());
        // Flushing here puts the message in the file at once, which size() depends on: fstat does
        // not see bytes still in the stdio buffer.
        std::fflush(fp_);
    }
    if (lock_) lock_->unlock();
    delete message;
    return n;
}

int PrinterToFile::dcopy(char*) { return -1; }

PrinterToLogFile::PrinterToLogFile() : PrinterToFile(nullptr, "log", 1) {}

int PrinterToLogFile::openPath(const char* path, int trunc) {
    if (!path || !*path) return -1;
    // O_APPEND sends each write to the current end of the file even when another process writes
    // there too; O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    if (trunc) flags |= O_TRUNC;
    int fd = ::open(path, flags, 0644);
    if (fd < 0) return -1;
    FILE* f = fdopen(fd, "a");
    if (!f) {
        ::close(fd);
        return -1;
    }
    if (lock_) lock_->lock();
    if (owns_ && fp_) std::fclose(fp_);
    fp_ = f;
    owns_ = 1;
    path_ = path;
    name_ = path;
    if (lock_) lock_->unlock();
    return 0;
}

int PrinterToLogFile::dcopy(char* file) {
    if (!file || !fp_) return -1;
    int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    // The copy goes to the file the log's name names now: a log moved aside, removed or
    // replaced since it was opened is opened anew (never through a link).
    struct stat named, held;
    // A different device or inode number means that the name and the open descriptor no longer
    // lead to the same file.
    if (lstat(path_.c_str(), &named) != 0 || fstat(fileno(fp_), &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
        // openPath assigns path_, so it is given a separate copy of the name.
        string path = path_;
        if (openPath(path.c_str(), 0) != 0) {
            ::close(fd);
            return -1;
        }
    }
    char buf[8192];
    ssize_t n;
    int rc = 0;
    // The lock is taken only now because openPath above takes it too, and its mutex is not
    // recursive.
    if (lock_) lock_->lock();
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        if (std::fwrite(buf, 1, (size_t)n, fp_) != (size_t)n) {
            rc = -1;
            break;
        }
    }
    if (n < 0) rc = -1;
    std::fflush(fp_);
    if (lock_) lock_->unlock();
    ::close(fd);
    return rc;
}

// Asks the open descriptor, not the name. With no file or a failed fstat it answers 0, which
// rotateIfFull takes as below the limit.
long long PrinterToLogFile::size() {
    if (!fp_) return 0;
    struct stat st;
    if (fstat(fileno(fp_), &st) != 0) return 0;
    return (long long)st.st_size;
}

Printer::Printer(PrinterObj* sink, uint64_t mask)
    : sink_(sink ? sink : new PrinterToStderr), mask_(mask | 0x1) {}

Printer::~Printer() {
    {
        // The inner block lets the lock go before mutex_ itself is destroyed, and held messages go
        // out while sink_ still exists.
        std::lock_guard<std::recursive_mutex> g(mutex_);
        writeHeld();
    }
    if (defPrinter() == this) dprintf_set_printer(nullptr);
}

Printer* brevDefaultPrinter();

Printer* Printer::defPrinter() { return brevDefaultPrinter(); }

void Printer::setDefPrinter(Printer* p) { dprintf_set_printer(p); }

int Printer::openLog(const char* path, long long maxSize, int truncOnOpen) {
    auto* f = new PrinterToLogFile;
    // The file is opened before the old sink is touched. A null or empty path fails here, so
    // logPath_ is not set from one.
    if (f->openPath(path, truncOnOpen) != 0) {
        delete f;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Held messages belong to the old sink, which the reset below destroys.
    writeHeld();
    sink_.reset(f);
    // A second, non-owning pointer to the object in sink_; rotation happens only while it is set.
    logSink_ = f;
    logPath_ = path;
    maxSize_ = maxSize;
    sizeRead_ = -1;
    stamps_ = true;
    return 0;
}

void Printer::setSink(PrinterObj* sink) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    writeHeld();
    sink_.reset(sink ? sink : new PrinterToStderr);
    logSink_ = nullptr;
    logPath_.clear();
    maxSize_ = 0;
}

// The mask is not consulted here. The stamped text is built before the lock is taken, so other
// threads wait only for the storing and writing.
void Printer::write(const char* text, int len) {
    if (!text || len <= 0) return;
    string* out = new string;
    if (stamps_) {
        // The stamp changes once a second: each thread makes it again only then.
        thread_local time_t stampTime = -1;
        thread_local char stamp[32];
        thread_local size_t sl = 0;
        time_t now = time(nullptr);
        if (now != stampTime) {
            struct tm tmv;
            localtime_r(&now, &tmv);
            sl = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tmv);
            stampTime = now;
        }
        // Every line of the message gets the stamp.
        const char* p = text;
        const char* end = text + len;
        // For "a\nb\n" the loop runs twice and gives two stamped lines; p then equals end, so no
        // empty stamped line follows.
        while (p < end) {
            const char* nl = (const char*)std::memchr(p, '\n', (size_t)(end - p));
            const char* stop = nl ? nl + 1 : end;
            out->append(stamp, (int)sl);
            out->append(p, (int)(stop - p));
            p = stop;
        }
    } else {
        out->append(text, len);
    }
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // This has to precede the printing test, which returns early.
    if (bufferMax_ > 0) {
        buffer_.emplace_back(out->c_str(), (size_t)out->length());
        while (buffer_.size() > bufferMax_) buffer_.pop_front();
    }
    if (!printing()) {
        delete out;
        return;
    }
    if (holds_ > 0) {
        held_.append(out->c_str(), static_cast<size_t>(out->length()));
        delete out;
        if (held_.length() >= kHeldBytes) writeHeld();
        return;
    }
    // The length is read first because the sink deletes the string.
    long long added = out->length();
    sink_->dprintfx(out);
    rotateIfFull(added);
}

void Printer::hold() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    holds_++;
}

void Printer::release() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Only the release that ends the outermost hold writes; one without an open hold does nothing.
    if (holds_ > 0 && --holds_ == 0) writeHeld();
}

void Printer::writeHeldNow() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    writeHeld();
}

// The held text goes out as one message and counts towards the limit in one step, so a rotation
// falls between batches, not inside one.
void Printer::writeHeld() {
    if (held_.empty()) return;
    string* out = new string;
    out->append(held_.data(), static_cast<int>(held_.size()));
    held_.clear();
    long long added = out->length();
    sink_->dprintfx(out);
    rotateIfFull(added);
}

void Printer::setBufferSize(long long messages) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    bufferMax_ = messages > 0 ? (size_t)messages : 0;
    while (buffer_.size() > bufferMax_) buffer_.pop_front();
}

// The lines go straight to the sink: they already carry any stamps, do not enter the buffer again,
// and come out even when printing is off.
int Printer::dumpLogsToFile() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    writeHeld();
    if (bufferMax_ == 0) return -3;
    if (buffer_.empty()) return -4;
    std::deque<std::string> lines;
    lines.swap(buffer_);
    string* head = new string(string::format("=== %d buffered log messages follow ===\n", (int)lines.size()));
    if (sink_->dprintfx(head) < 0) return -1;
    for (const std::string& l : lines) {
        string* one = new string(l.c_str());
        if (sink_->dprintfx(one) < 0) return -1;
    }
    string* tail = new string("=== end of the buffered log messages ===\n");
    if (sink_->dprintfx(tail) < 0) return -1;
    // The size is checked once after the whole block, so its lines are not split between two logs.
    rotateIfFull();
    return 0;
}

namespace {
std::mutex saveHookLock;
std::function<void()> saveHook;  // under saveHookLock
// Moves `from` to the new name `to` (never over a file), copying across file systems; 0 on
// success. A copy that fails halfway is removed.
int moveLog(const std::string& from, const std::string& to) {
    // link fails when the target name exists, where a rename would replace the file. EXDEV, EPERM
    // and EMLINK lead to the copy below; other errors leave the log where it is.
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str());
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) return -1;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return -1;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while (ok && (n = ::read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take fewer bytes than asked: if 40000 of 65536 are taken, the next round sends
        // the other 25536 from buf + 40000.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
    }
    // The copy must be on disk before the original is unlinked, and close can still report a write
    // error, so both results count.
    if (ok && ::fsync(out) != 0) ok = false;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok) {
        ::unlink(to.c_str());
        return -1;
    }
    return ::unlink(from.c_str());
}

// The name a full log is saved under in `dir`: "<name>.<YYYYMMDDhhmmss>", or with ".<n>"
// after it while that is taken.
std::string savedName(const std::string& dir, const std::string& log) {
    // Without a slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole name is kept.
    // For "/var/log/a.log" base is "a.log".
    std::string base = log.substr(log.find_last_of('/') + 1);
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
    std::string name = dir + "/" + base + "." + stamp;
    struct stat st;
    for (int n = 1; lstat(name.c_str(), &st) == 0; n++)
        name = dir + "/" + base + "." + stamp + "." + std::to_string(n);
    return name;
}
}  // namespace

void Printer::setSaveDirectory(const std::string& dir) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // An empty directory keeps rotation on the ".old" name even while saving is on.
    saveDir_ = dir;
}

void Printer::setSaveFailureHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(saveHookLock);
    saveHook = std::move(hook);
}

void Printer::rotateIfFull(long long added) {
    if (!logSink_ || maxSize_ <= 0) return;
    // The size is estimated where possible. With a limit of 1000, a last reading of 600 and 300
    // added since, 50 more bytes make 950 and need no reading; a further 60 would make 1010, so
    // the file is asked. The 32nd write after a reading asks in any case, as does an unknown
    // `added` of -1.
    if (added >= 0 && sizeRead_ >= 0 && ++writesSince_ < kSizeReadEvery &&
        sizeRead_ + addedSince_ + added < maxSize_) {
        addedSince_ += added;
        return;
    }
    sizeRead_ = logSink_->size();
    addedSince_ = 0;
    writesSince_ = 0;
    if (sizeRead_ < maxSize_) return;
    // Whatever follows opens a fresh file (or the old one grows on): read its size anew.
    sizeRead_ = -1;
    if (saving() && !saveDir_.empty()) {
        if (moveLog(std::string(logPath_.c_str()), savedName(saveDir_, logPath_.c_str())) == 0) {
            // The name is free after the move, so this creates a new file and closes the
            // descriptor of the saved one.
            logSink_->openPath(logPath_.c_str(), 1);
            return;
        }
        // Saving goes off until it is switched on again; the log goes on as without it.
        enableSave(false);
        // If this rename fails as well, the sink stays on the open file, which grows on.
        if (::rename(logPath_.c_str(), (logPath_ + ".old").c_str()) == 0) logSink_->openPath(logPath_.c_str(), 1);
        std::function<void()> hook;
        {
            // The hook is copied out so that it runs without saveHookLock; calling
            // setSaveFailureHook from inside it would otherwise block on that lock.
            std::lock_guard<std::mutex> g(saveHookLock);
            hook = saveHook;
        }
        if (hook) hook();
        return;
    }
    // The full log becomes "<log>.old"; writing goes on in a fresh file.
    string old = logPath_ + ".old";
    // When the rename fails the log goes on growing; nothing written is thrown away.
    if (::rename(logPath_.c_str(), old.c_str()) != 0) return;
    logSink_->openPath(logPath_.c_str(), 1);
}

int Printer::dcopy(const char* file) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Held messages are older than the copied file's place in the log and must come before it.
    writeHeld();
    int rc = sink_->dcopy(const_cast<char*>(file));
    // What was copied counts against the log's size as what was written does.
    rotateIfFull();
    return rc;
}
