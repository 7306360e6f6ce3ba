// Test users made by test processes side by side: every process sees the one user, with one
// id, that stays.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"

using namespace brevtest;

TEST(TestUsers, ProcessesMakingOneUserAtOnceAllSeeTheSameId) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to make users");
    // The remainder has at most five digits, so the name stays within eleven characters: process
    // 1234567 gives "brevtu34567".
    const std::string name = "brevtu" + std::to_string(getpid() % 100000);
    // Removes the user also when an ASSERT returns early. The children leave through _exit, which
    // runs no destructors, so none of them deletes the user under the others.
    struct Gone {
        std::string n;
        ~Gone() { removeUser(n); }
    } gone{name};
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int kProcesses = 8;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcesses; i++) {
        pid_t p = fork();
        if (p == 0) {
            close(fds[0]);
            // A child that fails still sends this value, so it shows as a wrong id and not as a
            // missing record.
            uid_t uid = (uid_t)-1;
            if (ensureUser(name, "/nonexistent"))
                if (struct passwd* pw = getpwnam(name.c_str())) uid = pw->pw_uid;
            _exit(write(fds[1], &uid, sizeof uid) == (ssize_t)sizeof uid ? 0 : 1);
        }
        kids.push_back(p);
    }
    // The read loop ends only when every write end is closed, this one included.
    close(fds[1]);
    std::vector<uid_t> seen;
    uid_t u;
    while (read(fds[0], &u, sizeof u) == (ssize_t)sizeof u) seen.push_back(u);
    close(fds[0]);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    ASSERT_EQ(seen.size(), (size_t)kProcesses);
    struct passwd* pw = getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    for (uid_t s : seen) EXPECT_EQ(s, pw->pw_uid);
}
