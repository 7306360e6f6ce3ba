// Runs the real bvcheckpriv against small file trees in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestUsers.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;  // exit status, or -1 when not exited
    std::string out;
};

// Runs bvcheckpriv with the arguments, as `uid`/`gid` when given, and collects its output.
Result runCheckPriv(const std::vector<std::string>& args, uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1) {
    std::string prog = std::string(BREV_BIN_DIR) + "/bvcheckpriv";
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        if (gid != (gid_t)-1 && (setgroups(0, nullptr), setgid(gid)) != 0) _exit(120);
        if (uid != (uid_t)-1 && setuid(uid) != 0) _exit(121);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("bvcheckpriv"));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(122);
    }
    close(p[1]);
    Result r;
    char buf[512];
    // A program still running after 20 s is taken as hung: it is killed and its status is -1.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd pf{p[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) == 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, n);
    }
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    return r;
}

class CheckPrivTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.made());
        chmod(dir.c_str(), 0755);
        std::ofstream(dir + "/in") << "input\n";
    }
    brevtest::TempDir tmp{"bvcheckpriv"};
    std::string dir = tmp.path();
};

TEST_F(CheckPrivTest, ExitStatusNamesTheFirstFileThatFails) {
    struct Case {
        const char* what;
        std::string in, out, err;
        int status;
        std::string named;  // path quoted in the failure line
    };
    fs::create_directory(dir + "/adir");
    // Pipes with nobody at the other end: the input opens (nothing is read from it here), the
    // output is refused at once instead of waiting for a reader.
    ASSERT_EQ(mkfifo((dir + "/in.fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((dir + "/out.fifo").c_str(), 0666), 0);
    std::vector<Case> cases = {
        {"input a pipe without a writer", "in.fifo", "out3", "err3", 0, ""},
        {"output a pipe without a reader", "in", "out.fifo", "err", 254, dir + "/out.fifo"},
        {"all three open", "in", "out", "err", 0, ""},
        {"missing input", "nope", "out2", "err2", 255, dir + "/nope"},
        {"output in a missing directory", "in", "missing/out", "err", 254, dir + "/missing/out"},
        {"error file is a directory", "in", "out", "adir", 253, dir + "/adir"},
        {"absolute names ignore the directory", dir + "/in", dir + "/abs_out", dir + "/abs_err", 0, ""},
    };
    for (const auto& c : cases) {
        Result r = c.in[0] == '/' ? runCheckPriv({"/nonexistent-dir", c.in, c.out, c.err})
                                  : runCheckPriv({dir, c.in, c.out, c.err});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out;
        if (!c.named.empty())
            EXPECT_NE(r.out.find(c.named + ": "), std::string::npos) << c.what << ": " << r.out;
        else
            EXPECT_EQ(r.out, "") << c.what;
    }
    // A failed input leaves the output files uncreated.
    EXPECT_FALSE(fs::exists(dir + "/out2"));
    EXPECT_FALSE(fs::exists(dir + "/err2"));
    EXPECT_TRUE(fs::exists(dir + "/abs_out"));
}

TEST_F(CheckPrivTest, OutputFilesAreCreatedButNeverShortened) {
    std::ofstream(dir + "/out") << "keep me\n";
    Result r = runCheckPriv({dir, "in", "out", "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fs::file_size(dir + "/out"), 8u);
    Result r2 = runCheckPriv({dir, "in", "newout", "newerr"});
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(fs::file_size(dir + "/newout"), 0u);
    EXPECT_EQ(fs::file_size(dir + "/newerr"), 0u);
}

TEST_F(CheckPrivTest, FailureLineGivesPathErrorTextAndNumber) {
    Result r = runCheckPriv({dir, "nope", "out", "err"});
    EXPECT_EQ(r.out, dir + "/nope: No such file or directory (2)\n");
}

// A starter takes a lease on an error file for a moment, to learn whether another process has
// it open: an open that finds the lease is told to try again, and the file opens once the
// lease is given back.
TEST_F(CheckPrivTest, AFileUnderAMomentsLeaseOpensOnceTheLeaseIsGivenBack) {
    std::ofstream(dir + "/err").close();
    int fd = open((dir + "/err").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The open breaks the lease, which the kernel tells this process with SIGIO.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGIO, &ignore, &before), 0);
    ASSERT_EQ(fcntl(fd, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
    std::thread giveBack([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fcntl(fd, F_SETLEASE, F_UNLCK);
    });
    Result r = runCheckPriv({dir, "in", "out", "err"});
    giveBack.join();
    close(fd);
    sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

TEST_F(CheckPrivTest, VersionAnywhereWinsAndTouchesNothing) {
    Result r = runCheckPriv({dir, "nope", "vout", "verr", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("bvcheckpriv      4.1.0.7  ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  2010/07/31  RHEL  5.0  203\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir + "/vout"));
    // An argument that merely begins with -v counts too.
    EXPECT_EQ(runCheckPriv({"-vfile"}).status, 0);
}

TEST_F(CheckPrivTest, TooFewArgumentsFailWithoutTouchingFiles) {
    Result r = runCheckPriv({dir, "in", "few_out"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 254);
    EXPECT_FALSE(fs::exists(dir + "/few_out"));
}

// As the owner of a step: files the owner may not use fail with EACCES at the first attempt.
TEST_F(CheckPrivTest, OwnerWithoutRightsIsRefused) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to run as a test user");
    const char* user = "bvcpriv_t1";
    if (!brevtest::ensureUser(user, std::string("/home/") + user)) BREV_SKIP_UNLESS_CI("cannot create test user");
    struct passwd* pw = getpwnam(user);
    ASSERT_NE(pw, nullptr);
    chmod((dir + "/in").c_str(), 0600);  // root's, unreadable for the user
    Result r = runCheckPriv({dir, "in", "out", "err"}, pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("(13)"), std::string::npos) << r.out;

    chmod((dir + "/in").c_str(), 0644);
    r = runCheckPriv({dir, "in", "out", "err"}, pw->pw_uid, pw->pw_gid);  // dir is root's 0755
    EXPECT_EQ(r.status, 254) << r.out;
    EXPECT_NE(r.out.find(dir + "/out: Permission denied (13)"), std::string::npos) << r.out;

    std::string own = dir + "/own";
    fs::create_directory(own);
    chown(own.c_str(), pw->pw_uid, pw->pw_gid);
    std::ofstream(own + "/in") << "x";
    chown((own + "/in").c_str(), pw->pw_uid, pw->pw_gid);
    std::ofstream(own + "/err") << "";
    chmod((own + "/err").c_str(), 0444);
    r = runCheckPriv({own, "in", "out", "err"}, pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(r.status, 253) << r.out;
}

}  // namespace
