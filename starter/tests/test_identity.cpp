// The starter's identity changes are checked: when one fails (a system call filter makes it
// fail, as nothing else can for root), the program that needed it is not started and the
// failure is logged and reported, never run with the identity it had.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "StarterHarness.h"
#include "model/Job.h"
#include "tests/support/Skip.h"
#include "tests/support/SyscallRefusal.h"

using namespace starter_test;

TEST(StarterIdentity, AFailedIdentityChangeStartsNothingAndSaysWhy) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!testUser("bvstarter_t3", uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
    struct Case {
        const char* what;
        brevtest::SyscallRefusal::Rule rule;
        const char* logged;
    } cases[] = {
        // Back to root before a fork: the start is not made.
        {"root before the fork", {"setreuid", 0, 0}, "Cannot set the real and effective user ids to 0 to start the"},
        // The owner's ids, first taken by the privilege check's child.
        {"the owner's ids", {"setresuid", (long long)uid, (long long)uid}, "Cannot set user credentials."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        brevtest::SyscallRefusal refusal({c.rule});
        ASSERT_TRUE(refusal.ready());
        StarterRun run;
        run.owner = "bvstarter_t3";
        std::string iwd = run.dir + "/iwd";
        std::filesystem::create_directory(iwd);
        ASSERT_EQ(::chown(iwd.c_str(), uid, gid), 0);
        run.executable = "#!/bin/sh\nid -u > " + iwd + "/ran\n";
        run.jobFactory = [&] { return run.makeJob(iwd, "prog", ""); };
        run.refusal = &refusal;
        run.prepare();
        run.launch(run.stepArgs());
        ASSERT_NE(run.wait(), -1) << run.logText();
        EXPECT_FALSE(std::filesystem::exists(iwd + "/ran")) << StarterRun::readFile(iwd + "/ran");
        std::string said = run.logText();
        for (const Report& r : run.reports())
            for (const std::string& m : r.messages) said += m;
        EXPECT_NE(said.find(c.logged), std::string::npos) << said;
        ASSERT_FALSE(run.reports().empty()) << run.logText();
        EXPECT_NE(run.reports().back().state, 11) << "the step must not complete";
    }
}
