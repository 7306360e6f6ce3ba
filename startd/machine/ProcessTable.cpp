/*
 * Takes a snapshot of all processes and answers questions about the tree below one of them: its
 * CPU usage, its descendants, and killing those that are left. walk_tree fills the snapshot, and
 * the queries work on that state without looking at /proc again. Only killIfSame reads a process
 * afresh, because process ids may have been reused since the walk.
 */
#include "startd/machine/ProcessTable.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "startd/machine/KernelPaths.h"
#include "startd/StartdLog.h"

namespace startd {

bool ProcessTable::readEntry(int pid, ProcEntry& out) {
    std::string path = kernelPath("/proc/" + std::to_string(pid) + "/stat");
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[2048];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name is in parentheses and may hold blanks: parse after the last ')'.
    char* rp = std::strrchr(buf, ')');
    if (!rp) return false;
    char state;
    int ppid;
    unsigned long long start = 0;
    // Fields after the name: state(3) ppid(4) ... starttime(22).
    char* p = rp + 1;
    if (std::sscanf(p, " %c %d", &state, &ppid) != 2) return false;
    int field = 3;
    char* tok = p;
    unsigned long long times[4] = {0, 0, 0, 0};
    // Each round steps over one field, starting at field 3, and stores fields 14 to 17 in times[0]
    // to times[3]. The loop stops in front of field 22, the start time; a line that ends early
    // leaves the start time 0.
    while (*tok && field < 22) {
        while (*tok == ' ') ++tok;
        if (field >= 14 && field <= 17) times[field - 14] = std::strtoull(tok, nullptr, 10);
        while (*tok && *tok != ' ') ++tok;
        ++field;
    }
    while (*tok == ' ') ++tok;
    start = std::strtoull(tok, nullptr, 10);
    out = {pid, ppid, start};
    out.utime = times[0];
    out.stime = times[1];
    out.cutime = times[2];
    out.cstime = times[3];
    return true;
}

int ProcessTable::walk_tree() {
    std::vector<ProcEntry> fresh;
    std::string dir = kernelPath("/proc");
    DIR* d = opendir(dir.c_str());
    if (!d) {
        procs_.clear();
        return 0;
    }
    while (struct dirent* e = readdir(d)) {
        if (!std::isdigit((unsigned char)e->d_name[0])) continue;
        ProcEntry pe;
        // A process may end between the directory listing and this read; it is then left out.
        if (readEntry(std::atoi(e->d_name), pe)) fresh.push_back(pe);
    }
    closedir(d);
    procs_.swap(fresh);
    // Both maps hold positions in procs_, so they are rebuilt once the new list is in place.
    byPid_.clear();
    children_.clear();
    for (size_t i = 0; i < procs_.size(); ++i) {
        byPid_[procs_[i].pid] = i;
        children_[procs_[i].ppid].push_back(i);
    }
    return 1;
}

namespace {

long long ticksToMicro(unsigned long long ticks) {
    // Looked up once; 100 ticks per second serve if the system gives no value. At that rate 250
    // ticks are 2500000 microseconds, which setTime splits into 2 s and 500000.
    static const long tick = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    return (long long)(ticks * 1000000ULL / (unsigned long long)tick);
}

void setTime(long long& sec, long long& usec, long long micro) {
    sec = micro / 1000000;
    usec = micro % 1000000;
}

}  // namespace

void ProcessTable::collect_job_usage(int starterPid, rusage64& starter, rusage64& job) const {
    unsigned long long u = 0, s = 0, su = 0, ss = 0;
    auto self = byPid_.find(starterPid);
    if (self != byPid_.end()) {
        const ProcEntry& e = procs_[self->second];
        // The time of children the starter has waited for belongs to the job, its own time to the
        // starter. A live child is not yet in these sums, so adding it below counts nothing twice.
        u = e.cutime;
        s = e.cstime;
        su = e.utime;
        ss = e.stime;
    }
    std::vector<int> frontier{starterPid};
    size_t seen = 0;
    // The entries are read one after another, so parent links may not fit together; the count of
    // processes seen keeps a loop among them from running forever.
    while (!frontier.empty() && seen < procs_.size()) {
        int parent = frontier.back();
        frontier.pop_back();
        auto kids = children_.find(parent);
        if (kids == children_.end()) continue;
        for (size_t i : kids->second) {
            const ProcEntry& c = procs_[i];
            if (c.pid == starterPid) continue;
            ++seen;
            u += c.utime + c.cutime;
            s += c.stime + c.cstime;
            frontier.push_back(c.pid);
        }
    }
    setTime(job.ru_utime_sec, job.ru_utime_usec, ticksToMicro(u));
    setTime(job.ru_stime_sec, job.ru_stime_usec, ticksToMicro(s));
    setTime(starter.ru_utime_sec, starter.ru_utime_usec, ticksToMicro(su));
    setTime(starter.ru_stime_sec, starter.ru_stime_usec, ticksToMicro(ss));
}

// The starting process itself is left out. With max 2, two descendants are returned but a third
// empties the answer, so an empty list means either none or too many. The limit also ends the
// search if parent links form a loop.
std::vector<ProcEntry> ProcessTable::get_child_pids(int pid, size_t max) const {
    std::vector<ProcEntry> out;
    std::vector<int> frontier{pid};
    while (!frontier.empty()) {
        int parent = frontier.back();
        frontier.pop_back();
        for (const ProcEntry& p : procs_) {
            if (p.ppid != parent || p.pid == pid) continue;
            if (out.size() >= max) return {};
            out.push_back(p);
            frontier.push_back(p.pid);
        }
    }
    return out;
}

int ProcessTable::killIfSame(const std::vector<ProcEntry>& procs) {
    int n = 0;
    for (const ProcEntry& p : procs) {
        ProcEntry now;
        // The id alone does not identify a process; a different start time means it now belongs to
        // another one.
        if (!readEntry(p.pid, now) || now.startTime != p.startTime) continue;
        dprintfx(D_JOB, "Sending SIGKILL to %d\n", p.pid);
        if (kill(p.pid, SIGKILL) == 0) ++n;
    }
    return n;
}

}  // namespace startd
