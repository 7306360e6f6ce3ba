#pragma once
// Helper-process roles: a test program run again as a helper (a test server, a fake starter)
// runs one role instead of its tests. The shared test main picks the role from the argument
// --brev-role=NAME or, for a program that a daemon starts with arguments of its own, from the
// environment variable BREV_TEST_ROLE; a role's return value is the process's exit code.
//
//     BREV_TEST_ROLE_MAIN(server) { return runServer(); }
//
// RoleProcess starts this program in a role and kills it when the object goes.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace brevtest {

using RoleMain = int (*)(int argc, char** argv);

struct RoleRegistration {
    RoleRegistration(const char* name, RoleMain fn);
};

// Runs the role this process was started in, if any: does not return then. Called by the
// shared main before the test framework starts.
void runRoleIfAsked(int argc, char** argv);

// The path of this program.
std::string selfExe();

class RoleProcess {
public:
    // Starts this program in `role` with `env` ("NAME=value") added to the environment (where
    // BREV_HELPER_* values of the test's own environment are not passed on), its output
    // appended to `logFile`. The helper dies with the test process.
    RoleProcess(const std::string& role, const std::string& logFile, const std::vector<std::string>& env = {});
    ~RoleProcess();
    RoleProcess(const RoleProcess&) = delete;
    RoleProcess& operator=(const RoleProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the exit; the wait status, or -1 when it did not end in time.
    int waitExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    bool alive();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace brevtest

#define BREV_TEST_ROLE_MAIN(name)                                                            \
    static int brevRoleMain_##name(int argc, char** argv);                                   \
    static const ::brevtest::RoleRegistration brevRoleRegistration_##name(#name, brevRoleMain_##name); \
    static int brevRoleMain_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
