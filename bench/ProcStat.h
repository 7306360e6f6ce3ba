#pragma once
// One process's line of /proc/<pid>/stat, as the benchmarks read it: its parent, its name and
// the CPU it has used (user and system, and those of the children it has reaped), in seconds.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

struct ProcStat {
    pid_t ppid = 0;
    std::string name;
    double cpu = 0;          // user + system
    double childrenCpu = 0;  // the same of the reaped children
};

inline bool readProcStat(const std::string& pid, ProcStat& out) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');  // the command name may hold spaces and parentheses
    size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) return false;
    std::istringstream f(line.substr(close + 2));
    std::string state;
    long long ppid, x, ut, st, cut, cst;
    f >> state >> ppid;
    for (int i = 0; i < 9; ++i) f >> x;  // pgrp .. cmajflt
    if (!(f >> ut >> st >> cut >> cst)) return false;
    double tick = (double)sysconf(_SC_CLK_TCK);
    out.ppid = (pid_t)ppid;
    out.name = line.substr(open + 1, close - open - 1);
    out.cpu = (ut + st) / tick;
    out.childrenCpu = (cut + cst) / tick;
    return true;
}
