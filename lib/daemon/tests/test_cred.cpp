// Identities from the password database, switches that fail closed, and programs started
// through bvsetpenv with a test user's ids, groups and login environment.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"

namespace {
const char* kUser = "brevtest_f4c";
const char* kGroup = "brevtest_f4c_g2";

// Creates the test user (with one extra group) when running as root; false otherwise.
bool ensureTestUser() {
    return geteuid() == 0 && brevtest::ensureUser(kUser, "/tmp", "/bin/sh", {kGroup});
}

// Runs fn in a child with its standard output on a pipe; returns the output and the status.
template <class F>
std::string inChild(F fn, int& status) {
    int p[2];
    if (pipe(p) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        fn();
        _exit(99);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(pid, &status, 0);
    return out;
}
}  // namespace

TEST(Cred, FromThePasswordDatabase) {
    Credential* root = Credential::fromName("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid(), 0);
    EXPECT_EQ(root->isPrivileged(), 1);
    EXPECT_EQ(root->verifyUid(), 0);
    EXPECT_EQ(root->verifyGid(), 0);
    EXPECT_EQ(root->homeDir(), "/root");
    root->get_ref("test");
    EXPECT_EQ(root->rel_ref("test"), 0);  // deleted

    // The small buffer the daemons pass is replaced when the entry needs more.
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(4));
    ASSERT_EQ(getpwuid_bv(0, &pw, &buf, 4), 0);
    EXPECT_STREQ(pw.pw_name, "root");
    EXPECT_EQ(getpwnam_bv("root", &pw, &buf, 4), 0);
    EXPECT_NE(getpwnam_bv("no_such_user_f4c", &pw, &buf, 4), 0);
    free(buf);

    EXPECT_EQ(Credential::fromName("no_such_user_f4c"), nullptr);
    EXPECT_EQ(Credential::fromName(""), nullptr);
    Credential unknown{string("no_such_user_f4c")};
    EXPECT_FALSE(unknown.known());
    EXPECT_EQ(unknown.verifyUid(), Credential::CRED_NO_USER);
    EXPECT_NE(unknown.setProcessCredentials(0), 0);
    string msg;
    Credential::errorMsg(Credential::CRED_NO_USER, "prog", msg);
    EXPECT_NE(msg.str().find("prog: the user is not in the password database"), std::string::npos);
}

TEST(Cred, BvsetpenvRunsTheProgramAsTheUser) {
    if (!ensureTestUser()) BREV_SKIP_UNLESS_CI("needs root to create the test user");
    struct passwd* pw = getpwnam(kUser);
    struct group* g2 = getgrnam(kGroup);
    ASSERT_TRUE(pw && g2);
    int status = 0;
    std::string out = inChild(
        [] {
            char* env[] = {const_cast<char*>("HOME=/wrong"), const_cast<char*>("JOBVAR=7"), nullptr};
            char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                            const_cast<char*>("echo $(id -u) $(id -g) $(id -G) $HOME $USER $LOGNAME $JOBVAR"),
                            nullptr};
            bvsetpenv(kUser, 0, env, argv);
            _exit(42);
        },
        status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " out " << out;
    std::string expect = std::to_string(pw->pw_uid) + " " + std::to_string(pw->pw_gid) + " ";
    EXPECT_EQ(out.compare(0, expect.size(), expect), 0) << out;
    EXPECT_NE(out.find(" " + std::to_string(g2->gr_gid) + " "), std::string::npos) << "extra group missing: " << out;
    EXPECT_NE(out.find(std::string("/tmp ") + kUser + " " + kUser + " 7"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 0 "), std::string::npos) << "root's group kept: " << out;

    // An unknown user runs nothing.
    out = inChild(
        [] {
            char* argv[] = {const_cast<char*>("/bin/echo"), const_cast<char*>("ran"), nullptr};
            bvsetpenv("no_such_user_f4c", 0, nullptr, argv);
            _exit(42);
        },
        status);
    EXPECT_EQ(out, "");
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(Cred, SwitchesFailClosed) {
    if (!ensureTestUser()) BREV_SKIP_UNLESS_CI("needs root to create the test user");
    int status = 0;
    std::string out = inChild(
        [] {
            Credential user{string(kUser)};
            if (user.setProcessCredentials(Credential::LOGIN_ENVIRONMENT) != 0) _exit(1);
            if (getenv("USER") == nullptr || std::string(getenv("USER")) != kUser) _exit(2);
            // Once switched, the way back to root is closed.
            Credential root{string("root")};
            int rc = root.setProcessCredentials(0);
            _exit(rc != 0 && getuid() != 0 && geteuid() != 0 ? 0 : 3);
        },
        status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Cred, ArrivingJobsAreValidated) {
    string err;
    BvCluster* strict = FileConfigReader::readText("ALLOW_ROOT_JOBS = false\n", "strict", err);
    ASSERT_TRUE(strict) << err.c_str();
    BvConfig::install(strict);
    struct Case {
        const char* owner;
        int result;
    } cases[] = {{"no_such_user_f4c", -1}, {"", -1}, {"root", -1}, {"nobody", 0}};
    for (const Case& c : cases) {
        Job* job = Job::createNew();
        job->number = 3;
        job->submitHost = "node1";
        job->owner = c.owner;
        job->uid = 4242;  // the submitting machine's idea; this machine's ids win
        EXPECT_EQ(deCryption(job), c.result) << c.owner;
        if (c.result == 0) {
            struct passwd* pw = getpwnam(c.owner);
            ASSERT_TRUE(pw);
            EXPECT_EQ(job->uid, static_cast<int>(pw->pw_uid));
            EXPECT_EQ(job->gid, static_cast<int>(pw->pw_gid));
            ASSERT_TRUE(job->credential());
            EXPECT_EQ(job->credential()->userName(), c.owner);
        }
        delete job;
    }
    BvCluster* lenient = FileConfigReader::readText("ALLOW_ROOT_JOBS = true\n", "lenient", err);
    ASSERT_TRUE(lenient) << err.c_str();
    BvConfig::install(lenient);
    Job* job = Job::createNew();
    job->owner = "root";
    EXPECT_EQ(deCryption(job), 0);
    delete job;
}
