// The road of one job on a one-machine cluster: submit, match, start, run, report, complete.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {
int spoolFiles(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("job", 0) == 0 && std::string(e->d_name).find('.') != std::string::npos &&
                                      std::string(e->d_name).find("job_queue") == std::string::npos;
    closedir(d);
    return n;
}
}  // namespace

TEST(Road, AJobRunsFromSubmissionToCompletion) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    std::string id = m.submit("echo \"hello from $(id -un) in $(pwd)\"\necho \"step $BREV_STEP_ID\"\n", out);
    ASSERT_FALSE(id.empty()) << out;
    EXPECT_EQ(id, "node1.1");
    std::string result = m.jobDir() + "/job1.out";
    ASSERT_TRUE(TestCluster::waitForText(result, "hello from brevjob", 60))
        << TestCluster::readFile(m.log("SchedLog")) << TestCluster::readFile(m.log("StartLog"));
    EXPECT_NE(TestCluster::readFile(result).find("step node1.1.0"), std::string::npos);
    // The step ends Completed, the central manager is told, and the job leaves the spool.
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60));
    EXPECT_TRUE(brevtest::waitUntil([&] { return spoolFiles(m.dir() + "/spool") == 0; }));
}

// Directory services give out user and group ids of 2^31 and above, negative as the ints they
// travel as: such a user's job runs as that user, with that group, and completes.
TEST(Road, AJobOfAUserWhoseIdsAreTwoToTheThirtyFirstOrAboveRunsAsThatUser) {
    if (!ensureUserWithId("brevwide", 3000000000UL)) BREV_SKIP_UNLESS_CI("needs root to create a user of id 3000000000");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    std::string id = m.submitAs("brevwide", "echo \"ids $(id -u) $(id -g)\"\n", out);
    ASSERT_FALSE(id.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(m.userJobDir("brevwide") + "/job1.out", "ids 3000000000 3000000000", 60))
        << m.command("bvrq", {"-l"}) << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60));
}

// A job command file's paths as users write them, relative to where bvsubmit runs: the
// executable is read from there, the initial directory is taken inside it, and the standard
// files inside the initial directory.
TEST(Road, RelativePathsOfAJobAreTakenFromWhereItIsSubmitted) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    struct passwd* pw = getpwnam(OneMachine::jobUser().c_str());
    ASSERT_TRUE(pw);
    const std::string sub = m.jobDir() + "/sub";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    ASSERT_EQ(0, chown(sub.c_str(), pw->pw_uid, pw->pw_gid));
    std::string base = OneMachine::writeJob(m.jobDir(), 1, "echo \"ran in $(pwd)\"\n");
    std::ofstream(base + ".cmd", std::ios::trunc) << "executable = job1.sh\noutput = job1.out\nerror = job1.err\n"
                                                  << "initialdir = sub\nnotification = never\n";
    pid_t p = m.startSubmit("job1.cmd", base + ".submit", m.jobDir());
    int st = 0;
    ASSERT_EQ(p, waitpid(p, &st, 0));
    std::string id = OneMachine::submitted(st, TestCluster::readFile(base + ".submit"));
    ASSERT_FALSE(id.empty()) << TestCluster::readFile(base + ".submit");
    EXPECT_TRUE(TestCluster::waitForText(sub + "/job1.out", "ran in " + sub + "\n", 60)) << m.command("bvrq", {"-l"});
}

// Each step of a job runs as its own: the start order carries the whole job, and the machine
// starts the step the order names, whether the steps before it have run or still wait.
TEST(Road, EveryStepOfAJobRunsWhatTheStepsBeforeItDo) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const std::string sched = m.log("SchedLog");
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> completes, waits;  // step suffixes
    };
    const Case cases[] = {
        {"both steps run", {"step second"}, {".0", ".1"}, {}},
        {"the first waits on hold", {"hold = user", "step second", "hold = no"}, {".1"}, {".0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        std::string id = m.submit("exit 0\n", out, c.extra);
        ASSERT_FALSE(id.empty()) << out;
        for (const std::string& s : c.completes)
            EXPECT_TRUE(TestCluster::waitForText(sched, "Step " + id + s + ": state change Starting(old)->Running(cur)->Completed(new)", 90))
                << TestCluster::readFile(sched) << TestCluster::readFile(m.log("StartLog"));
        for (const std::string& s : c.waits)
            EXPECT_EQ(TestCluster::countOf(sched, "Step " + id + s + ": state change"), 0) << TestCluster::readFile(sched);
        EXPECT_EQ(TestCluster::countOf(sched, "REJECT_STEP: Step " + id + "."), 0) << TestCluster::readFile(sched);
    }
}
