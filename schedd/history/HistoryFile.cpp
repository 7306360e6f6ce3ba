// The job and reservation history files.
#include "schedd/history/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "daemon/LocalMailer.h"
#include "core/Log.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/FileDesc.h"
#include "schedd/records/ScheddRecords.h"

namespace {
constexpr unsigned kHistoryRouteWord = routeWord(BV_SCHEDD, BV_HISTORY_RECORD, Trans::EndOfTransmission);

void addUsage(rusage64& into, const rusage64& add) { update_rusage(into, add); }

const char* timePair(char* buf, size_t n, long long sec, long long usec) {
    snprintf(buf, n, "%6lld.%6.6lld", sec, usec);
    return buf;
}

// The size of the fragments the job history file's records are written in, their marks
// included.
constexpr unsigned kFragmentSize = 4096;

// What follows the last whole record of a job history file.
struct HistoryTail {
    off_t start = -1;      // where it begins; -1: the file ends with a whole record
    bool foreign = false;  // it begins with a fragment longer than this daemon writes
};

// Finds the bytes after the file's last whole record. A record is written in fragments, each
// behind a four-byte mark (its length, the high bit set on the record's last one). A part of
// a record that a daemon ended while writing is made of such fragments; a fragment longer than
// this daemon writes is no part of its own (bytes written by hand, or a damaged block).
HistoryTail historyTail(int fd, off_t size) {
    HistoryTail t;
    off_t at = 0, recordStart = 0;
    while (at < size) {
        unsigned char m[4];
        if (at + 4 > size) break;
        if (pread(fd, m, sizeof m, at) != (ssize_t)sizeof m) return HistoryTail{};
        uint32_t mark = (uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | m[3];
        uint32_t length = mark & 0x7fffffffu;
        if (length > kFragmentSize - 4) {
            t.foreign = true;
            break;
        }
        at += 4 + (off_t)length;
        if (at > size) break;
        if (mark & 0x80000000u) recordStart = at;
    }
    if (recordStart < size) t.start = recordStart;
    return t;
}

// Appends the bytes of `fd` from `from` to `size` to the file `to` (made with `mode`, never
// through a link) and syncs it; false when not all of them are there.
bool copyTail(int fd, off_t from, off_t size, const string& to, int mode) {
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) return false;
    bool ok = true;
    char buf[65536];
    for (off_t at = from; ok && at < size;) {
        ssize_t n = pread(fd, buf, (size_t)std::min<off_t>((off_t)sizeof buf, size - at), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
            } else {
                done += w;
            }
        }
        at += n;
    }
    if (ok && fsync(out) != 0) ok = false;
    int e = errno;
    ::close(out);
    errno = e;
    return ok;
}

void logTimes(const char* head, const rusage64& starter, const rusage64& job) {
    char a[40], b[40], c[40], d[40];
    dprintfx(D_SCHEDULE | D_USAGE,
             "%s\n starter stime = %s, utime = %s\n step stime = %s, utime = %s\n", head,
             timePair(a, sizeof a, starter.ru_stime_sec, starter.ru_stime_usec),
             timePair(b, sizeof b, starter.ru_utime_sec, starter.ru_utime_usec),
             timePair(c, sizeof c, job.ru_stime_sec, job.ru_stime_usec),
             timePair(d, sizeof d, job.ru_utime_sec, job.ru_utime_usec));
}
}  // namespace

// ---------------------------------------------------------------- HistoryFileTransaction

int HistoryFileTransaction::enableRoute(Element* e) {
    if (e && e->sub_type() == BV_TYPE_STEP) return static_cast<Step*>(e)->id() == _stepId;
    return 1;
}

// ---------------------------------------------------------------- HistoryFile

HistoryFile::HistoryFile(const HistorySettings& s, const char* lockName)
    : _s(s), _lock(1, 0, lockName) {}

HistoryFile::~HistoryFile() { delete _fd; }

int HistoryFile::modeFor(const string& permission) {
    if (permission.empty()) return 0660;
    char* end = nullptr;
    long m = strtol(permission.c_str(), &end, 8);
    if (!end || *end || m < 0 || m > 0777) return 0660;
    return (int)m;
}

void HistoryFile::open() {
    close();
    if (_s.shuttingDown && _s.shuttingDown->load()) return;
    int mode = modeFor(_s.permission);
    dprintfx(D_FULLDEBUG, "%s: Attempting to open %s with permission %03o\n", __PRETTY_FUNCTION__,
             _s.path.c_str(), mode);
    // The file is opened without following a link and its mode is set on the descriptor,
    // so that a link planted at the path never redirects the daemon's writes or chmod.
    _fd = FileDesc::open(_s.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, mode);
    if (!_fd) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", _s.path.c_str(), errno);
        return;
    }
    if (fchmod(_fd->fd(), mode) != 0) {
        char digits[8];
        snprintf(digits, sizeof digits, "%03o", mode);
        dprintfx(D_ALWAYS | D_PROCESS, 1, 23, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n",
                 dprintf_command(), _s.path.c_str(), digits);
    }
}

void HistoryFile::close() {
    delete _fd;
    _fd = nullptr;
}

int HistoryFile::init() {
    _lock.p();
    open();
    if (!_fd) return -2;
    off_t end = lseek(_fd->fd(), 0, SEEK_END);
    if (end < 1) return -1;
    lseek(_fd->fd(), 0, SEEK_SET);
    return 1;
}

void HistoryFile::complete(int truncate) {
    if (truncate && _fd && ftruncate(_fd->fd(), 0) != 0)
        dprintfx(D_ALWAYS, "Cannot truncate history file %s. errno = %d\n", _s.path.c_str(), errno);
    if (!acctEnabled()) close();
    _lock.v();
}

void HistoryFile::clearAcct(int bit) {
    if (_s.acctFlags) *_s.acctFlags &= ~bit;
}

void HistoryFile::mailAdmins(const std::vector<string>& lines) {
    string to;
    for (const string& a : _s.admins) to += a + " ";
    LocalMailer m;
    if (!_s.mailProgram.empty()) m.setProgram(_s.mailProgram);
    string subject;
    dprintfToBuf(subject, D_ALWAYS | D_PROCESS, 20, 55, "%s: Problem with history file.", dprintf_command());
    m.initialize(to, "", subject);
    for (const string& l : lines) m.append_line("%s", l.c_str());
    m.send();
}

// ---------------------------------------------------------------- JobHistoryFile

JobHistoryFile::JobHistoryFile(const HistorySettings& s) : HistoryFile(s, "Job History File Lock") {
    _lock.p();
    open();
    cutPartRecord();
    _lock.v();
}

void JobHistoryFile::cutPartRecord() {
    if (!_fd) return;
    const off_t size = lseek(_fd->fd(), 0, SEEK_END);
    if (size <= 0) return;
    const HistoryTail tail = historyTail(_fd->fd(), size);
    if (tail.start < 0) return;
    if (tail.foreign && tail.start == 0) {
        // Not a file of records this daemon wrote: it is not the daemon's to change.
        dprintfx(D_ALWAYS,
                 "History file %s does not begin with a record; it is left as it is, and the records appended to it "
                 "cannot be read past its first %lld bytes.\n",
                 _s.path.c_str(), (long long)size);
        return;
    }
    if (tail.foreign) {
        // Records appended behind bytes that are no record could not be read. The bytes may
        // still hold records (behind a damaged mark): they are kept, whole, in a file beside
        // this one before they leave it.
        const string aside = _s.path + ".damaged";
        if (!copyTail(_fd->fd(), tail.start, size, aside, modeFor(_s.permission))) {
            dprintfx(D_ALWAYS,
                     "History file %s holds %lld bytes that are no record from byte %lld on, and they cannot be "
                     "kept in %s (errno = %d): the file is left as it is, and the records appended to it cannot "
                     "be read past those bytes.\n",
                     _s.path.c_str(), (long long)(size - tail.start), (long long)tail.start, aside.c_str(), errno);
            return;
        }
        dprintfx(D_ALWAYS,
                 "History file %s holds %lld bytes that are no record from byte %lld on; they are moved to %s, "
                 "and the records before them stay.\n",
                 _s.path.c_str(), (long long)(size - tail.start), (long long)tail.start, aside.c_str());
    } else {
        // Records appended after the part would be read as a continuation of it.
        dprintfx(D_ALWAYS,
                 "History file %s ends in a record that was not written whole; its last %lld bytes are removed.\n",
                 _s.path.c_str(), (long long)(size - tail.start));
    }
    if (ftruncate(_fd->fd(), tail.start) != 0)
        dprintfx(D_ALWAYS, "Cannot truncate history file %s. errno = %d\n", _s.path.c_str(), errno);
    else
        fsync(_fd->fd());
}

JobHistoryFile::~JobHistoryFile() {
    _lock.p();
    close();
    _lock.v();
}

void JobHistoryFile::open() {
    HistoryFile::open();
    if (!_fd) return;
    _stream = new BvStream(_fd, false, kFragmentSize, kFragmentSize);
    _stream->encode();
}

void JobHistoryFile::close() {
    delete _stream;
    _stream = nullptr;
    HistoryFile::close();
}

void JobHistoryFile::display_job_usage(Job* j) {
    if (!j || !dprintf_flag_is_set(D_SCHEDULE | D_USAGE)) return;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
        Step* st = dynamic_cast<Step*>(js);
        if (!st) continue;
        dprintfx(D_SCHEDULE | D_USAGE, "Job Step Id: %s\n", st->id().c_str());
        rusage64 starter, job;
        for (MachineUsage* mu : st->machineUsages())
            for (DispatchUsage* d : mu->dispatches) {
                addUsage(starter, d->starterUsage.usage);
                addUsage(job, d->jobUsage.usage);
            }
        logTimes("Overall Step -", starter, job);
        for (MachineUsage* mu : st->machineUsages()) {
            dprintfx(D_SCHEDULE | D_USAGE, "Machine %s\n", mu->machineName.c_str());
            for (DispatchUsage* d : mu->dispatches) {
                string head = string::format("Dispatch %d -", (int)d->events.size());
                logTimes(head.c_str(), d->starterUsage.usage, d->jobUsage.usage);
                for (EventUsage* e : d->events) {
                    string eh = string::format("Event %s -", e->name.c_str());
                    logTimes(eh.c_str(), e->starter, e->job);
                }
            }
        }
    }
}

int JobHistoryFile::append(SqStep* step) {
    Job* job = step->job();
    display_job_usage(job);
    _lock.p();
    open();
    auto* tx = new HistoryFileTransaction(step->id());
    tx->get_ref("JobHistoryFile::append");
    int failed = 0, err = 0;
    if (!_fd) {
        clearAcct(ACCT_JOBS);
        failed = 1;
        err = 2;
    } else if (!_stream) {
        dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n",
                 __PRETTY_FUNCTION__, job ? job->id().c_str() : "");
        fsync(_fd->fd());
    } else {
        _stream->setRouteFilter(tx);
        _stream->setRouteWord(kHistoryRouteWord);
        // The job is held while it is appended: its steps take no locks of their own.
        _stream->recordLocks = false;
        const off_t end = lseek(_fd->fd(), 0, SEEK_END);
        Element* e = job;
        int ok = job && _stream->route(e);
        if (ok) ok = _stream->endofrecord(TRUE);
        _stream->setRouteFilter(nullptr);
        if (ok) {
            step->historyWritten = 1;
        } else {
            err = errno;
            clearAcct(ACCT_JOBS);
            failed = 1;
            // A part of the record would make every record after it unreadable.
            if (end >= 0 && ftruncate(_fd->fd(), end) != 0)
                dprintfx(D_ALWAYS, "Cannot truncate history file %s. errno = %d\n", _s.path.c_str(), errno);
        }
        fsync(_fd->fd());
    }
    tx->rel_ref("JobHistoryFile::append");
    _lock.v();
    if (!failed) return 0;
    string jobId = job ? job->id() : string();
    string jobName = job ? job->name() : string();
    dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", jobId.c_str(),
             jobName.c_str(), err);
    std::vector<string> lines(3);
    const char* host = _s.hostName.c_str();
    dprintfToBuf(lines[0], D_ALWAYS | D_PROCESS, 20, 56, "%s: Error appending job %s to the history file, errno = %d.",
                 dprintf_command(), jobName.c_str(), err);
    dprintfToBuf(lines[1], D_ALWAYS | D_PROCESS, 20, 57, "%s: Accounting has been disabled on machine: %s.",
                 dprintf_command(), host);
    dprintfToBuf(lines[2], D_ALWAYS | D_PROCESS, 20, 58, "%s: Re-enable with: bvrctl -h %s reconfig or bvrctl -h %s recycle.",
                 dprintf_command(), host, host);
    mailAdmins(lines);
    return -1;
}

// ---------------------------------------------------------------- ReservationHistoryFile

ReservationHistoryFile::ReservationHistoryFile(const HistorySettings& s)
    : HistoryFile(s, "Reservation History File Lock") {
    _lock.p();
    open();
    _lock.v();
}

ReservationHistoryFile::~ReservationHistoryFile() {
    _lock.p();
    close();
    _lock.v();
}

int ReservationHistoryFile::append(const string& reservationId, const std::vector<string>& texts) {
    _lock.p();
    open();
    int failures = 0, err = 0;
    if (!_fd) {
        clearAcct(ACCT_RESERVATIONS);
        failures = 1;
        err = 2;
    } else {
        for (const string& t : texts) {
            if (_fd->write(t.c_str(), t.length()) < (ssize_t)t.length()) {
                err = errno;
                failures++;
                clearAcct(ACCT_RESERVATIONS);
            }
            fsync(_fd->fd());
        }
    }
    _lock.v();
    if (!failures) return 0;
    dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n",
             reservationId.c_str(), err);
    std::vector<string> lines(3);
    const char* host = _s.hostName.c_str();
    dprintfToBuf(lines[0], D_ALWAYS | D_PROCESS, 20, 61,
                 "%s: Error appending reservation %s to the reservation history file, errno = %d.",
                 dprintf_command(), reservationId.c_str(), err);
    dprintfToBuf(lines[1], D_ALWAYS | D_PROCESS, 20, 62, "%s: Accounting for reservations has been disabled on machine: %s.",
                 dprintf_command(), host);
    dprintfToBuf(lines[2], D_ALWAYS | D_PROCESS, 20, 58, "%s: Re-enable with: bvrctl -h %s reconfig or bvrctl -h %s recycle.",
                 dprintf_command(), host, host);
    mailAdmins(lines);
    return -1;
}
