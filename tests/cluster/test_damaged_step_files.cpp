// The execution daemon's status files of running steps, damaged while the daemon was down (a
// power loss or a full disk leaves a file empty or cut short; a hand may remove one): the
// restarted daemon takes each step back from the starter that still runs it, writes the
// step's file again, and the step runs once.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;
namespace fs = std::filesystem;

TEST(DamagedStepFiles, AStepWhoseStatusFileLostItsRecordsIsTakenBackFromItsRunningStarter) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        const char* logged;  // what the restarted daemon says of the file
    };
    const Case cases[] = {
        {"made and never written", [](const std::string& p) { fs::resize_file(p, 0); },
         "does not name its running starter"},
        // The first records stay; the dispatch time and the starter's process id are lost.
        {"cut short in its first records", [](const std::string& p) { fs::resize_file(p, 40); },
         "does not name its running starter"},
        {"removed", [](const std::string& p) { fs::remove(p); }, "has no status file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneMachine m;
        ASSERT_TRUE(m.start());
        const std::string runs = m.jobDir() + "/job1.runs", go = m.jobDir() + "/go";
        // The task ends with the case, also when a starter that no daemon took back still runs it.
        struct LetGo {
            std::string go;
            ~LetGo() { std::ofstream(go) << "go\n"; }
        } letGo{go};
        std::string out;
        ASSERT_EQ(m.submit("echo run >> " + runs + "\nwhile [ ! -f " + go + " ]; do sleep 0.1; done\n", out), "node1.1")
            << out;
        ASSERT_TRUE(TestCluster::waitForText(runs, "run", 60)) << TestCluster::readFile(m.log("StartLog"));
        ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Running"));
        const std::string file = m.dir() + "/execute/job_status.node1.1.0";
        ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] { c.damage(file); }));
        ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "taken back from its starter", 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), c.logged), 1) << TestCluster::readFile(m.log("StartLog"));
        // The file is whole again: a second crash finds the step's starter in it.
        ASSERT_TRUE(m.restart("Brev_startd", SIGKILL));
        ASSERT_TRUE(TestCluster::waitForCount(m.log("StartLog"), "taken back from its starter", 2, 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), c.logged), 1);
        std::ofstream(go) << "go\n";
        ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(runs, "run"), 1);
        EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Completed"), 1);
    }
}
