// The lock that keeps one daemon of a kind on a directory: taken when free, refused with the
// holder's process while another process holds it, free again once that process is gone, and
// never decided by something that someone else left under its name in the directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>

#include "daemon/InstanceLock.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"

using brev::InstanceLock;
using brevtest::TempDir;

namespace {

// A child that takes the lock and waits; the pipe says when it has it.
pid_t holdInChild(const std::string& path) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t c = fork();
    if (c == 0) {
        close(p[0]);
        int fd = -1;
        long holder = 0;
        std::string why;
        char r = InstanceLock::take(path, fd, holder, why) == InstanceLock::Taken ? 'y' : 'n';
        if (write(p[1], &r, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    close(p[1]);
    char r = 0;
    bool ok = read(p[0], &r, 1) == 1 && r == 'y';
    close(p[0]);
    if (!ok) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
        return -1;
    }
    return c;
}

}  // namespace

TEST(InstanceLock, HeldByAnotherProcessUntilItEnds) {
    TempDir d;
    const std::string path = d.file("daemon_lock");
    pid_t child = holdInChild(path);
    ASSERT_GT(child, 0);
    int fd = -1;
    long holder = 0;
    std::string why;
    EXPECT_EQ(InstanceLock::take(path, fd, holder, why), InstanceLock::Held);
    EXPECT_EQ(holder, (long)child);
    EXPECT_EQ(fd, -1);
    // Gone with the process, however it ends.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(InstanceLock::take(path, fd, holder, why), InstanceLock::Taken) << why;
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
}

TEST(InstanceLock, WhatOthersLeftUnderItsNameIsReplacedOrDecidesNothing) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to give a file to another user");
    struct Case {
        const char* name;
        int (*plant)(const std::string& path);
        InstanceLock::Result expected;
    };
    const Case cases[] = {
        {"another user's file",
         [](const std::string& p) {
             int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0666);
             if (fd < 0) return -1;
             int rc = fchown(fd, 65534, 65534);
             close(fd);
             return rc;
         },
         InstanceLock::Taken},
        {"a symbolic link", [](const std::string& p) { return symlink("/etc/passwd", p.c_str()); }, InstanceLock::Taken},
        {"a pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }, InstanceLock::Taken},
        {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); }, InstanceLock::Unknown},
    };
    struct stat passwd {};
    ASSERT_EQ(stat("/etc/passwd", &passwd), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // A directory that others may write, as an execute directory is.
        ASSERT_EQ(chmod(d.path().c_str(), 01777), 0);
        const std::string path = d.file("daemon_lock");
        ASSERT_EQ(c.plant(path), 0);
        int fd = -1;
        long holder = 0;
        std::string why;
        EXPECT_EQ(InstanceLock::take(path, fd, holder, why), c.expected) << why;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (c.expected == InstanceLock::Taken) {
            EXPECT_GE(fd, 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_NE(why.find(path), std::string::npos) << why;
        }
    }
    struct stat after {};
    ASSERT_EQ(stat("/etc/passwd", &after), 0);
    EXPECT_EQ(after.st_size, passwd.st_size);
    EXPECT_EQ(after.st_mtime, passwd.st_mtime);
}
