#pragma once
// Runs a program with an argument vector (never through a shell) and waits for its end.
#include <string>
#include <vector>

namespace brevtest {

// argv[0] is the program's path. Its standard output and error go to `output` (a file,
// truncated) when given, else to /dev/null. The wait status, or -1 when it could not start.
int runProgram(const std::vector<std::string>& argv, const std::string& output = "");
// True when runProgram's status is an exit with code 0.
bool ranOk(int status);

}  // namespace brevtest
