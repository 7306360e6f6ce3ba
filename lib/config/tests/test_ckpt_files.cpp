// Which checkpoint file of a checkpoint path is the newest: the next checkpoint is written
// into the other one, so the newest good one is never overwritten.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "config/CkptOrders.h"
#include "core/CkptFileHeader.h"
#include "tests/support/TempDir.h"

namespace {

void writeAt(const std::string& path, long when, const std::string& bytes = "x") {
    std::ofstream(path, std::ios::binary) << bytes;
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), tv);
}

// A checkpoint as the checkpoint starter program writes it, of generation `g`; `cut` bytes
// short of its whole length (a write that stopped).
std::string checkpoint(uint64_t g, size_t cut = 0) {
    std::string body = "argv bvckptstarter ...\n";
    std::string all = brev::ckptFileHead(-1, g, body.size()) + body;
    return all.substr(0, all.size() - cut);
}

// A file of the first format: its 16-byte head and no generation.
std::string firstFormat() {
    std::string head("BVCKPT01", 8);
    int32_t words[2] = {1, -1};
    head.append(reinterpret_cast<const char*>(words), 8);
    return head + "argv bvckptstarter ...\n";
}

TEST(CkptFiles, TagNamesTheNewestCheckpointFile) {
    struct Case {
        const char* what;
        long t0, t1;  // modification times; 0: the file is missing
        std::string b0, b1;
        int tag;
    };
    const std::string plain = "x";
    const Case cases[] = {
        // Files that carry no generation: their times decide.
        {"none", 0, 0, plain, plain, 0},
        {"only ckpt_0", 1000, 0, plain, plain, 0},
        {"only ckpt_1", 0, 1000, plain, plain, 1},
        {"ckpt_0 newer", 2000, 1000, plain, plain, 0},
        {"ckpt_1 newer", 1000, 2000, plain, plain, 1},
        {"first format, ckpt_1 newer", 1000, 2000, firstFormat(), firstFormat(), 1},
        // The generation decides, whatever the clock said.
        {"clock stepped back after ckpt_0", 2000, 1000, checkpoint(1), checkpoint(2), 1},
        {"clock stepped back after ckpt_1", 1000, 2000, checkpoint(4), checkpoint(3), 0},
        {"both in one second", 1000, 1000, checkpoint(1), checkpoint(2), 1},
        {"a generation is newer than the first format", 1000, 2000, checkpoint(1), firstFormat(), 0},
        // A checkpoint cut short is none, however new it looks.
        {"ckpt_1 body cut short", 1000, 2000, checkpoint(1), checkpoint(2, 5), 0},
        {"ckpt_1 head cut short", 1000, 2000, checkpoint(1), checkpoint(2).substr(0, 20), 0},
        {"ckpt_1 only part of the magic", 1000, 2000, checkpoint(1), "BVCK", 0},
        {"ckpt_1 empty", 1000, 2000, checkpoint(1), "", 0},
        {"first format cut in its head", 1000, 2000, checkpoint(1), firstFormat().substr(0, 12), 0},
        {"ckpt_0 cut short", 2000, 1000, checkpoint(3, 1), checkpoint(2), 1},
        {"both cut short", 1000, 2000, "", checkpoint(2, 1), 0},
    };
    for (const Case& c : cases) {
        brevtest::TempDir dir("ckpttag");
        if (c.t0) writeAt(dir.path() + "/ckpt_0", c.t0, c.b0);
        if (c.t1) writeAt(dir.path() + "/ckpt_1", c.t1, c.b1);
        EXPECT_EQ(getSnapwellCkptTag(dir.path()), c.tag) << c.what;
    }
}

}  // namespace
