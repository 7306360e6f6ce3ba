// A step's usage file keeps its dispatch usage across a restart, refuses names that are not
// file names, and leaves no half-written file behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "model/DispatchUsage.h"
#include "model/UsageFile.h"
#include "tests/support/TempDir.h"

namespace {

using brevtest::TempDir;

// The record is written through one UsageFile and read through a second one bound to an empty
// DispatchUsage, so the values checked at the end can only have come from disk.
TEST(UsageFileStore, WriteThenReadInANewRecord) {
    TempDir dir;
    DispatchUsage d;
    d.jobUsage.usage.ru_utime_sec = 42;
    d.starterUsage.usage.ru_stime_usec = 7;
    d.update_event(1, string("checkpoint_end"), 1700000000);
    UsageFile f(string(dir.path().c_str()), &d);
    EXPECT_EQ(f.fileName(string("host.12.0")), string((dir.path() + "/job_usage.host.12.0").c_str()));
    EXPECT_EQ(f.fileExists(), 0);
    // The name is valid here, but a file that does not exist yet is a failed read, not an empty
    // usage.
    EXPECT_EQ(f.fileRead(), -1);
    ASSERT_EQ(f.fileWrite(), 0);
    EXPECT_EQ(f.fileExists(), 1);
    EXPECT_NE(access((dir.path() + "/job_usage.host.12.0.tmp").c_str(), F_OK), 0);

    DispatchUsage back;
    UsageFile g(string(dir.path().c_str()), &back);
    g.fileName(string("host.12.0"));
    ASSERT_EQ(g.fileRead(), 0);
    EXPECT_EQ(back.jobUsage.usage.ru_utime_sec, 42);
    EXPECT_EQ(back.starterUsage.usage.ru_stime_usec, 7);
    ASSERT_EQ(back.events.size(), 1u);
    EXPECT_EQ(back.events[0]->name, "checkpoint_end");
    EXPECT_EQ(g.remove(), 0);
    EXPECT_EQ(g.fileExists(), 0);
    // Removing a file that is already gone still returns 0.
    EXPECT_EQ(g.remove(), 0);
}

TEST(UsageFileStore, NamesThatAreNotFileNamesAndBrokenFilesAreRefused) {
    TempDir dir;
    DispatchUsage d;
    UsageFile f(string(dir.path().c_str()), &d);
    // A refused name gives back an empty string, and the write and read that follow must then
    // fail.
    for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(f.fileName(string(bad)).empty());
        EXPECT_EQ(f.fileWrite(), -1);
        EXPECT_EQ(f.fileRead(), -1);
    }
    f.fileName(string("h.1.0"));
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // read.
    std::ofstream(f.path.c_str()) << "not a usage record";
    EXPECT_EQ(f.fileRead(), -1);
    // A link in place of the file is not followed.
    std::string link = dir.path() + "/job_usage.h.2.0";
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    f.fileName(string("h.2.0"));
    EXPECT_EQ(f.fileRead(), -1);
    // The link's target normally exists, so a check that followed the link would give 1.
    EXPECT_EQ(f.fileExists(), 0);
}

}  // namespace
