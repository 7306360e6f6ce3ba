#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/FileReplace.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/filereplace.XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string put(const std::string& name, const std::string& text) const {
        std::ofstream(path + "/" + name) << text;
        return path + "/" + name;
    }
};

// The file is replaced whole with the mode given; through a link, absolute or relative, the
// file behind it is, and the link stays.
TEST(FileReplace, TheFileBehindItsLinksIsReplacedAndTheLinkStays) {
    Dir d;
    const std::string real = d.put("real.cfg", "old\n");
    ASSERT_EQ(mkdir((d.path + "/etc").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string link;  // what the link holds; empty: the file itself is named
    } cases[] = {{"plain", ""}, {"absolute link", real}, {"relative link", "../real.cfg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string named = real;
        if (!c.link.empty()) {
            named = d.path + "/etc/Brev.cfg";
            unlink(named.c_str());
            ASSERT_EQ(symlink(c.link.c_str(), named.c_str()), 0);
        }
        const std::string text = std::string("new for ") + c.name + "\n";
        ASSERT_TRUE(brev::replaceFile(named, text, 0640));
        EXPECT_EQ(slurp(real), text);
        struct stat st {};
        ASSERT_EQ(lstat(named.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), !c.link.empty());
        ASSERT_EQ(stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // No temporary file is left beside the file or the link.
    EXPECT_EQ(brev::fileBehindLinks(d.path + "/etc/Brev.cfg"), real);
    auto entries = [](const std::string& dir) {
        return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
    };
    EXPECT_EQ(entries(d.path), 2);  // real.cfg and etc
    EXPECT_EQ(entries(d.path + "/etc"), 1);
}

// A file whose directory cannot be written is left as it was, and the failure is said.
TEST(FileReplace, AFileThatCannotBeReplacedIsLeftAsItWas) {
    Dir d;
    const std::string f = d.put("a.cfg", "kept\n");
    EXPECT_FALSE(brev::replaceFile(d.path + "/no/such/dir/a.cfg", "x", 0644));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(slurp(f), "kept\n");
}

}  // namespace
