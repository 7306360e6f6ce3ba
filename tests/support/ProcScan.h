// What a test reads of the processes it started, from /proc: their children, command lines
// and threads.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace brevtest {

// The living (not zombie) children of `parent`: pid -> program name as /proc/<pid>/stat gives it.
std::map<pid_t, std::string> childrenOf(pid_t parent);

// The command line of `pid` with blanks between its arguments ("" when it is gone or has
// not yet exec'd its program).
std::string commandLine(pid_t pid);

// The threads of `pid` (0 when it is gone).
int threadsOf(pid_t pid);

// True when `pid` is gone or ended and not yet reaped (a zombie).
bool processEnded(pid_t pid);

}  // namespace brevtest
