// A job's cluster files where the job runs in the cluster it was submitted to: a real
// one-machine cluster, bvsubmit as the job's owner and the real bvuserproxy. Input files whose
// two paths differ are copied as the owner before the job is accepted, output files back after
// it ended, and the copies go with the job's spool; a path equal to its own local path is the
// owner's file and stays, though each copy still starts its child (with two empty lists).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using brevtest::exists;
using brevtest::ownerOf;

struct LocalClusterFiles : ::testing::Test {
    std::unique_ptr<brevtest::OneMachine> m;
    std::string user;
    struct passwd pw {};

    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        user = brevtest::OneMachine::jobUser();
        if (user.empty()) BREV_SKIP_UNLESS_CI("no job user");
        pw = *getpwnam(user.c_str());
        m = std::make_unique<brevtest::OneMachine>();
        m->cluster().set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION D_MUSTER");
        ASSERT_TRUE(m->start());
    }
    // A file of the job's directory, written as the owner's.
    std::string ownersFile(const std::string& name, const std::string& text) {
        std::string p = m->jobDir() + "/" + name;
        std::ofstream(p) << text;
        EXPECT_EQ(chown(p.c_str(), pw.pw_uid, pw.pw_gid), 0);
        return p;
    }
    std::string schedLog() { return brevtest::TestCluster::readFile(m->log("SchedLog")); }
};

}  // namespace

TEST_F(LocalClusterFiles, InputsAreCopiedBeforeTheJobAndOutputsBackAfterItAndOnlyTheCopiesGo) {
    struct Case {
        const char* name;
        bool differ;           // the remote paths differ from the local ones
        int children;          // bvuserproxy runs for the job: input copy, output copy, deletion
    };
    const Case cases[] = {{"different paths", true, 3}, {"equal paths", false, 2}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string k = std::to_string(++n);
        std::string in = ownersFile("in" + k, "input " + k + "\n");
        std::string inCopy = c.differ ? m->jobDir() + "/in" + k + ".copy" : in;
        std::string out = m->jobDir() + "/out" + k;
        std::string outRemote = c.differ ? m->jobDir() + "/out" + k + ".remote" : out;
        // The job sees its input at the remote path and writes its output there.
        std::string script = "cat " + inCopy + " > " + outRemote + " || exit 3\n";
        std::string before = schedLog();
        std::string output;
        std::string job = m->submit(script, output,
                                    {"cluster_input_file = " + in + ", " + inCopy,
                                     "cluster_output_file = " + out + ", " + outRemote});
        ASSERT_NE(job, "") << output << schedLog();
        EXPECT_TRUE(brevtest::waitUntil(
            [&] { return brevtest::OneMachine::completions(schedLog())[job + ".0"] == 1; }, std::chrono::seconds(120)))
            << schedLog();
        // The job is gone from the daemon once its copies are.
        EXPECT_TRUE(brevtest::waitUntil(
            [&] { return schedLog().find("Send BVR_JOB_DELETE_EVENT for job " + job + ".") != std::string::npos; },
            std::chrono::seconds(60)))
            << schedLog();
        EXPECT_EQ(brevtest::TestCluster::readFile(out), "input " + k + "\n");
        EXPECT_EQ(ownerOf(out), pw.pw_uid);
        // The owner's files stay; the copies at differing remote paths are removed.
        EXPECT_TRUE(exists(in));
        EXPECT_EQ(exists(inCopy), !c.differ);
        EXPECT_EQ(exists(outRemote), !c.differ);
        std::string log = schedLog().substr(before.size());
        EXPECT_EQ(brevtest::countOf(log, "Writing user " + user + " credential to bvuserproxy child process."),
                  c.children)
            << log;
    }
}

TEST_F(LocalClusterFiles, AnInputTheOwnerCannotReadRefusesTheJobWithTheChildsReason) {
    std::string in = ownersFile("secret", "x\n");
    ASSERT_EQ(chown(in.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(in.c_str(), 0600), 0);
    std::string copy = m->jobDir() + "/secret.copy";
    std::string output;
    std::string job = m->submit("exit 0\n", output, {"cluster_input_file = " + in + ", " + copy});
    EXPECT_EQ(job, "") << output;
    EXPECT_NE(output.find("2539-890"), std::string::npos) << output;
    EXPECT_NE(output.find(in), std::string::npos) << output;
    EXPECT_FALSE(exists(copy));
}

// The scheduler daemon killed while the job runs: the job read back from its queue carries no
// credential, and its outputs still come back as the owner's when it ends.
TEST_F(LocalClusterFiles, OutputsComeBackAfterTheDaemonWasKilledWhileTheJobRan) {
    std::string out = m->jobDir() + "/killed.out";
    std::string outRemote = out + ".remote";
    std::string started = m->jobDir() + "/killed.started", go = m->jobDir() + "/killed.go";
    std::string script = "touch " + started + "\nwhile [ ! -e " + go + " ]; do sleep 0.2; done\necho done > " +
                         outRemote + "\n";
    std::string output;
    std::string job = m->submit(script, output, {"cluster_output_file = " + out + ", " + outRemote});
    ASSERT_NE(job, "") << output << schedLog();
    ASSERT_TRUE(brevtest::waitUntil([&] { return exists(started); }, std::chrono::seconds(120))) << schedLog();
    ASSERT_TRUE(m->restart("Brev_schedd", SIGKILL));
    std::ofstream(go) << "";
    EXPECT_TRUE(brevtest::waitUntil(
        [&] { return schedLog().find("Send BVR_JOB_DELETE_EVENT for job " + job + ".") != std::string::npos; },
        std::chrono::seconds(120)))
        << schedLog();
    EXPECT_EQ(brevtest::TestCluster::readFile(out), "done\n") << schedLog();
    EXPECT_EQ(ownerOf(out), pw.pw_uid);
    EXPECT_FALSE(exists(outRemote));
}
