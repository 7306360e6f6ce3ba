// A scheduler daemon whose spool directory is on a full file system, with the real daemons: a
// submission is refused with the reason, and a step that ends meanwhile has its end kept until
// the job queue can be written, so that a restart does not run the step again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(SpoolFull, ASubmissionIsRefusedAndAStepThatEndsMeanwhileRunsOnceAcrossARestart) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    if (!ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    OneMachine m;
    std::unique_ptr<SmallFileSystem> fs;
    std::string spool = m.dir() + "/spool";
    m.afterWrite = [&] { fs = std::make_unique<SmallFileSystem>(spool, "size=3m,mode=0755"); };
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(fs && fs->error() == 0);
    auto schedLog = [&] { return readFile(m.log("SchedLog")); };
    std::string out, go = m.jobDir() + "/go", ran = m.jobDir() + "/ran";
    ASSERT_EQ(m.submit("while [ ! -e " + go + " ]; do sleep 0.1; done\necho ran >> " + ran + "\n", out), "node1.1")
        << out;
    ASSERT_TRUE(waitUntil([&] { return has(schedLog(), "Step node1.1.0: state change Pending(old)->Starting(cur)->Running(new)"); }))
        << schedLog();

    ASSERT_TRUE(fillFileSystem(spool + "/ballast"));
    EXPECT_EQ(m.submit("true\n", out), "");
    EXPECT_TRUE(has(out, "cannot store job node1.2 in its job queue (No space left on device)")) << out;
    // The step ends while its end cannot be stored.
    { std::ofstream(go.c_str()) << "go"; }
    EXPECT_TRUE(waitUntil([&] { return has(schedLog(), "terminateJob: Job node1.1 cannot be removed from the Job Queue"); }))
        << schedLog();
    unlink((spool + "/ballast").c_str());
    EXPECT_TRUE(waitUntil([&] { return has(schedLog(), "after a failed write are made now"); }, std::chrono::seconds(30)))
        << schedLog();

    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL));
    ASSERT_TRUE(waitUntil([&] { return countOf(schedLog(), "jobs recovered from the job queue.") == 2; })) << schedLog();
    std::string log = schedLog();
    EXPECT_TRUE(has(log.substr(log.rfind("readJobQueue(): ")), "readJobQueue(): 0 jobs recovered")) << log;
    // Given the time to start it again, the step has not run a second time.
    sleep(3);
    EXPECT_EQ(readFile(ran), "ran\n");
    EXPECT_EQ(OneMachine::completions(schedLog())["node1.1.0"], 1);
    EXPECT_TRUE(waitUntil([&] { return has(m.command("bvrq"), "There is currently no job status to report."); }))
        << m.command("bvrq");
}
