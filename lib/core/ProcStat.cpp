#include "core/ProcStat.h"

#include <cstdio>
#include <cstring>

namespace brev {

bool readProcStat(const std::string& statPath, ProcStat& out) {
    FILE* f = std::fopen(statPath.c_str(), "re");
    if (!f) return false;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close) return false;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return false;
    out.state = state;
    out.ppid = static_cast<pid_t>(ppid);
    out.pgrp = static_cast<pid_t>(pgrp);
    return true;
}

}  // namespace brev
