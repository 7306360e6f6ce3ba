// Runs the real Brev_startd: its version line and usage, and a start-up on a fixture tree
// (configuration, execute directory, /proc) that ends with SIGTERM and exit status 0.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "startd/steps/ExecuteDir.h"
#include "tests/support/Munged.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {
// The path is complete, so execv and execl search no PATH; the tests pass the program's own name
// separately as argv[0].
const std::string kProgram = std::string(BREV_BIN_DIR) + "/Brev_startd";

// The status is the raw word from waitpid: test it with WIFEXITED before taking WEXITSTATUS.
struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs the program to its end. The args begin with argv[0] and env entries have the form
// NAME=value. Output goes to temporary files rather than pipes, so a child that writes a lot
// cannot block on a full pipe while the parent sits in waitpid.
ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    char outName[] = "/tmp/startd-out-XXXXXX", errName[] = "/tmp/startd-err-XXXXXX";
    int ofd = mkstemp(outName), efd = mkstemp(errName);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ofd, 1);
        dup2(efd, 2);
        // putenv keeps the pointer and copies nothing; the strings in env stay alive until execv
        // replaces the process.
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kProgram.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and 127 matches neither status the tests expect.
        _exit(127);
    }
    ProgramRun r;
    // The files are read only after the child has ended, so their content is complete.
    waitpid(pid, &r.status, 0);
    auto slurp = [](const char* n) {
        std::ifstream f(n);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    r.out = slurp(outName);
    r.err = slurp(errName);
    close(ofd);
    close(efd);
    unlink(outName);
    unlink(errName);
    return r;
}
}  // namespace

TEST(StartdProgram, VersionLineAndUsage) {
    ProgramRun v = run({"Brev_startd", "-v", "-x"});
    ASSERT_TRUE(WIFEXITED(v.status));
    EXPECT_EQ(WEXITSTATUS(v.status), 0);
    EXPECT_EQ(v.out, "Brev_startd      4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n");

    // The first option decides, so -x before -v gives the usage text, and -fd is not taken as -f
    // plus -d.
    for (auto args : {std::vector<std::string>{"Brev_startd", "-x", "-v"},
                      std::vector<std::string>{"Brev_startd", "-fd"}}) {
        ProgramRun u = run(args);
        ASSERT_TRUE(WIFEXITED(u.status));
        EXPECT_EQ(WEXITSTATUS(u.status), 1);
        EXPECT_NE(u.err.find("Usage: Brev_startd [-f] [-v] [-d] [-c <directory>]"), std::string::npos);
    }
}

TEST(StartdProgram, StartsOnFixtureTreeAndStopsOnSigterm) {
    brevtest::TempDir tmp("startd-run");
    std::string dir = tmp.path();
    // mkdir makes one level at a time, so a parent must stand before its children in this list.
    for (const char* d : {"/exec", "/comm", "/log", "/root", "/root/proc", "/root/var", "/root/var/run"})
        mkdir((dir + d).c_str(), 0755);
    std::ofstream(dir + "/root/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n"
                                                 "SwapTotal: 0 kB\nSwapFree: 0 kB\n";
    std::ofstream(dir + "/root/proc/stat") << "swap 0 0\n";
    std::ofstream(dir + "/root/proc/loadavg") << "0.10 0.20 0.30 1/1 1\n";
    std::ofstream(dir + "/root/var/run/utmp");
    std::ofstream(dir + "/exec/leftover") << "x";
    std::ofstream(dir + "/Brev.cfg") << "BrevConfig = " << dir << "/brev.conf\n";
    std::ofstream(dir + "/brev.conf") << "RELEASEDIR = " << dir << "\n"
                                      << "EXECUTE = " << dir << "/exec\n"
                                      << "COMM = " << dir << "/comm\n"
                                      << "STARTER = /bin/true\n"
                                      << "POLLING_FREQUENCY = 1\n"
                                      << "MUNGE_SOCKET = " << brevtest::testMungeSocket() << "\n";
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the test process keeps its own environment for later tests.
        setenv("BREV_CFG", (dir + "/Brev.cfg").c_str(), 1);
        setenv("BREV_ROOT_PREFIX", (dir + "/root").c_str(), 1);
        int fd = open((dir + "/log/startd.out").c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(fd, 2);
        execl(kProgram.c_str(), "Brev_startd", "-f", "-c", (dir + "/comm").c_str(), (char*)nullptr);
        _exit(127);
    }
    // Wait until the start-up has cleaned the execute directory (the terminated directory
    // exists and the leftover is gone), then stop it.
    struct stat st;
    // Both conditions are needed: the terminated directory alone could be seen while the leftover
    // is still there.
    bool up = brevtest::waitUntil([&] {
        return stat((dir + "/exec/terminated").c_str(), &st) == 0 && stat((dir + "/exec/leftover").c_str(), &st) != 0;
    });
    // Sent even when the wait timed out, and the child is reaped before anything is checked, so a
    // failed start leaves no daemon behind.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(up);
    // A daemon killed by the signal's default action would fail here: a normal exit shows that it
    // handled SIGTERM.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
