// The owner's identity as the starter's children take it for good: never root's, whatever the
// step's earlier checks let through; any other known user's in full.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/Job.h"
#include "starter/StepAccess.h"
#include "tests/support/Skip.h"

namespace {

// setOwnerIdentity for a job of `owner` in a child: 0 when it refused, 1 when the child then
// ran as `uid`, 2 when it ran as anyone else.
int identityIn(const char* owner, int uid) {
    pid_t pid = fork();
    if (pid == 0) {
        Job* job = Job::createNew();
        job->owner = owner;
        job->uid = uid;
        if (stepaccess::setOwnerIdentity(job) != 0) _exit(0);
        _exit((int)getuid() == uid && (int)geteuid() == uid ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(StepAccess, TheOwnersIdentityIsNeverRoots) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root");
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* owner;
        int uid;
        int expected;
    } cases[] = {
        {"root", 0, 0},
        {"nobody", (int)nobody->pw_uid, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(identityIn(c.owner, c.uid), c.expected) << c.owner;
}
