#pragma once
// A snapshot of the machine's processes from /proc (through the kernel root prefix): process
// id, parent, start time.  Used to find what a finished starter left behind.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "model/DispatchUsage.h"

namespace startd {

struct ProcEntry {
    int pid;
    int ppid;
    unsigned long long startTime;  // clock ticks since boot (field 22 of the stat file)
    // CPU time in clock ticks: its own user and system time, and that of the children it
    // has waited for (fields 14 to 17).
    unsigned long long utime = 0, stime = 0, cutime = 0, cstime = 0;
};

class ProcessTable {
public:
    // Walks /proc again: 1, or 0 when /proc could not be read (the walk is then empty).
    int walk_tree();
    // The descendants of pid at the last walk (children, their children, ...), at most max;
    // an overflowing request answers none.
    std::vector<ProcEntry> get_child_pids(int pid, size_t max) const;
    // Sends SIGKILL to each entry that is still the same process (same start time now as at
    // the walk); answers how many were signalled.  A reused process id is left alone.
    static int killIfSame(const std::vector<ProcEntry>& procs);
    // Reads one process's entry; false when it is gone.
    static bool readEntry(int pid, ProcEntry& out);

    // The usage of a starter's processes at the last walk: the starter's own time into
    // `starter`; what it has waited for and every live process below it, with what each of
    // them has waited for, into `job`. A starter missing from the walk still has its
    // processes counted.
    void collect_job_usage(int starterPid, rusage64& starter, rusage64& job) const;

    // The processes of the last walk.
    const std::vector<ProcEntry>& entries() const { return procs_; }

    std::mutex lock;  // "process table"

private:
    std::vector<ProcEntry> procs_;
    // The walk by process id and by parent (indexes into procs_).
    std::unordered_map<int, size_t> byPid_;
    std::unordered_map<int, std::vector<size_t>> children_;
};

}  // namespace startd
