#pragma once
// Runs a program with an argument vector (never through a shell) and waits for its end.
#include <map>
#include <string>
#include <vector>

namespace brevtest {

// argv[0] is the program's path. Its standard output and error go to `output` (a file,
// truncated) when given, else to /dev/null; `env` is added to its environment, and it runs as
// `user` when one is named. The wait status, or -1 when it could not start (or there is no
// such user).
int runProgram(const std::vector<std::string>& argv, const std::string& output = "",
               const std::map<std::string, std::string>& env = {}, const std::string& user = "");
// True when runProgram's status is an exit with code 0.
bool ranOk(int status);

}  // namespace brevtest
