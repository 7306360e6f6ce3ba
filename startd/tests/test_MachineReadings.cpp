// Readings from a fixture /proc tree and clean-up of a fixture execute directory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <utmp.h>
#include <cstring>
#include <ctime>
#include <vector>

#include "startd/steps/ExecuteDir.h"
#include "startd/machine/ProcFs.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace startd;

namespace {
struct FixtureTree : brevtest::TempDir {
    FixtureTree() : TempDir("startd-test") {}
    std::string sub(const std::string& p) const { return path() + "/" + p; }
    void write(const std::string& rel, const std::string& text) const {
        std::string full = sub(rel);
        for (size_t i = path().size() + 1; i < full.size(); ++i)
            if (full[i] == '/') mkdir(full.substr(0, i).c_str(), 0755);
        std::ofstream(full) << text;
    }
};
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
}  // namespace

TEST(ProcFs, SnapshotsAndPagingRatesFromFixture) {
    FixtureTree root;
    setenv("BREV_ROOT_PREFIX", root.path().c_str(), 1);
    root.write("proc/meminfo", "MemTotal:  1048576 kB\nMemFree:   524800 kB\nSwapTotal: 2000 kB\nSwapFree:  1500 kB\n");
    root.write("proc/stat", "cpu 1 2 3\nswap 1000 50\n");
    root.write("proc/loadavg", "0.75 0.50 0.25 1/100 999\n");

    ProcFs p;
    p.setClockForTest(100, 0);
    ASSERT_EQ(p.read_proc_fs(), 0);
    EXPECT_EQ(p.calc_total_regular_real_mem(), 1048576);
    EXPECT_EQ(p.calc_total_config_real_mem(), 1024);
    EXPECT_EQ(p.calc_free_real_mem(), 524800);
    EXPECT_EQ(p.calc_free_virt_mem(), 1500);
    EXPECT_EQ(p.calc_pages_paged_in(), 0);  // first call
    EXPECT_EQ(p.calc_pages_paged_out(), 0);

    // 600 pages in over 2.5 s gives 240; 5000 out over 2.5 s gives 2000.
    root.write("proc/stat", "swap 1600 5050\n");
    p.setClockForTest(102, 500000);
    ASSERT_EQ(p.read_proc_fs(), 0);
    EXPECT_EQ(p.calc_pages_paged_in(), 240);
    EXPECT_EQ(p.calc_pages_paged_out(), 2000);

    // A reading less than half a second later keeps both snapshots.
    root.write("proc/stat", "swap 9999 9999\n");
    p.setClockForTest(102, 900000);
    ASSERT_EQ(p.read_proc_fs(), 0);
    EXPECT_EQ(p.calc_pages_paged_in(), 240);

    // A clock that went backwards gives -1.
    p.setClockForTest(90, 0);
    ASSERT_EQ(p.read_proc_fs(), 0);
    EXPECT_EQ(p.calc_pages_paged_in(), -1);

    EXPECT_DOUBLE_EQ(get_linux_load_avg(), 0.75);
    root.write("proc/loadavg", "garbage\n");
    EXPECT_DOUBLE_EQ(get_linux_load_avg(), -1.0);

    // Unreadable meminfo leaves the snapshot invalid: every memory value reads 0.
    unlink(root.sub("proc/meminfo").c_str());
    p.setClockForTest(200, 0);
    EXPECT_EQ(p.read_proc_fs(), -1);
    EXPECT_EQ(p.calc_free_real_mem(), 0);
    unsetenv("BREV_ROOT_PREFIX");
}

// The daemon sets the window to its polling interval: every reading inside it, memory and load
// alike, is the window's first; the first reading after it is new.
TEST(ProcFs, ReadingsServeTheirFreshnessWindow) {
    FixtureTree root;
    setenv("BREV_ROOT_PREFIX", root.path().c_str(), 1);
    auto write = [&](const char* freeKb, const char* load) {
        root.write("proc/meminfo", std::string("MemTotal: 1048576 kB\nMemFree: ") + freeKb + " kB\n");
        root.write("proc/stat", "swap 0 0\n");
        root.write("proc/loadavg", std::string(load) + " 0.50 0.25 1/100 999\n");
    };
    ProcFs p;
    p.setFreshness(100000);  // below half a second: half a second
    EXPECT_EQ(p.freshness(), 500000);
    p.setFreshness(4500000);
    write("1000", "0.75");
    p.setClockForTest(100, 0);
    ASSERT_EQ(p.read_proc_fs(), 0);
    EXPECT_DOUBLE_EQ(p.load_avg(), 0.75);

    struct Case {
        int sec, usec;
        const char *freeKb, *load;
        long long wantFree;
        double wantLoad;
    } cases[] = {
        {101, 0, "2000", "1.50", 1000, 0.75},       // inside the window: the first reading
        {104, 499999, "3000", "2.25", 1000, 0.75},  // its last microsecond
        {104, 500000, "4000", "3.00", 4000, 3.00},  // past it: read again
        {106, 0, "5000", "3.75", 4000, 3.00},       // inside the new window
        {103, 0, "6000", "4.50", 6000, 4.50},       // a clock that went back reads again
    };
    for (const Case& c : cases) {
        write(c.freeKb, c.load);
        p.setClockForTest(c.sec, c.usec);
        ASSERT_EQ(p.read_proc_fs(), 0);
        EXPECT_EQ(p.calc_free_real_mem(), c.wantFree) << c.sec << "." << c.usec;
        EXPECT_DOUBLE_EQ(p.load_avg(), c.wantLoad) << c.sec << "." << c.usec;
    }
    unsetenv("BREV_ROOT_PREFIX");
}

TEST(ProcFs, IdleTimeFromUtmpTerminals) {
    FixtureTree root;
    setenv("BREV_ROOT_PREFIX", root.path().c_str(), 1);
    long now = time(nullptr);
    root.write("dev/pts/1", "");
    root.write("dev/pts/2", "");
    struct utimbuf t1 {now - 30, now - 30}, t2 {now - 4000, now - 4000};
    utime(root.sub("dev/pts/1").c_str(), &t1);
    utime(root.sub("dev/pts/2").c_str(), &t2);
    mkdir(root.sub("var").c_str(), 0755);
    mkdir(root.sub("var/run").c_str(), 0755);
    std::ofstream u(root.sub("var/run/utmp"), std::ios::binary);
    const char* lines[] = {"pts/1", "pts/2", "../../etc/shadow"};
    for (int i = 0; i < 3; ++i) {
        struct utmp rec;
        std::memset(&rec, 0, sizeof rec);
        rec.ut_type = USER_PROCESS;
        std::strncpy(rec.ut_line, lines[i], sizeof rec.ut_line);
        u.write(reinterpret_cast<const char*>(&rec), sizeof rec);
    }
    u.close();
    bool ok = false;
    int idle = utmpIdleTime(now, ok);
    EXPECT_TRUE(ok);
    EXPECT_GE(idle, 30);
    EXPECT_LE(idle, 31);
    unlink(root.sub("var/run/utmp").c_str());
    EXPECT_EQ(utmpIdleTime(now, ok), INT_MAX);
    EXPECT_FALSE(ok);
    unsetenv("BREV_ROOT_PREFIX");
}

TEST(ExecuteDir, StartupScanKeepsStepsAndNeverFollowsLinks) {
    FixtureTree exec, outside;
    outside.write("precious/keep.txt", "data");
    exec.write("job_status.h1.12.0", "s");
    exec.write("h1.12.0/out", "o");            // directory of a known step: kept
    exec.write("job_usage.h1.12.0", "u");       // usage of a known step: kept
    exec.write("h1.13.0/out", "o");             // directory without status file: removed
    exec.write("job_usage.h1.14.0", "u");       // usage without status file: removed
    exec.write("h1.12.0.machinefile", "n1\n");  // a known parallel step's hosts: kept
    exec.write("h1.14.0.machinefile", "n1\n");  // hosts without status file: removed
    exec.write("stray", "x");
    symlink(outside.sub("precious").c_str(), exec.sub("h1.15.0").c_str());  // link to a dir
    exec.write("h1.16.0/file", "f");
    symlink(outside.sub("precious").c_str(), exec.sub("h1.16.0/inner").c_str());

    std::vector<std::string> rebuilt;
    int scanned = 0;
    std::string term;
    ASSERT_EQ(cleanup_execute_dir(
                  exec.path(), term, [&](const char* n) { rebuilt.push_back(n); },
                  [&] { ++scanned; }),
              0);
    EXPECT_EQ(term, exec.path() + "/terminated");
    struct stat st;
    ASSERT_EQ(lstat(term.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0022, 0u);  // not writable by group or others
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0], "job_status.h1.12.0");
    EXPECT_EQ(scanned, 1);
    EXPECT_TRUE(exists(exec.sub("h1.12.0/out")));
    EXPECT_TRUE(exists(exec.sub("job_usage.h1.12.0")));
    EXPECT_FALSE(exists(exec.sub("h1.13.0")));
    EXPECT_FALSE(exists(exec.sub("job_usage.h1.14.0")));
    EXPECT_TRUE(exists(exec.sub("h1.12.0.machinefile")));
    EXPECT_FALSE(exists(exec.sub("h1.14.0.machinefile")));
    EXPECT_FALSE(exists(exec.sub("stray")));
    EXPECT_FALSE(exists(exec.sub("h1.15.0")));
    EXPECT_FALSE(exists(exec.sub("h1.16.0")));
    // The targets of the links are untouched.
    EXPECT_TRUE(exists(outside.sub("precious/keep.txt")));
}

TEST(ExecuteDir, TheDaemonsLockStaysAndAnythingElseOfItsNameGoes) {
    struct Case {
        const char* what;
        bool own;  // the daemon's own regular file
        bool dir;
    };
    const Case cases[] = {{"the daemon's lock", true, false}, {"a directory", false, true}, {"another user's file", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.own && !c.dir && geteuid() != 0) {
            // Another user's file needs root; in a CI run the row must not pass unseen.
            if (brevtest::inCi()) ADD_FAILURE() << "cannot run in CI: needs root to give a file to another user";
            continue;
        }
        FixtureTree exec;
        ASSERT_EQ(chmod(exec.path().c_str(), 01777), 0);  // as an execute directory is
        const std::string lock = exec.sub(kExecuteDirLockName);
        if (c.dir) {
            exec.write(std::string(kExecuteDirLockName) + "/inside", "x");
        } else {
            exec.write(kExecuteDirLockName, "");
            if (!c.own) {
                ASSERT_EQ(lchown(lock.c_str(), 65534, 65534), 0);
            }
        }
        std::string term;
        ASSERT_EQ(cleanup_execute_dir(exec.path(), term, [](const char*) {}, [] {}), 0);
        EXPECT_EQ(exists(lock), c.own);
    }
}

// The daemon stopped between moving an ended step's status file into the terminated directory
// and moving its usage file: the usage file follows at the next start, so that the step's final
// report still carries its usage; one the daemon did not write, or one of a step whose usage
// file is there already, is removed as any stray file.
TEST(ExecuteDir, AUsageFileLeftBehindByAnEndedStepJoinsItsStatusFile) {
    struct Case {
        const char* what;
        bool usageInTerminated;
        bool foreign;  // another user's file
        bool moved;
    };
    const Case cases[] = {{"left behind", false, false, true},
                          {"its usage file there already", true, false, false},
                          {"another user's file", false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && geteuid() != 0) {
            if (brevtest::inCi()) ADD_FAILURE() << "cannot run in CI: needs root to give a file to another user";
            continue;
        }
        FixtureTree exec;
        ASSERT_EQ(chmod(exec.path().c_str(), 01777), 0);  // as an execute directory is
        exec.write("terminated/job_status.h1.12.0", "s");
        if (c.usageInTerminated) exec.write("terminated/job_usage.h1.12.0", "old");
        exec.write("job_usage.h1.12.0", "u");
        if (c.foreign) {
            ASSERT_EQ(lchown(exec.sub("job_usage.h1.12.0").c_str(), 65534, 65534), 0);
        }
        std::string term;
        ASSERT_EQ(cleanup_execute_dir(exec.path(), term, [](const char*) {}, [] {}), 0);
        EXPECT_FALSE(exists(exec.sub("job_usage.h1.12.0")));
        EXPECT_EQ(brevtest::readFile(exec.sub("terminated/job_usage.h1.12.0")),
                  c.moved ? "u" : c.usageInTerminated ? "old" : "");
    }
}

TEST(ExecuteDir, WorldWritableTerminatedDirIsTightened) {
    // A terminated directory made before the daemon's first start by whoever could write in
    // the execute directory: nobody but the daemon's user may change what is in it.
    struct Case {
        const char* what;
        bool otherOwner;  // made by another user (only root can make one)
    } cases[] = {{"writable by every user", false}, {"another user's", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && geteuid() != 0) continue;
        FixtureTree exec;
        mkdir(exec.sub("terminated").c_str(), 0777);
        chmod(exec.sub("terminated").c_str(), 0777);
        if (c.otherOwner) {
            ASSERT_EQ(chown(exec.sub("terminated").c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(make_terminated_dir(exec.sub("terminated")), 0);
        struct stat st;
        lstat(exec.sub("terminated").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0022, 0u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    // A link in place of the terminated directory is refused.
    FixtureTree other;
    FixtureTree exec2;
    symlink(other.path().c_str(), exec2.sub("terminated").c_str());
    EXPECT_NE(make_terminated_dir(exec2.sub("terminated")), 0);
}

TEST(ExecuteDir, EnvironmentPathEntries) {
    setenv("PATH", "/usr/bin", 1);
    init_environ();
    EXPECT_STREQ(getenv("PATH"), "/usr/bin:/etc:/usr/etc");
}
