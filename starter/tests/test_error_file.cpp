// Whether another process has a step's empty error file open, as the starter asks before it
// removes the file at the step's end: the answer, and the asker's survival of other processes
// that open the file while it asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "starter/JobMgr.h"
#include "tests/support/TempDir.h"

namespace {

// A child that opens and closes `path` until it is killed.
pid_t startOpening(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd >= 0) close(fd);
        }
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 1) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(ErrorFile, TheAnswerAndTheAskersSurvivalOfOthersThatOpenTheFileMeanwhile) {
    brevtest::TempDir tmp{"errfile"};
    ASSERT_TRUE(tmp.made());
    const std::string path = tmp.path() + "/job.err";
    std::ofstream(path).close();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    EXPECT_FALSE(JobMgr::openElsewhere(path, st)) << "nobody else has it open";
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // The file stays open until the test kills this process. (A read of the pipe here could
        // take back the byte meant for the test, which would then wait for ever.)
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        (void)!write(held[1], fd >= 0 ? "x" : "-", 1);
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'x') << "the other process could not open the file";
    EXPECT_TRUE(JobMgr::openElsewhere(path, st)) << "another process writes it";
    stop(holder);
    close(held[0]);
    close(held[1]);

    // Each open by another process while the lease is held breaks it, and the kernel signals
    // the holder: asked many times while another process opens the file without pause, the
    // asker runs to its end.
    pid_t opener = startOpening(path);
    pid_t asker = fork();
    if (asker == 0) {
        for (int i = 0; i < 20000; ++i) JobMgr::openElsewhere(path, st);
        _exit(0);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(asker, &ws, 0), asker);
    stop(opener);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)
        << (WIFSIGNALED(ws) ? "ended by signal " + std::to_string(WTERMSIG(ws)) : "exit " + std::to_string(WEXITSTATUS(ws)));
    // The file is still there: asking removes nothing.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}
