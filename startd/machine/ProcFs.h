#pragma once
// Memory, paging, load and idle-time readings of this machine from /proc, utmp and /dev,
// all through the kernel root prefix.
#include <cstdint>
#include <string>
#include <sys/time.h>

namespace startd {

struct MemSnapshot {
    long long totalReal = 0;  // kilobytes
    long long freeReal = 0;
    long long totalSwap = 0;
    long long freeSwap = 0;
    int swapIns = 0;  // pages, cumulative
    int swapOuts = 0;
    int sec = 0;
    int usec = 0;
    int validity = 0;  // -1 while reading or after a failed reading
};

// The two snapshots (current and previous) and the paging-rate first-call flags.  One object per
// daemon; the caller holds the machine lock around every call.
class ProcFs {
public:
    int read_proc_fs();  // 0 when fresh or read, -1 on failure
    // The one-minute load average of /proc/loadavg (-1 when unreadable), read again only
    // once the last reading is older than the freshness window.
    double load_avg();
    // How long a reading serves: half a second unless the daemon sets it from its polling
    // interval (never less than half a second), so that the machine reports of one interval
    // share one reading however many steps start and end in it.
    void setFreshness(long long usec) { freshUsec_ = usec < 500000 ? 500000 : usec; }
    long long freshness() const { return freshUsec_; }
    // For another reading of the same interval (the processor topology of /sys): true when the
    // reading stamped (sec, usec) no longer serves, and the stamp becomes now for the reading
    // the caller makes; false while it still serves.
    bool renew(int& sec, int& usec) const;
    long long calc_total_regular_real_mem() const;
    long long calc_total_config_real_mem() const;  // megabytes, rounded
    long long calc_total_nonpinned_real_mem() const { return calc_total_regular_real_mem(); }
    long long calc_free_real_mem() const;
    long long calc_total_virt_mem() const;
    long long calc_free_virt_mem() const;
    long long calc_pages_paged_in();
    long long calc_pages_paged_out();

    const MemSnapshot& current() const { return snap_[cur_]; }
    const MemSnapshot& previous() const { return snap_[1 - cur_]; }
    // Test hook: install a reading time for the next snapshot instead of the clock.
    void setClockForTest(int sec, int usec) { fakeSec_ = sec; fakeUsec_ = usec; fake_ = true; }

private:
    long long pagingRate(bool in, bool& firstCall);
    void clock(int& sec, int& usec) const;
    // Whether a reading taken at (sec, usec) still serves at (nowSec, nowUsec).
    bool fresh(int sec, int usec, int nowSec, int nowUsec) const;
    MemSnapshot snap_[2];
    int cur_ = 0;
    bool firstIn_ = true;
    bool firstOut_ = true;
    bool fake_ = false;
    int fakeSec_ = 0, fakeUsec_ = 0;
    long long freshUsec_ = 500000;
    double load_ = -1.0;
    int loadSec_ = 0, loadUsec_ = 0;
};

unsigned udiffx(unsigned a, unsigned b);
double get_linux_load_avg();
inline double calc_load_avg() { return get_linux_load_avg(); }
long long kbToMbRounded(long long kb);  // remainder of 512 or more rounds up; 0 when kb <= 0

// Seconds since the terminal's last access; 0 when negative, and the whole age since the epoch
// when the device is missing.
int ttyIdleTime(const std::string& tty, long now);
// The smallest terminal idle time of the users logged in (utmp), 2147483647 when utmp cannot be
// read (ok set to false then).
int utmpIdleTime(long now, bool& ok);

}  // namespace startd
