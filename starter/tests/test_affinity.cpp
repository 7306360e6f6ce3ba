// Processor masks of a restarted product step: the mask text, the task map and CPU data files
// as the product writes them, and the rewrite of this machine's records through the product's
// extractcpu stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "starter/Affinity.h"
#include "tests/support/TempDir.h"

using namespace affinity;

namespace {

BitArray cpus(int bits, std::initializer_list<int> members) {
    BitArray a(bits);
    for (int m : members) a.add(m);
    return a;
}

std::string zeros(int n) { return std::string((size_t)n, '0'); }

std::string readFile(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

TEST(Affinity, MaskTextGroupsFourProcessorsADigitAndPadsToTheWords) {
    struct Case {
        BitArray set;
        int words;
        std::string text;
    } cases[] = {
        {cpus(8, {0, 5}), 2, " 84" + zeros(14) + " " + zeros(16)},
        {cpus(4, {0, 1, 2, 3}), 1, " f" + zeros(15)},
        {cpus(4, {3}), 1, " 1" + zeros(15)},
        {cpus(64, {63}), 1, " " + zeros(15) + "1"},
        {cpus(128, {0, 127}), 1, " 8" + zeros(15) + " " + zeros(15) + "1"},
        {cpus(0, {}), 1, " " + zeros(16)},
    };
    for (const Case& c : cases) EXPECT_EQ(cpuMaskText(c.set, c.words), c.text) << c.set.toString();
}

TEST(Affinity, TaskMapFileNeedsThreeLines) {
    brevtest::TempDir d;
    struct Case {
        const char* text;
        int rc;
        std::vector<int> ids, keys;
    } cases[] = {
        {" 7 \n0 1 2\n11 12 13\n", 0, {0, 1, 2}, {11, 12, 13}},
        {"7\n0 1\n11 12", 0, {0, 1}, {11, 12}},  // a third line without its newline
        {"7\n0 1\n", 0, {0, 1}, {}},             // ends right after line 2
        {"7\n0 1", -1, {}, {}},
        {"7", -1, {}, {}},
    };
    for (const Case& c : cases) {
        writeFile(d.file("map"), c.text);
        TaskMap m;
        EXPECT_EQ(readTaskMapFile(d.file("map"), m), c.rc) << c.text;
        if (c.rc != 0) continue;
        EXPECT_EQ(m.dataNumber, 7);
        EXPECT_EQ(m.taskIds, c.ids) << c.text;
        EXPECT_EQ(m.keys, c.keys) << c.text;
    }
    TaskMap m;
    EXPECT_EQ(readTaskMapFile(d.file("none"), m), 1);
}

// A last line without a newline survives only when it is longer than 19 characters; the
// rewrite cuts the file to the new text.
TEST(Affinity, CpuFileKeepsItsRecordsAndCutsTheRest) {
    brevtest::TempDir d;
    std::string rec1 = "11 1 " + zeros(16), rec2 = "12 2 " + zeros(16) + " " + zeros(16);
    writeFile(d.file("cpu"), rec1 + "\n" + rec2 + "\n" + "13 1 short");
    CpuFile f;
    ASSERT_EQ(readCpuFile(d.file("cpu"), f), 0);
    EXPECT_EQ(f.keys, (std::vector<int>{11, 12}));
    EXPECT_EQ(f.words, (std::vector<int>{1, 2}));
    EXPECT_EQ(f.masks[0], " " + zeros(16));
    writeFile(d.file("cpu"), rec1 + "\n" + rec2 + "\n" + rec1);
    CpuFile g;
    ASSERT_EQ(readCpuFile(d.file("cpu"), g), 0);
    EXPECT_EQ(g.keys.size(), 3u);
    g.keys.resize(1), g.words.resize(1), g.masks.resize(1);
    ASSERT_EQ(writeCpuFile(d.file("cpu"), g), 0);
    EXPECT_EQ(readFile(d.file("cpu")), rec1 + "\n");
    CpuFile none;
    EXPECT_EQ(readCpuFile(d.file("none"), none), -1);
    EXPECT_EQ(writeCpuFile(d.file("none"), g), 1);
}

// The rewrite: the task map of the lowest task id of this machine, the records extracted by
// the tool, this machine's tasks given their processors; records of other machines, of a task
// the map does not name or a key the file does not hold are left alone.
TEST(Affinity, RestartRewritesTheRecordsOfThisMachinesTasks) {
    brevtest::TempDir d;
    std::string ckpt = d.file("ckpt");
    std::filesystem::create_directories(ckpt + "/ckpt_current/4");
    writeFile(ckpt + "/.task_map.2", "4\n2 3 5 9\n20 30 50 90\n");
    std::string old = " ffffffffffffffff";
    writeFile(ckpt + "/ckpt_current/4/cpu_data", "20 1" + old + "\n30 1" + old + "\n50 1" + old + "\n77 1" + old + "\n");
    std::vector<Instance> tasks = {
        {3, "node1.example", cpus(8, {4})}, {2, "node1", cpus(8, {0, 5})}, {5, "node2", cpus(8, {1})},
        {9, "node1", cpus(8, {2})},  // its key is not in the CPU file
        {6, "NODE1", cpus(8, {3})},  // not in the task map
    };
    std::string tool = std::string(BREV_BIN_DIR) + "/extractcpu";
    ASSERT_EQ(adjustAffinity(ckpt, "node1", tasks, tool, "Brev_starter"), 0);
    EXPECT_EQ(readFile(ckpt + "/.4/cpu_data"), "20 1 84" + zeros(14) + "\n30 1 08" + zeros(14) + "\n50 1" + old +
                                                   "\n77 1" + old + "\n");
    struct stat st;
    ASSERT_EQ(::lstat((ckpt + "/.4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // No instance here: the task map named .task_map.-1, which is not there.
    EXPECT_EQ(adjustAffinity(ckpt, "node7", tasks, tool, "Brev_starter"), 1);
    // No checkpoint data for the tool: the CPU file is not written.
    writeFile(ckpt + "/.task_map.2", "8\n2\n20\n");
    EXPECT_EQ(adjustAffinity(ckpt, "node1", tasks, tool, "Brev_starter"), 1);
    EXPECT_FALSE(std::filesystem::exists(ckpt + "/.8/cpu_data"));
    // A link in place of the CPU data directory is not followed.
    std::filesystem::create_directories(d.file("elsewhere"));
    writeFile(ckpt + "/.task_map.2", "9\n2\n20\n");
    std::filesystem::create_symlink(d.file("elsewhere"), ckpt + "/.9");
    EXPECT_EQ(adjustAffinity(ckpt, "node1", tasks, tool, "Brev_starter"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(d.file("elsewhere")));
}
