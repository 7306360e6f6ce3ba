#include "startd/ProcessTable.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "startd/KernelPaths.h"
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

void ProcessTable::refresh() {
    std::vector<ProcEntry> fresh;
    std::string dir = kernelPath("/proc");
    DIR* d = opendir(dir.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            if (!std::isdigit((unsigned char)e->d_name[0])) continue;
            ProcEntry pe;
            if (readEntry(std::atoi(e->d_name), pe)) fresh.push_back(pe);
        }
        closedir(d);
    }
    procs_.swap(fresh);
}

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
        if (!readEntry(p.pid, now) || now.startTime != p.startTime) continue;
        dprintfx(D_JOB, "Sending SIGKILL to %d\n", p.pid);
        if (kill(p.pid, SIGKILL) == 0) ++n;
    }
    return n;
}

}  // namespace startd
