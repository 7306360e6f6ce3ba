// The master's file-system thresholds and monitors, in the process: the two-state machine of a
// threshold, the order of what a suspend does, which monitors the directories make, their
// description, and the text forms of marks and values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "master/FileSystemMonitor.h"
#include "master/Threshhold.h"
#include "tests/support/LogCapture.h"

namespace {

// What the thresholds asked the master to do, in order.
struct Recorder : ThreshholdActions {
    // Every hook appends one entry here, so a single list shows the order across all thresholds
    // that share the recorder.
    std::vector<std::string> did;
    // Stands for the log state. It starts as on, so whoever switches the logs on and restores the
    // returned state records "logs 1" twice.
    int printing = 1;
    void tellAdmins(const string& subject, const string& text) override {
        did.push_back("mail " + std::string(subject.c_str()) + "|" + text.c_str());
    }
    void drain(int d) override { did.push_back("drain " + std::to_string(d)); }
    void resume(int d) override { did.push_back("resume " + std::to_string(d)); }
    // Returns the state from before the call, which lets the caller put the logs back as they
    // were.
    int switchLogs(int on) override {
        did.push_back("logs " + std::to_string(on));
        int was = printing;
        printing = on;
        return was;
    }
    void switchSavelogs(int on) override { did.push_back("savelogs " + std::to_string(on)); }
    void switchAccounting(int on) override { did.push_back("acct " + std::to_string(on)); }
    void switchReservationAccounting(int on) override { did.push_back("resacct " + std::to_string(on)); }
    void requestShutdown() override { did.push_back("shutdown"); }
};

// Counts the actions of a threshold.
struct Counting : Threshhold {
    int lows = 0, highs = 0;
    // The action object is null because the two overrides only count and need none.
    Counting(long long low, long long high) : Threshhold("T", "B", low, high, nullptr) {}
    void lowAction(string&) override { lows++; }
    void highAction(string&) override { highs++; }
};

// Both comparisons are strict, and an action fires on entering a state, not on each value seen
// there. In the row 150, 99, 120, 180, 201, 250 with marks 100 and 200, only 99 fires the low
// action and only 201 the high one.
TEST(FsThreshold, FiresOnceEachWayOnStrictCrossings) {
    // Chosen so that a cut to 32 bits would show: 4G and 6G would both become 0, and 3G, 5G and 7G
    // would become one and the same value, which could not give one low and one high.
    const long long G = 1LL << 31;
    struct Row {
        const char* what;
        long long low, high;
        std::vector<long long> values;
        int lows, highs;
    } rows[] = {
        {"a first value below the low mark fires", 100, 200, {50}, 1, 0},
        {"a first value at the low mark does not", 100, 200, {100}, 0, 0},
        {"a value at the high mark does not fire the high action", 100, 200, {50, 200}, 1, 0},
        {"fall, stay, rise: one low and one high", 100, 200, {150, 99, 120, 180, 201, 250}, 1, 1},
        {"fall and rise twice", 100, 200, {50, 250, 50, 250}, 2, 2},
        {"values above 2^31 act like small ones", 4 * G, 6 * G, {5 * G, 3 * G, 5 * G, 7 * G}, 1, 1},
        {"a low mark above the high mark fires once", 200, 100, {150, 150, 150}, 1, 0},
    };
    for (const Row& r : rows) {
        // A new threshold for each row, since the state left by one row would change what the next
        // one fires.
        Counting t(r.low, r.high);
        string d("fs");
        for (long long v : r.values) t.check(v, d);
        EXPECT_EQ(t.lows, r.lows) << r.what;
        EXPECT_EQ(t.highs, r.highs) << r.what;
    }
}

TEST(FsThreshold, APassRunsTerminateSuspendNotifyInOrderAndTheSuspendDrainsBeforeItMails) {
    brevtest::LogCapture log(D_ALWAYS);
    Recorder m;
    TerminateThreshhold term("File System Size", "B", 100, 200, &m);
    SuspendThreshhold susp("File System Size", "B", 1000, 2000, &m);
    NotifyThreshhold note("File System Size", "B", 5000, 6000, &m);
    susp.setLogs(1);
    susp.setSchedd(1);
    susp.setStartd(1);
    susp.setHistory(1);
    string d("Filesystem ID = 1 2\nDirectory(ies) =/l, /s");
    // 50 lies below all three low marks (100, 1000 and 5000), so each threshold fires in this one
    // pass.
    for (Threshhold* t : std::vector<Threshhold*>{&term, &susp, &note}) t->check(50, d);
    // Four entries from terminate, five from suspend and one from notify. The check is fatal
    // because the lines below index up to 9.
    ASSERT_EQ(m.did.size(), 10u);
    // Terminate: its text reaches the log (logs on, then back as they were), mail, shutdown.
    EXPECT_EQ(m.did[0], "logs 1");
    // The restore: it passes back the 1 that the first switch returned.
    EXPECT_EQ(m.did[1], "logs 1");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(m.did[2].rfind("mail Brevane terminated|Brevane is being terminated because Filesystem ID = ", 0), 0u)
        << m.did[2];
    EXPECT_EQ(m.did[3], "shutdown");
    // Suspend: the drains as their lines are written, then the mail, then the switches.
    EXPECT_EQ(m.did[4], "drain 1");
    // Drain 1 belongs to setSchedd and drain 4 to setStartd, in the order of their lines in the
    // mail.
    EXPECT_EQ(m.did[5], "drain 4");
    EXPECT_EQ(m.did[6].rfind("mail Brevane suspended|", 0), 0u);
    EXPECT_NE(m.did[6].find("\nBrevane logs are being stopped\nSchedd is being drained\nStartd is being drained\n"
                            "Accounting is being turned off"),
              std::string::npos)
        << m.did[6];
    EXPECT_EQ(m.did[7], "logs 0");
    EXPECT_EQ(m.did[8], "acct 0");
    EXPECT_EQ(m.did[9].rfind("mail File System Size Low|", 0), 0u);
    // The mark is shown scaled by 1024: 5000 / 1024 gives 4.88 KB, while 50 stays in plain bytes.
    EXPECT_NE(m.did[9].find("File System Size has fallen below the specified lower Notify threshhold of 4.88 KB\n"
                            "it is currently at 50 B"),
              std::string::npos)
        << m.did[9];
    EXPECT_TRUE(log.has("has fallen below the specified lower Suspend threshhold of"));

    // Space comes back: the suspend resumes what it stopped; notify says it recovered.
    m.did.clear();
    // 7000 is above every high mark. Terminate comes first in the pass yet records nothing, so the
    // list begins with the suspend's resume.
    for (Threshhold* t : std::vector<Threshhold*>{&term, &susp, &note}) t->check(7000, d);
    ASSERT_GE(m.did.size(), 6u);
    EXPECT_EQ(m.did[0], "resume 1");
    EXPECT_EQ(m.did[1], "resume 4");
    EXPECT_EQ(m.did[2].rfind("mail Brevane resumed|", 0), 0u);
    EXPECT_EQ(m.did[3], "logs 1");
    EXPECT_EQ(m.did[4], "acct 1");
    EXPECT_EQ(m.did[5].rfind("mail Filesystem Space recovered|", 0), 0u);
}

TEST(FsThreshold, ASuspendCarriedOverARebuildStillResumes) {
    Recorder m;
    SuspendThreshhold fresh("Available Inodes", "", 500, 750, &m);
    fresh.setSchedd(1);
    // Hands the new object a suspend that began earlier, at 499, just under the low mark of 500.
    // The check at 600 lies between the marks and does nothing; 800 passes 750 and resumes.
    fresh.carrySuspended(499);
    string d("fs");
    fresh.check(600, d);
    EXPECT_TRUE(m.did.empty());
    fresh.check(800, d);
    ASSERT_FALSE(m.did.empty());
    EXPECT_EQ(m.did[0], "resume 1");
}

// A file system table the monitors read instead of statfs.
std::map<std::string, FsStatus> gFs;
// Fails the way statfs does, with -1 and errno set, and leaves the output untouched for an unknown
// path.
int fakeStat(const char* path, FsStatus& out) {
    auto it = gFs.find(path);
    if (it == gFs.end()) {
        errno = ENOENT;
        return -1;
    }
    out = it->second;
    return 0;
}

// Only the first half of the ID varies, so two entries are the same file system exactly when their
// id arguments match.
FsStatus fs(int id, long long type, unsigned long long freeBlocks, unsigned long long freeInodes) {
    FsStatus s;
    s.fsid[0] = id;
    s.fsid[1] = 7;
    s.type = type;
    s.bsize = 4096;
    s.bfree = freeBlocks;
    s.ffree = freeInodes;
    return s;
}

TEST(FsMonitor, DirectoriesOfOneFileSystemShareOneMonitorOfEachKind) {
    // The function pointer is shared by the whole process, so the real one is kept and put back at
    // the end.
    FsStatFn saved = fsStat;
    fsStat = &fakeStat;
    gFs = {{"/l", fs(0x11, 0xEF53, 10, 10)}, {"/s", fs(0x11, 0xEF53, 10, 10)}, {"/e", fs(0x11, 0xEF53, 10, 10)},
           {"/r", fs(0x22, 0x52654973, 1ULL << 40, 0)}, {"/r2", fs(0x22, 0x52654973, 1ULL << 40, 0)},
           {"/x", fs(0x33, 0x01021994, 5, 5)}};
    std::vector<FileSystemMonitor*> sizes, inodes;
    // "/s" comes twice on purpose: its monitor must list it once, which leaves three directories
    // for the first file system.
    for (const char* d : {"/l", "/s", "/e", "/s", "/r", "/r2", "/x"}) {
        FileSystemSizeMonitor::create(string(d), sizes);
        FileSystemInodeMonitor::create(string(d), inodes);
    }
    EXPECT_EQ(sizes.size(), 3u);
    // The file system that does not limit its inodes gets no inode monitor.
    ASSERT_EQ(inodes.size(), 2u);
    EXPECT_EQ(sizes[0]->directories().size(), 3u);
    sizes[0]->check();
    // The ID is printed in hexadecimal: 0x11 appears as 11, not 17. The directories keep the order
    // in which they were added.
    EXPECT_EQ(sizes[0]->description(), "Filesystem ID = 11 7\nDirectory(ies) =/l, /s, /e");
    // Free space is the whole free count times the block size, past 32 bits.
    EXPECT_EQ(FileSystemSizeMonitor::freeBytes(gFs["/r"]), 4096LL << 40);
    EXPECT_EQ(FileSystemSizeMonitor::create(string("/missing"), sizes), nullptr);
    // The vectors hold plain pointers that the caller must delete. Directories of one file system
    // share an entry, so each monitor is deleted once.
    for (auto* m : sizes) delete m;
    for (auto* m : inodes) delete m;
    fsStat = saved;
}

TEST(FsMonitor, HistoryDirectoriesMarksAndScaledValues) {
    // The result runs up to and including the last slash; a bare name gives the current directory,
    // and an empty path stays empty.
    EXPECT_EQ(historyDirectory(string("hist")), ".");
    EXPECT_EQ(historyDirectory(string("/hist")), "/");
    EXPECT_EQ(historyDirectory(string("/var/brev/hist")), "/var/brev/");
    EXPECT_EQ(historyDirectory(string("")), "");
    struct Row {
        const char* text;
        long long value;
    } marks[] = {{"0", 0}, {"1500", 1500}, {"750M", 750LL << 20}, {"1G", 1LL << 30}, {"2TB", 2LL << 40},
                 {"4k", 4096}, {"-1", -1}, {"12X", -1}, {"", -1}, {"9999999999T", -1}};
    // Suffixes are powers of 1024, in either case, with an optional B. Bad text gives -1, and so
    // does overflow: 9999999999 times 2^40 is about 1.1e22, beyond 64 bits. The text "-1" gives
    // the same result, so the two cannot be told apart.
    for (const Row& r : marks) EXPECT_EQ(parseMark(string(r.text)), r.value) << r.text;
    // Below 1024 the number stays whole; from there on it has two decimals, as in 1536 / 1024 =
    // 1.50. An empty unit leaves just the scale letter.
    EXPECT_EQ(scaledNumber(512, "B"), "512 B");
    EXPECT_EQ(scaledNumber(1536, "B"), "1.50 KB");
    EXPECT_EQ(scaledNumber(3LL << 30, "B"), "3.00 GB");
    EXPECT_EQ(scaledNumber(2048, ""), "2.00 K");
}

}  // namespace
