#pragma once
// Runs a command program of the build with a test configuration and collects what it
// prints, and captures what the in-process display routines print.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace querytest {

struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs <BREV_BIN_DIR>/program with the arguments and the extra environment (TZ=UTC added).
Run runCommand(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);

// Sends the commands' output sinks to memory while it lives; text() gives what was written.
class Capture {
public:
    Capture();
    ~Capture();
    std::string out();
    std::string err();

private:
    char* outBuf_ = nullptr;
    char* errBuf_ = nullptr;
    size_t outLen_ = 0, errLen_ = 0;
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
};

}  // namespace querytest
