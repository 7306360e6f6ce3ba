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
    long ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    // After the name: the state (one letter), the parent, the process group, the session.
    if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return false;
    out.state = state;
    out.ppid = static_cast<pid_t>(ppid);
    out.pgrp = static_cast<pid_t>(pgrp);
    out.session = static_cast<pid_t>(session);
    return true;
}

}  // namespace brev
