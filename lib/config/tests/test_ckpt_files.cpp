// Which checkpoint file of a checkpoint path is the newest: the next checkpoint is written
// into the other one, so the newest good one is never overwritten.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "config/CkptOrders.h"
#include "tests/support/TempDir.h"

namespace {

void writeAt(const std::string& path, long when) {
    std::ofstream(path) << "x";
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), tv);
}

TEST(CkptFiles, TagNamesTheNewestCheckpointFile) {
    struct Case {
        const char* what;
        long t0, t1;  // modification times; 0: the file is missing
        int tag;
    };
    const Case cases[] = {
        {"none", 0, 0, 0},          {"only ckpt_0", 1000, 0, 0}, {"only ckpt_1", 0, 1000, 1},
        {"ckpt_0 newer", 2000, 1000, 0}, {"ckpt_1 newer", 1000, 2000, 1},
    };
    for (const Case& c : cases) {
        brevtest::TempDir dir("ckpttag");
        if (c.t0) writeAt(dir.path() + "/ckpt_0", c.t0);
        if (c.t1) writeAt(dir.path() + "/ckpt_1", c.t1);
        EXPECT_EQ(getSnapwellCkptTag(dir.path()), c.tag) << c.what;
    }
}

}  // namespace
