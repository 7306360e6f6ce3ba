#pragma once
// The fields of a process's /proc/<pid>/stat that the programs look at to find processes of
// their own (a group's members, a parent's children). The command name stands in parentheses
// and may hold blanks and parentheses itself: the fields are read after the last ')'.
#include <sys/types.h>

#include <string>

namespace brev {

struct ProcStat {
    char state = 0;  // 'R', 'S', ..., 'Z' for a process that has ended and is not yet reaped
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

// Reads `statPath` (a /proc/<pid>/stat file); false when it cannot be read or parsed.
bool readProcStat(const std::string& statPath, ProcStat& out);

}  // namespace brev
