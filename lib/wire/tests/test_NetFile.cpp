// One file over a stream: the contents arrive whole, one file fills one record, and a
// transfer that cannot complete is reported as a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "tests/support/TempDir.h"

namespace {

using brevtest::TempDir;

std::string readFile(const std::string& p) {
    std::string out;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace

TEST(NetFile, FilesOfSeveralSizesArriveWholeOneRecordEach) {
    TempDir dir;
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    BvStream sender(a, true), receiver(b, true);
    // Empty, a single partial block, and more than two blocks.
    std::vector<std::string> contents = {"", "short\n", std::string(NetFile::blockSize * 2 + 17, 'x')};
    for (size_t i = 0; i < contents[2].size(); i++) contents[2][i] = (char)('a' + i % 23);

    std::thread writer([&] {
        for (size_t i = 0; i < contents.size(); i++) {
            std::string p = dir.path() + "/src" + std::to_string(i);
            FILE* f = fopen(p.c_str(), "wb");
            fwrite(contents[i].data(), 1, contents[i].size(), f);
            fclose(f);
            FileDesc* fd = FileDesc::open(p.c_str(), O_RDONLY, 0);
            NetFile nf(p.c_str(), fd, sender);
            EXPECT_EQ(nf.send(), (long long)contents[i].size());
            delete fd;
        }
    });
    for (size_t i = 0; i < contents.size(); i++) {
        std::string p = dir.path() + "/dst" + std::to_string(i);
        FileDesc* fd = FileDesc::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(fd, nullptr);
        if (i > 0) {
            ASSERT_TRUE(receiver.skiprecord());
        }
        NetFile nf(p.c_str(), fd, receiver);
        EXPECT_EQ(nf.receive(), (long long)contents[i].size());
        EXPECT_EQ(nf.bytes(), contents[i].size());
        delete fd;
        EXPECT_EQ(readFile(p), contents[i]);
    }
    writer.join();
}

// A transfer whose one block of ten bytes does not match the announced size fails: short of
// it (the ten bytes are kept), or longer than it (refused before anything is written).
TEST(NetFile, BlocksThatDoNotMatchTheAnnouncedSizeFail) {
    struct Case {
        unsigned long long announced;
        size_t kept;
    } cases[] = {{100, 10}, {4, 0}};
    for (const Case& c : cases) {
        TempDir dir;
        datum d = {nullptr, 0};
        BvStream s(&d, XDR_ENCODE);
        unsigned long long size = c.announced;
        char ten[10] = "123456789";
        datum block = {ten, 10};
        ASSERT_TRUE(s.route(size) && s.route(block) && s.endofrecord(TRUE));
        std::vector<char> bytes(s.memoryBytes());
        datum in = {bytes.data(), (int)bytes.size()};
        BvStream r(&in, XDR_DECODE);
        std::string p = dir.path() + "/dst";
        FileDesc* fd = FileDesc::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        NetFile nf(p.c_str(), fd, r);
        EXPECT_EQ(nf.receive(), -1) << c.announced;
        EXPECT_EQ(nf.bytes(), c.kept) << c.announced;
        delete fd;
        if (c.kept == 0) {
            EXPECT_EQ(readFile(p), "");
        }
    }
}
