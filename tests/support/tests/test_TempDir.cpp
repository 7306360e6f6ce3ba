// The shared temporary directory removes its whole tree, and never what a link in it names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/TempDir.h"

using brevtest::TempDir;

namespace {
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
}  // namespace

TEST(TempDir, RemovesNestedTreesButNotWhatALinkNames) {
    TempDir outside("outside");
    ASSERT_TRUE(outside.made());
    std::ofstream(outside.file("keep")) << "data";
    std::string inner;
    {
        TempDir d;
        ASSERT_TRUE(d.made());
        inner = d.path();
        ASSERT_EQ(mkdir(d.file("a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(d.file("a/b").c_str(), 0755), 0);
        std::ofstream(d.file("a/b/f")) << "x";
        // A directory without any permission, as a job's files can leave one.
        ASSERT_EQ(mkdir(d.file("closed").c_str(), 0755), 0);
        std::ofstream(d.file("closed/f")) << "x";
        ASSERT_EQ(chmod(d.file("closed").c_str(), 0), 0);
        ASSERT_EQ(symlink(outside.path().c_str(), d.file("a/to_dir").c_str()), 0);
        ASSERT_EQ(symlink(outside.file("keep").c_str(), d.file("to_file").c_str()), 0);
    }
    EXPECT_FALSE(exists(inner));
    EXPECT_TRUE(exists(outside.file("keep")));
}

TEST(TempDir, RemoveTreeTakesAPlainFileAndAMissingPath) {
    TempDir d;
    std::ofstream(d.file("f")) << "x";
    EXPECT_TRUE(brevtest::removeTree(d.file("f")));
    EXPECT_FALSE(exists(d.file("f")));
    EXPECT_TRUE(brevtest::removeTree(d.file("missing")));
}
