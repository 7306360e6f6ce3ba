// Stored files that a full disk, a power loss or a hand edit left damaged, met by the real
// daemons of a one-machine cluster at their start: they go on, say what they found, and keep
// what is still good.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/HistoryRecords.h"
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

// The step ids of the history file's records, in order.
std::vector<std::string> historySteps(const std::string& path) {
    std::vector<std::string> ids;
    forEachHistoryJob(
        path,
        [&](Job* j) {
            UiLink<JobStep>* c = nullptr;
            for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) ids.push_back(js->id().str());
        },
        100);
    return ids;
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

// The job history file damaged while the scheduler daemon was down: the records before the
// damage stay, and the records of the steps that end after the daemon's start are read.
TEST(DamagedFiles, TheHistoryFileKeepsItsRecordsAcrossDamageAtItsEnd) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        std::vector<int> read;  // the jobs (0, 1 before the damage, 2 after) whose records are read
    };
    const std::string junk = "junk written by hand\n";
    const Case cases[] = {
        // Bytes that are no record: moved aside whole, the records before them stay.
        {"garbage appended", [&](const std::string& p) { std::ofstream(p, std::ios::app) << junk; }, {0, 1, 2}},
        // A block the file system gave the file but never wrote (a power loss).
        {"a block of zeros at the end",
         [](const std::string& p) { fs::resize_file(p, fs::file_size(p) + 4096); },
         {0, 1, 2}},
        // The daemon ended while it wrote the second record.
        {"the last record cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 10); }, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneMachine m;
        const std::string history = m.dir() + "/history";
        m.cluster().set("ACCT", "true");
        m.cluster().set("HISTORY", history);
        ASSERT_TRUE(m.start());
        std::string out;
        std::vector<std::string> ids;
        for (int i = 0; i < 2; i++) {
            ids.push_back(m.submit("exit 0\n", out));
            ASSERT_FALSE(ids.back().empty()) << out;
            ASSERT_TRUE(
                waitUntil([&] { return historySteps(history).size() == ids.size(); }, std::chrono::seconds(120)));
        }
        ASSERT_TRUE(m.restart("Brev_schedd", SIGTERM, [&] { c.damage(history); }));
        ids.push_back(m.submit("exit 0\n", out));
        ASSERT_FALSE(ids.back().empty()) << out;
        ASSERT_TRUE(waitUntil([&] { return completedStep(m, ids.back()); }, std::chrono::seconds(120)));
        std::vector<std::string> want;
        for (int i : c.read) want.push_back(ids[i] + ".0");
        EXPECT_TRUE(waitUntil([&] { return historySteps(history) == want; }, std::chrono::seconds(30)))
            << ::testing::PrintToString(historySteps(history)) << "\n"
            << TestCluster::readFile(m.log("SchedLog"));
        if (std::string(c.what) == "garbage appended")
            EXPECT_EQ(junk, TestCluster::readFile(history + ".damaged"));
        else
            EXPECT_FALSE(fs::exists(history + ".damaged"));
    }
}
