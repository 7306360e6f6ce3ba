// The resource manager killed while jobs go through a one-machine cluster: it registers with
// the scheduler daemon again while jobs end and leave the daemon's tree, and every job
// submitted before and after completes.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {

int completed(OneMachine& m) {
    int n = 0;
    for (auto& [step, count] : OneMachine::completions(TestCluster::readFile(m.log("SchedLog")))) n += count > 0;
    return n;
}

}  // namespace

TEST(ResMgrRestart, JobsGoOnWhenTheResourceManagerIsKilledMidRun) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("MAX_STARTERS", "8");
    ASSERT_TRUE(m.start());
    // Jobs are submitted one after another all along, so that jobs end while the restarted
    // resource manager registers.
    const int jobs = 60;
    std::atomic<int> submitted{0}, refused{0};
    std::thread submitter([&] {
        std::string out;
        for (int i = 0; i < jobs; i++) (m.submit("exit 0\n", out).empty() ? refused : submitted)++;
    });
    bool started = waitUntil([&] { return completed(m) >= 10; }, std::chrono::seconds(120));
    bool restarted = started && m.restart("Brev_resource_mgr", SIGKILL);
    submitter.join();
    ASSERT_TRUE(started) << TestCluster::readFile(m.log("SchedLog"));
    ASSERT_TRUE(restarted);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(waitUntil([&] { return completed(m) >= submitted; }, std::chrono::seconds(120)))
        << completed(m) << " of " << submitted << " completed";
}
