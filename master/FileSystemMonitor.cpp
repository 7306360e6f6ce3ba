/*
 * Groups directories by the file system they lie on, measures free bytes or free inodes there, and
 * hands the value to thresholds. The create functions match a directory to a monitor by
 * file-system id, so directories sharing a file system share one monitor. A timer then owns the
 * monitors and runs their checks, once at construction and again at each interval. Each check
 * re-reads the status through the fsStat pointer, turns it into one number and passes that to the
 * thresholds in the order they were added. One process-wide mutex keeps passes of different timers
 * from overlapping.
 */
#include "master/FileSystemMonitor.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Log.h"
#include "master/Threshhold.h"
#include "thread/Thread.h"

namespace {
constexpr long long kReiserMagic = 0x52654973;
}

int realFsStat(const char* path, FsStatus& out) {
    struct statfs s;
    if (statfs(path, &s) != 0) return -1;
    out.type = (long long)s.f_type;
    out.bsize = (long long)s.f_bsize;
    out.blocks = (unsigned long long)s.f_blocks;
    out.bfree = (unsigned long long)s.f_bfree;
    out.files = (unsigned long long)s.f_files;
    out.ffree = (unsigned long long)s.f_ffree;
    // The members of fsid_t are not portably accessible, so its bytes are copied into the two
    // ints.
    std::memcpy(out.fsid, &s.f_fsid, sizeof out.fsid);
    return 0;
}

FsStatFn fsStat = &realFsStat;

// The counts are left out because they change between two reads of the same file system.
bool operator==(const FsStatus& a, const FsStatus& b) { return a.fsid[0] == b.fsid[0] && a.fsid[1] == b.fsid[1]; }

FileSystemMonitor::FileSystemMonitor(const string& dir) {
    _dirs.push_back(dir);
    fsStat(dir.c_str(), _status);
}

// The monitor owns its thresholds, so each must be heap-allocated and added to one monitor only.
FileSystemMonitor::~FileSystemMonitor() {
    for (Threshhold* t : _thresholds) delete t;
}

void FileSystemMonitor::addDir(const string& dir) {
    for (const string& d : _dirs)
        if (d == dir) return;
    _dirs.push_back(dir);
}

void FileSystemMonitor::addThreshhold(Threshhold* t) { _thresholds.push_back(t); }

// The first directory stands for the rest, since create adds only directories with the same
// file-system id. With no directory there is nothing to read, and that counts as success.
int FileSystemMonitor::refresh() {
    if (_dirs.empty()) return 1;
    return fsStat(_dirs[0].c_str(), _status) == 0 ? 1 : 0;
}

#define FOR_EACH_THRESHOLD(call) \
    for (Threshhold* t : _thresholds) t->call
void FileSystemMonitor::setLogs(int on) { FOR_EACH_THRESHOLD(setLogs(on)); }
void FileSystemMonitor::setSavelogs(int on) { FOR_EACH_THRESHOLD(setSavelogs(on)); }
void FileSystemMonitor::setSchedd(int on) { FOR_EACH_THRESHOLD(setSchedd(on)); }
void FileSystemMonitor::setStartd(int on) { FOR_EACH_THRESHOLD(setStartd(on)); }
void FileSystemMonitor::setHistory(int on) { FOR_EACH_THRESHOLD(setHistory(on)); }
void FileSystemMonitor::setReservationHistory(int on) { FOR_EACH_THRESHOLD(setReservationHistory(on)); }
#undef FOR_EACH_THRESHOLD

void FileSystemMonitor::checkWith(long long (*measure)(const FsStatus&), const char* unit, const char* fn,
                                  const char* traceFmt) {
    // A failed read ends this check before any threshold sees a stale value; the next check reads
    // again.
    if (!refresh()) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", fn,
                 _dirs.empty() ? "" : _dirs[0].c_str(), std::strerror(errno));
        return;
    }
    // Built once, at the first successful check, so directories have to be added before then to
    // appear in it.
    if (_description.empty()) {
        string d = string::format("Filesystem ID = %x %x\nDirectory(ies) =", (unsigned)_status.fsid[0],
                                  (unsigned)_status.fsid[1]);
        for (size_t i = 0; i < _dirs.size(); i++) d += (i ? ", " : "") + _dirs[i];
        _description = d;
    }
    long long value = measure(_status);
    dprintfx(D_FULLDEBUG, traceFmt, fn, _description.c_str(), scaledNumber(value, unit).c_str());
    for (Threshhold* t : _thresholds) t->check(value, _description);
}

long long FileSystemSizeMonitor::freeBytes(const FsStatus& s) {
    // The product is taken unsigned and capped, as a plain conversion could turn a huge value
    // negative. With 4096-byte blocks and 1000 free, the result is 4096000.
    unsigned long long v = (unsigned long long)s.bsize * s.bfree;
    return v > (unsigned long long)INT64_MAX ? INT64_MAX : (long long)v;
}

long long FileSystemInodeMonitor::freeInodes(const FsStatus& s) {
    return s.ffree > (unsigned long long)INT64_MAX ? INT64_MAX : (long long)s.ffree;
}

void FileSystemSizeMonitor::check() {
    checkWith(&freeBytes, "B", "virtual void FileSystemSizeMonitor::check()",
              "%s: FileSystemMonitor for %s is %s bytes\n");
}

void FileSystemInodeMonitor::check() {
    checkWith(&freeInodes, "", "virtual void FileSystemInodeMonitor::check()", "%s: FileSystemMonitor for %s is %s\n");
}

namespace {
template <class M>
FileSystemMonitor* findOrCreate(const string& dir, std::vector<FileSystemMonitor*>& list, bool inode) {
    const char* fn = inode ? "static FileSystemMonitor* FileSystemInodeMonitor::create(string&, UiList<FileSystemMonitor>&)"
                           : "static FileSystemMonitor* FileSystemSizeMonitor::create(string&, UiList<FileSystemMonitor>&)";
    FsStatus s;
    if (fsStat(dir.c_str(), s) != 0) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn,
                 inode ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor", dir.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (inode && s.type == kReiserMagic) {
        dprintfx(D_ALWAYS,
                 "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not "
                 "limit the number of inodes.\n",
                 dir.c_str());
        return nullptr;
    }
    if (inode)
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, dir.c_str(), (unsigned)s.fsid[0],
                 (unsigned)s.fsid[1], (unsigned)s.type);
    else
        dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", fn, dir.c_str(), (unsigned)s.fsid[0],
                 (unsigned)s.fsid[1]);
    // Only the id is compared, not the kind of monitor, so size and inode monitors need separate
    // lists.
    for (FileSystemMonitor* m : list)
        if (m->status() == s) {
            m->addDir(dir);
            return m;
        }
    dprintfx(D_FULLDEBUG, "%s: creating new %s\n", fn, inode ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor");
    FileSystemMonitor* m = new M(dir);
    list.push_back(m);
    return m;
}
}  // namespace

FileSystemMonitor* FileSystemSizeMonitor::create(const string& dir, std::vector<FileSystemMonitor*>& list) {
    return findOrCreate<FileSystemSizeMonitor>(dir, list, false);
}

FileSystemMonitor* FileSystemInodeMonitor::create(const string& dir, std::vector<FileSystemMonitor*>& list) {
    return findOrCreate<FileSystemInodeMonitor>(dir, list, true);
}

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<FileSystemMonitor*> monitors, int minutes)
    : _monitors(std::move(monitors)) {
    work();
    // An interval whose milliseconds do not fit is held at the largest that does.
    long long ms = (long long)minutes * 60000LL;
    // 35791 minutes give 2147460000 ms and fit; 35792 give 2147520000 and are capped at
    // 2147483647.
    if (ms > INT32_MAX) ms = INT32_MAX;
    update_interval((int)ms);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // Disarm, then wait, then delete: a pass still running would otherwise use freed monitors.
    update_interval(0);
    wait_till_inactive();
    for (FileSystemMonitor* m : _monitors) delete m;
}

namespace {
std::mutex& passMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void FileSystemIntervalTimer::work() {
    // The checks may mail, drain and shut down, which take the control themselves.
    bool held = Thread::haveControl();
    // Given up before the mutex is taken and regained after it is released. A thread that held
    // control while waiting for the mutex would block a pass whose check needs control.
    if (held) Thread::loseControl();
    {
        std::lock_guard<std::mutex> pass(passMutex());
        for (FileSystemMonitor* m : _monitors) m->check();
    }
    if (held) Thread::gainControl();
}

// Taking the mutex and dropping it at once is the whole wait. The mutex is not recursive, so this
// must not be called from within a check on the same thread.
void FileSystemIntervalTimer::waitForPass() { std::lock_guard<std::mutex> pass(passMutex()); }

// The timer must come from new, and no pointer to it may be used afterwards.
void FileSystemIntervalTimer::destroy() {
    update_interval(0);
    wait_till_inactive();
    delete this;
}

void FileSystemIntervalTimer::destroy(void* timer) {
    if (timer) static_cast<FileSystemIntervalTimer*>(timer)->destroy();
}

// The slash is kept: "/a/b/hist" gives "/a/b/" and "/hist" gives "/".
string historyDirectory(const string& path) {
    if (path.empty()) return string("");
    std::string p = path.c_str();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return string(".");
    return string(p.substr(0, slash + 1).c_str());
}

long long parseMark(const string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would reject a
    // good number.
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end == s || errno != 0 || v < 0) return -1;
    long long scale = 1;
    switch (*end) {
    case '\0': break;
    case 'K': case 'k': scale = 1LL << 10; end++; break;
    case 'M': case 'm': scale = 1LL << 20; end++; break;
    case 'G': case 'g': scale = 1LL << 30; end++; break;
    case 'T': case 't': scale = 1LL << 40; end++; break;
    default: return -1;
    }
    // The B is optional with or without a scale letter: "10B" is 10 and "10KB" is 10240.
    if (*end == 'B' || *end == 'b') end++;
    if (*end != '\0') return -1;
    // Dividing the limit tests for overflow before multiplying: "8388607T" passes, "8388608T"
    // gives -1.
    if (v > INT64_MAX / scale) return -1;
    return v * scale;
}
