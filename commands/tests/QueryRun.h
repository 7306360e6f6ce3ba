#pragma once
// Runs a command program of the build with a test configuration and collects what it
// prints, and captures what the in-process display routines print.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/FakePeer.h"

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

// A configuration naming the resource manager (on loopback, at rmPort()) and two further
// machines, against which one command of the build is run.
class CommandTest : public ::testing::Test {
protected:
    CommandTest(const char* program, const char* machine1, const char* machine2)
        : program_(program), machine1_(machine1), machine2_(machine2) {}
    void SetUp() override {
        cluster.set("RESOURCE_MGR_LIST", "rm");
        cluster.machine("rm", "127.0.0.1", {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(rmPort())});
        cluster.machine(machine1_, "127.0.0.2");
        cluster.machine(machine2_, "127.0.0.3");
        cluster.write();
    }
    virtual int rmPort() { return brevtest::freePort(); }
    querytest::Run run(const std::vector<std::string>& args) { return runCommand(program_, args, cluster.env("rm")); }
    brevtest::TestCluster cluster;

private:
    std::string program_, machine1_, machine2_;
};

}  // namespace querytest

namespace querytest {

// One command line and everything the program answers to it.
struct Line {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
};

// A text as a C++ string literal (what a failing line prints, ready to be pasted).
std::string literal(const std::string& text);

// Runs the program once per line and expects its exit code and both outputs to the byte.
void expectLines(const std::string& program, const std::map<std::string, std::string>& env,
                 const std::vector<Line>& lines);

}  // namespace querytest
