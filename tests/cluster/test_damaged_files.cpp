// Stored files that a full disk, a power loss or a hand edit left damaged, met by the real
// daemons of a one-machine cluster at their start: they go on, say what they found, and keep
// what is still good.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/OneMachine.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;
namespace fs = std::filesystem;

namespace {

bool completedStep(OneMachine& m, const std::string& jobId) {
    auto done = OneMachine::completions(TestCluster::readFile(m.log("SchedLog")));
    auto it = done.find(jobId + ".0");
    return it != done.end() && it->second > 0;
}

}  // namespace

// The resource manager's stores of job key ranges and scheduler registrations are made empty
// and then written: a disk that was full at that moment (or a power loss) leaves them empty.
// Such a file holds nothing that was handed out, and is taken as a new one once the disk has
// room again, instead of barring every scheduler daemon until an administrator removes it.
TEST(DamagedFiles, EmptyResourceManagerStoresLeftByAFullDiskAreTakenAsNew) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    const std::string spool = m.dir() + "/spool";
    m.afterWrite = [&] {
        fs::create_directories(spool);
        for (const char* f : {"keys", "scheduler_registrations"}) std::ofstream(spool + "/" + f, std::ios::trunc);
    };
    ASSERT_TRUE(m.start());
    // The scheduler daemon's registration takes a job key range, which the store keeps.
    EXPECT_TRUE(waitUntil([&] { return fs::file_size(spool + "/keys") > 0; }, std::chrono::seconds(60)))
        << TestCluster::readFile(m.log("ResourceMgrLog"));
    EXPECT_GT(fs::file_size(spool + "/scheduler_registrations"), 0u);
    std::string out;
    std::string id = m.submit("exit 0\n", out);
    ASSERT_FALSE(id.empty()) << out;
    EXPECT_TRUE(waitUntil([&] { return completedStep(m, id); }, std::chrono::seconds(120)));
    EXPECT_EQ(0, TestCluster::countOf(m.log("ResourceMgrLog"), "cannot be read"));
}
