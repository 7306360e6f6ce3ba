/*
 * Reads memory, swap counters, load and terminal idle times from kernel files under the root
 * prefix. Memory figures live in two snapshots that swap roles on each new reading: the getters
 * use the current one, and the paging rates compare it with the previous one. Callers therefore
 * run read_proc_fs first and then ask for values. Time stamps decide whether an earlier reading
 * still serves, so calls close together share one reading.
 */
#include "startd/machine/ProcFs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <utmp.h>

#include "startd/machine/KernelPaths.h"
#include "startd/StartdLog.h"

namespace startd {

// 1535 KB leaves a remainder of 511 and gives 1 MB; 1536 KB leaves 512 and gives 2 MB.
long long kbToMbRounded(long long kb) {
    if (kb <= 0) return 0;
    return kb / 1024 + ((kb % 1024) >= 512 ? 1 : 0);
}

// Unsigned subtraction wraps, so a counter that passed its 32-bit limit still gives the right
// distance: 5 - 4294967290 is 11.
unsigned udiffx(unsigned a, unsigned b) { return a - b; }

void ProcFs::clock(int& sec, int& usec) const {
    if (fake_) {
        sec = fakeSec_;
        usec = fakeUsec_;
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sec = (int)tv.tv_sec;
    usec = (int)tv.tv_usec;
}

bool ProcFs::fresh(int sec, int usec, int nowSec, int nowUsec) const {
    if (sec == 0 && usec == 0) return false;  // never read
    // The microsecond part may be negative: from 10.9 s to 11.2 s it is 1000000 - 700000 = 300000,
    // still fresh in a window of 500000. A clock set back gives a negative total, which counts as
    // stale and forces a new reading.
    long long elapsed = ((long long)nowSec - sec) * 1000000LL + (nowUsec - usec);
    return elapsed >= 0 && elapsed < freshUsec_;
}

bool ProcFs::renew(int& sec, int& usec) const {
    int nowSec, nowUsec;
    clock(nowSec, nowUsec);
    if (fresh(sec, usec, nowSec, nowUsec)) return false;
    // The stamp moves before the caller has read anything, so after true the caller must make the
    // reading now; the next call within the window answers false.
    sec = nowSec;
    usec = nowUsec;
    return true;
}

double ProcFs::load_avg() {
    int sec, usec;
    clock(sec, usec);
    if (fresh(loadSec_, loadUsec_, sec, usec)) return load_;
    // A failed reading is stamped as well, so its -1 is returned until the window ends.
    load_ = get_linux_load_avg();
    loadSec_ = sec;
    loadUsec_ = usec;
    return load_;
}

int ProcFs::read_proc_fs() {
    static const char* fn = "int read_proc_fs()";
    int sec, usec;
    clock(sec, usec);
    const MemSnapshot& c = snap_[cur_];
    if (fresh(c.sec, c.usec, sec, usec)) return 0;

    // The older slot is overwritten and the reading that was current becomes the previous one,
    // which pagingRate needs for its difference.
    cur_ = 1 - cur_;
    MemSnapshot& s = snap_[cur_];
    s.sec = sec;
    s.usec = usec;
    // Set before any file is opened, so each early return leaves the slot marked as failed. The
    // getters then answer 0, also for later calls in the same window, which return 0 without
    // reading again.
    s.validity = -1;

    std::string statPath = kernelPath("/proc/stat");
    FILE* f = std::fopen(statPath.c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", fn);
        return -1;
    }
    char line[1024];
    // If none of these lines starts with "swap", the slot keeps the counts it already held, zero
    // at the start.
    for (int i = 0; i < 100 && std::fgets(line, sizeof line, f); ++i) {
        if (std::strncmp(line, "swap", 4) == 0) {
            char word[64];
            int in = 0, out = 0;
            if (std::sscanf(line, "%63s %d %d", word, &in, &out) < 3) {
                std::fclose(f);
                return -1;
            }
            s.swapIns = in;
            s.swapOuts = out;
            break;
        }
    }
    std::fclose(f);

    std::string memPath = kernelPath("/proc/meminfo");
    f = std::fopen(memPath.c_str(), "r");
    if (!f) {
        dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", fn);
        return -1;
    }
    static const char* keys[4] = {"MemTotal:", "MemFree:", "SwapTotal", "SwapFree:"};
    long long* fields[4] = {&s.totalReal, &s.freeReal, &s.totalSwap, &s.freeSwap};
    while (std::fgets(line, sizeof line, f)) {
        for (int k = 0; k < 4; ++k) {
            if (std::strncmp(line, keys[k], std::strlen(keys[k])) == 0) {
                char word[64];
                long long v = 0;
                if (std::sscanf(line, "%63s %lld", word, &v) < 2) {
                    std::fclose(f);
                    return -1;
                }
                *fields[k] = v;
                break;
            }
        }
    }
    // Only reached when both files were opened and every matching line could be parsed.
    s.validity = 0;
    std::fclose(f);
    dprintfx(D_FULLDEBUG,
             "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, "
             "free_virt_mem: %lld KB\n",
             fn, s.totalReal, s.freeReal, s.totalSwap, s.freeSwap);
    return 0;
}

static long long validOrZero(const MemSnapshot& s, long long v) {
    if (s.validity == -1 || v < 0) return 0;
    return v;
}

long long ProcFs::calc_total_regular_real_mem() const { return validOrZero(current(), current().totalReal); }
long long ProcFs::calc_total_config_real_mem() const { return kbToMbRounded(calc_total_regular_real_mem()); }
long long ProcFs::calc_free_real_mem() const { return validOrZero(current(), current().freeReal); }
long long ProcFs::calc_total_virt_mem() const { return validOrZero(current(), current().totalSwap); }
long long ProcFs::calc_free_virt_mem() const { return validOrZero(current(), current().freeSwap); }

long long ProcFs::pagingRate(bool in, bool& firstCall) {
    // The first call has no earlier reading to compare with; each direction has its own flag, so
    // asking for one does not use up the other's first call.
    if (firstCall) {
        firstCall = false;
        return 0;
    }
    const MemSnapshot& c = current();
    const MemSnapshot& p = previous();
    if (c.validity == -1 || p.validity == -1) return 0;
    int s = c.sec - p.sec;
    if (in) dprintfx(D_FULLDEBUG, "%s: seconds_incr=%d\n", "long long calc_pages_paged_in()", s);
    if (s < 0) return -1;
    unsigned d = in ? udiffx((unsigned)c.swapIns, (unsigned)p.swapIns)
                    : udiffx((unsigned)c.swapOuts, (unsigned)p.swapOuts);
    unsigned rate;
    // From 1000 seconds on, the microseconds are dropped and the division is in whole numbers.
    // Below that they count: 30 pages between 10.25 s and 11.75 s are 30 / 1.5 = 20 per second.
    if (s >= 1000) {
        rate = d / (unsigned)s;
    } else {
        double elapsed = (double)s * 1000000.0 + (double)(c.usec - p.usec);
        // Catches two stamps that are equal or out of order within a second, before the division.
        if (elapsed < 1e-06) return -1;
        rate = (unsigned)((double)d * 1000000.0 / elapsed);
    }
    dprintfx(D_FULLDEBUG,
             in ? "virt_mem: Pages paged in from paging space per second = %u\n"
            : "virt_mem: Pages paged out to paging space per second = %u\n",
             rate);
    return rate;
}

long long ProcFs::calc_pages_paged_in() { return pagingRate(true, firstIn_); }
long long ProcFs::calc_pages_paged_out() { return pagingRate(false, firstOut_); }

double get_linux_load_avg() {
    std::string path = kernelPath("/proc/loadavg");
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1.0;
    float a = 0, b = 0, c = 0;
    int n = std::fscanf(f, "%f %f %f", &a, &b, &c);
    std::fclose(f);
    return n == 3 ? (double)a : -1.0;
}

int ttyIdleTime(const std::string& tty, long now) {
    std::string path = kernelPath("/dev/" + tty);
    struct stat st;
    // Stays 0 when stat fails, so a missing device looks idle since the epoch and cannot lower the
    // minimum that utmpIdleTime takes over real terminals.
    long atime = 0;
    if (::stat(path.c_str(), &st) != 0) {
        dprintfx(D_FULLDEBUG, "Error on stat(%s,0x%x), errno = %d\n", path.c_str(),
                 (unsigned)(uintptr_t)&st, errno);
    } else {
        atime = (long)st.st_atime;
    }
    long idle = now - atime;
    if (idle < 0) idle = 0;
    return idle > INT_MAX ? INT_MAX : (int)idle;
}

int utmpIdleTime(long now, bool& ok) {
    std::string path = kernelPath("/var/run/utmp");
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        ok = false;
        return INT_MAX;
    }
    ok = true;
    // Remains the answer, with ok true, when no user is logged in.
    int m = INT_MAX;
    struct utmp rec;
    // The file is read as raw fixed-size records, so a different structure size would shift every
    // record after the first.
    static_assert(sizeof(struct utmp) == 384, "utmp record size");
    while (std::fread(&rec, sizeof rec, 1, f) == 1) {
        if (rec.ut_type != USER_PROCESS) continue;
        // ut_line need not end in a null byte when the name fills the field, hence the extra byte.
        char line[sizeof rec.ut_line + 1];
        std::memcpy(line, rec.ut_line, sizeof rec.ut_line);
        line[sizeof rec.ut_line] = '\0';
        // A terminal name never leaves /dev.
        if (line[0] == '\0' || std::strstr(line, "..")) continue;
        int t = ttyIdleTime(line, now);
        if (t < m) m = t;
    }
    std::fclose(f);
    return m;
}

}  // namespace startd
