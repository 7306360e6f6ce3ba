// bvracctmrg on three machines: the history files of the scheduler daemons of A and B, after
// a job ran on each, end up in one global history file and the daemons' files are emptied.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/support/NetnsCluster.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;

namespace {
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The files of a directory whose names start with `prefix`.
std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}
}  // namespace

TEST(Bvracctmrg, TheSchedulerDaemonsHistoriesAreMergedIntoOneGlobalFile) {
    NetnsCluster::Layout layout;
    layout.scheddOn = {"A", "B"};
    layout.startdOn = {"B", "C"};
    NetnsCluster c({"A", "B", "C"}, layout);
    if (!c.unavailable().empty()) BREV_SKIP_UNLESS_CI(c.unavailable());
    c.cluster().set("ACCT", "true");
    std::string history[2];
    for (int i = 0; i < 2; ++i) {
        NetnsCluster::Machine& m = c.machines()[i];
        history[i] = m.base + "/spool/history";
        c.cluster().addLines(m.name, {"HISTORY = " + history[i]});
    }
    ASSERT_TRUE(c.start()) << c.logs();
    std::string out;
    ASSERT_FALSE(c.submitOn("A", "echo on A\n", out).empty()) << out;
    ASSERT_FALSE(c.submitOn("B", "echo on B\n", out).empty()) << out;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(waitUntil([&] { return sizeOf(history[i]) > 0; }, std::chrono::seconds(120)))
            << history[i] << c.logs();
    std::string before = TestCluster::readFile(history[0]) + TestCluster::readFile(history[1]);
    off_t sizes[2] = {sizeOf(history[0]), sizeOf(history[1])};

    const std::string global = c.dir() + "/global";
    mkdir(global.c_str(), 0755);
    NetnsCluster::Machine& a = c.machine("A");
    int st = c.runCommandAs(a, {"bvracctmrg", "-h", "A", "B", "-d", global}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 0)) << out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(out.find("bvracctmrg: History transferred successfully from " + c.machines()[i].name + " (" +
                           std::to_string(sizes[i]) + " bytes)"),
                  std::string::npos)
            << out;
        // The daemon empties its file once it has read the acknowledgement.
        EXPECT_TRUE(waitUntil([&] { return sizeOf(history[i]) == 0; })) << history[i];
    }
    std::vector<std::string> files = filesIn(global, "globalhist.");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(TestCluster::readFile(files[0]), before);

    // Again: nothing to take; a machine without a scheduler daemon cannot be reached.
    st = c.runCommandAs(a, {"bvracctmrg", "-h", "A", "C", "-d", global}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(out.find("bvracctmrg: History file has a length of 0 on host A."), std::string::npos) << out;
    EXPECT_NE(out.find("bvracctmrg: 2512-021 Cannot connect to Brev_schedd on host C."), std::string::npos) << out;

    st = c.runCommandAs(a, {"bvracctmrg", "-h", "A"}, out, false, {});
    EXPECT_TRUE(exitedWith(st, 1)) << out;
    EXPECT_NE(out.find("bvracctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file"), std::string::npos)
        << out;
}
