/*
 * Runs the debug log against a real file: the fixture makes a Printer the process-wide target of
 * dprintfx, and the log tests write through it and read the file back to compare its text. Mask,
 * printer and command name are shared by the whole process, so SetUp sets them afresh before a
 * test and TearDown takes the printer out again. Size limits, threads, held lines and catalogue
 * texts are judged by what reaches the log and its .old file. Flag parsing and the BitVector test
 * look at returned values instead.
 */
#include <gtest/gtest.h>

#include <deque>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/BitVector.h"
#include "core/BvError.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"

namespace {

// Opens the file anew on each call, so it sees what has been written so far. A file that does not
// exist reads as an empty text, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts newlines, so a last line that lacks its newline is not counted.
int countLines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

class LogTest : public ::testing::Test {
protected:
    brevtest::TempDir tmp{"brev_logtest"};
    // Initialised from tmp, which must therefore stay declared before it.
    std::string dir = tmp.path(), log;
    Printer* printer = nullptr;

    void SetUp() override {
        ASSERT_TRUE(tmp.made());
        log = dir + "/TestLog";
        printer = new Printer;
        // A limit of 0 keeps the log in one file: the burst test below writes more than 110000
        // bytes and finds them all there.
        ASSERT_EQ(printer->openLog(log.c_str(), 0, 1), 0);
        // Without stamps the tests can compare the whole text of the log.
        printer->setTimestamps(false);
        dprintf_set_printer(printer);
        dprintf_set_mask(D_ALWAYS);
        dprintf_init("/usr/sbin/Brev_test");
    }
    void TearDown() override {
        // The printer is taken out before it is deleted, or a later dprintfx would write through a
        // dead object. If SetUp stopped early the pointer is still null, and deleting it does
        // nothing.
        dprintf_set_printer(nullptr);
        delete printer;
    }
};

// Each case tries the plain form and the catalogue form under one mask; both must agree with
// dprintf_flag_is_set.
TEST_F(LogTest, MaskDecidesWhatIsWritten) {
    struct Case {
        uint64_t mask;
        uint64_t flags;
        bool written;
    };
    const Case cases[] = {
        {D_ALWAYS, D_ALWAYS, true},
        {D_ALWAYS, D_LOCKING, false},
        {D_ALWAYS | D_LOCKING, D_LOCKING, true},
        {D_ALWAYS | D_LOCKING, D_XDR, false},
        {D_ALWAYS, D_ALWAYS | D_LOCKING, true},             // any shared bit
        {D_ALWAYS, D_REFCOUNT, false},
        {D_ALWAYS | D_REFCOUNT, D_REFCOUNT, true},
        {D_ALWAYS | D_TRANSACTION, D_TRANSACTION, true},     // a bit above the low 32
        {D_ALWAYS | D_TRANSACTION, D_TRANSACTION << 1, false},
        {D_ALWAYS | D_LOCKING, D_LOCKING << 32, false},      // same bit of the other word
        {D_ALWAYS, 0, true},                                 // no flag counts as D_ALWAYS
        {D_ALWAYS, D_CATALOG, true},                         // the catalogue marker is no flag
    };
    // A running total, since the log is not emptied between cases. Seven cases are written with
    // two lines each, so it ends at 14.
    int expectLines = 0;
    for (const Case& c : cases) {
        dprintf_set_mask(c.mask);
        EXPECT_EQ(dprintf_flag_is_set(c.flags), c.written ? 1 : 0) << std::hex << c.flags;
        // The cast matches %llx, because uint64_t may be plain unsigned long.
        dprintfx(c.flags, "line %llx\n", (unsigned long long)c.flags);
        expectLines += c.written;
        EXPECT_EQ(countLines(slurp(log)), expectLines) << std::hex << c.flags;
        // The two numbers after the flags are the catalogue set and the message in it; the text
        // after them is the default.
        dprintfx(c.flags, 1, 2, "%1$s catalogue line\n", "the");
        expectLines += c.written;
        EXPECT_EQ(countLines(slurp(log)), expectLines) << std::hex << c.flags;
    }
}

TEST_F(LogTest, CatalogueFormUsesTheDefaultTextWithPositions) {
    dprintfx(D_ALWAYS | D_PROCESS, 28, 1, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n", dprintf_command(), 11);
    // The positions, not the order of the arguments, decide the output: %2$s puts "second" first.
    dprintfx(D_ALWAYS, 1, 2, "%2$s then %1$s\n", "first", "second");
    dprintfx(D_LOCKING, 1, 3, "%1$s: not shown\n", dprintf_command());  // 0x20 is off
    EXPECT_EQ(slurp(log),
              "Brev_test: 2539-477 Cannot fork child process. errno = 11\n"
              "second then first\n");
    string buf;
    dprintfToBuf(buf, D_LOCKING, 1, 3, "%1$s: %2$d\n", "x", 5);
    EXPECT_EQ(buf, "x: 5\n") << "formatting into a buffer ignores the mask";
}

TEST_F(LogTest, CatalogueTextReplacesTheDefaultWhenPresent) {
    std::string msg = dir + "/brev.msg", cat = dir + "/brev.cat";
    {
        std::ofstream o(msg);
        // The doubled backslash leaves a literal \n in the message source, which gencat turns into
        // the newline of the message; the real newline after it ends the source line.
        o << "$set 28\n1 %2$d from the catalogue for %1$s\\n\n";
    }
    if (access("/usr/bin/gencat", X_OK) != 0) BREV_SKIP_UNLESS_CI("gencat is not available");
    ASSERT_TRUE(brevtest::ranOk(brevtest::runProgram({"/usr/bin/gencat", cat, msg})));
    ASSERT_EQ(dprintf_open_catalogue(cat.c_str()), 0);
    dprintfx(D_ALWAYS, 28, 1, "%1$s: default %2$d\n", "Brev_test", 5);
    // Set 28 holds message 1 alone, so message 2 falls back to its default text even while the
    // catalogue is open.
    dprintfx(D_ALWAYS, 28, 2, "%1$s: not in the catalogue\n", "Brev_test");
    dprintf_close_catalogue();
    // The same message as the first call: once the catalogue is closed its default text is back.
    dprintfx(D_ALWAYS, 28, 1, "%1$s: default %2$d\n", "Brev_test", 6);
    EXPECT_EQ(slurp(log), "5 from the catalogue for Brev_test\n"
                          "Brev_test: not in the catalogue\n"
                          "Brev_test: default 6\n");
    EXPECT_NE(dprintf_open_catalogue((dir + "/none.cat").c_str()), 0);
}

TEST_F(LogTest, ParseFlags) {
    struct Case {
        const char* value;
        uint64_t mask;
        const char* unknown;
    };
    // Words are split at blanks or commas, in either case of letters, and may be numbers; a
    // leading minus takes a flag away. D_ALWAYS is in each result, even when asked to be removed,
    // and unknown words are gathered with a blank between them.
    const Case cases[] = {
        {"", D_ALWAYS, ""},
        {"D_LOCKING D_XDR", D_ALWAYS | D_LOCKING | D_XDR, ""},
        {"d_locking,0x100000", D_ALWAYS | D_LOCKING | D_JOB, ""},
        {"D_ALL -D_XDR", D_ALL & ~D_XDR, ""},
        {"D_BOGUS D_THREAD junk", D_ALWAYS | D_THREAD, "D_BOGUS junk"},
        {"-D_ALWAYS", D_ALWAYS, ""},
    };
    for (const Case& c : cases) {
        string unknown;
        EXPECT_EQ(dprintf_parse_flags(c.value, &unknown), c.mask) << c.value;
        EXPECT_EQ(unknown, c.unknown) << c.value;
    }
}

TEST_F(LogTest, SizeLimitMovesTheFullLogToOld) {
    ASSERT_EQ(printer->openLog(log.c_str(), 200, 1), 0);
    printer->setTimestamps(false);
    // 49 characters and the newline make 50 bytes, so the fourth line reaches the limit of 200.
    std::string line(49, 'x');
    for (int i = 0; i < 5; ++i) dprintfx(D_ALWAYS, "%s\n", line.c_str());
    // Four lines reach the limit: they went to .old, the fifth starts the fresh log.
    EXPECT_EQ(countLines(slurp(log + ".old")), 4);
    EXPECT_EQ(countLines(slurp(log)), 1);
    // The fresh log already holds one line: three more bring it to 200 bytes and move it, and the
    // fourth starts the next log. The .old file is replaced, not added to, so it has 4 lines again
    // and not 8.
    for (int i = 0; i < 4; ++i) dprintfx(D_ALWAYS, "%s\n", line.c_str());
    EXPECT_EQ(countLines(slurp(log + ".old")), 4);
    EXPECT_EQ(countLines(slurp(log)), 1);
    // A file copied into the log (a starter's log merged into the starter log) counts too:
    // the log that reached its limit moves on, and a copy larger than the limit stays whole.
    std::string part = dir + "/part";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // dcopy reads it: 300 characters and a newline, 301 bytes.
    std::ofstream(part) << std::string(300, 'c') << "\n";
    EXPECT_EQ(printer->dcopy(part.c_str()), 0);
    EXPECT_EQ(slurp(log), "") << "the log with the copy reached the limit";
    EXPECT_EQ(slurp(log + ".old").size(), 50u + 301u);
    dprintfx(D_ALWAYS, "%s\n", line.c_str());
    EXPECT_EQ(countLines(slurp(log)), 1);

    // What another writer adds to the file counts too, once the file's size is read again:
    // within a few tens of lines.
    ASSERT_EQ(printer->openLog(log.c_str(), 4000, 1), 0);
    dprintfx(D_ALWAYS, "%s\n", line.c_str());
    // These 5001 bytes go past the printer, which cannot know of them until it reads the file's
    // size again.
    std::ofstream(log, std::ios::app) << std::string(5000, 'o') << "\n";
    int written = 0;
    // The earlier .old file has no 'o' in it, so finding one proves that the other writer's text
    // was moved. The bound of 100 ends the loop if that does not happen.
    while (written < 100 && slurp(log + ".old").find('o') == std::string::npos) {
        dprintfx(D_ALWAYS, "%s\n", line.c_str());
        ++written;
    }
    // The printer's own lines would reach 4000 bytes only after 79 turns (80 lines of 50 bytes
    // with the one before the loop), so a move within 32 shows that the foreign bytes were
    // counted.
    EXPECT_LE(written, 32) << "the other writer's part never counted";
    EXPECT_LT(slurp(log).size(), 4000u);
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; ++i) dprintfx(D_ALWAYS, "thread %d line %d %s\n", t, i, "payload-payload-payload");
        });
    for (auto& t : ts) t.join();
    std::ifstream f(log);
    std::string l;
    int n = 0;
    while (std::getline(f, l)) {
        ++n;
        int t, i;
        char p[64];
        // A line torn or mixed with another fails to give three fields or has a wrong payload. The
        // width 63 leaves room in p for the ending null.
        ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d %63s", &t, &i, p), 3) << l;
        EXPECT_STREQ(p, "payload-payload-payload");
    }
    // 8 threads with 200 lines each; a lost line or a split one changes the count.
    EXPECT_EQ(n, 1600);
}

// Held lines reach the log together when the last hold ends, in the order written, other
// threads' lines among them; a long burst goes out in pieces while held; a copy into the log
// and an ordered write keep their places after what is held.
TEST_F(LogTest, HeldLinesAreWrittenTogetherInTheirOrder) {
    std::string other = dir + "/part";
    std::ofstream(other) << "copied\n";
    {
        HeldLog outer;
        dprintfx(D_ALWAYS, "one\n");
        {
            HeldLog inner;
            // Joined at once, so that "two" has a fixed place between "one" and "three". The end
            // of the inner hold right after must not write anything yet.
            std::thread([] { dprintfx(D_ALWAYS, "two\n"); }).join();
        }
        EXPECT_EQ(slurp(log), "") << "the outer hold still holds";
        dprintfx(D_ALWAYS, "three\n");
        // The copy first pushes out the three held lines, then adds the file, all while the outer
        // hold goes on.
        EXPECT_EQ(printer->dcopy(other.c_str()), 0);
        EXPECT_EQ(slurp(log), "one\ntwo\nthree\ncopied\n");
        dprintfx(D_ALWAYS, "four\n");
    }
    std::string before = "one\ntwo\nthree\ncopied\nfour\n";
    EXPECT_EQ(slurp(log), before);
    {
        HeldLog burst;
        for (int i = 0; i < 2000; ++i) dprintfx(D_ALWAYS, "burst line %04d %s\n", i, std::string(40, 'b').c_str());
        size_t written = slurp(log).size();
        EXPECT_GT(written, before.size() + 60000) << "a long burst is not kept whole";
        // Strictly less than the full 114000 bytes of the burst: some lines must still be held at
        // this point.
        EXPECT_LT(written, before.size() + 2000 * 57) << "nor written line by line";
        dprintfx(D_ALWAYS, "last\n");
        // Writes what is held without ending the hold, so the file is complete inside the block;
        // the 5 extra bytes are "last\n".
        printer->writeHeldNow();
        std::string all = slurp(log);
        EXPECT_EQ(all.size(), before.size() + 2000 * 57 + 5);
        EXPECT_EQ(all.substr(all.size() - 5), "last\n");
    }
    std::ifstream f(log);
    std::string l;
    // Steps over the five lines written before the burst.
    for (int i = 0; i < 5; ++i) std::getline(f, l);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(std::getline(f, l));
        char want[32];
        std::snprintf(want, sizeof want, "burst line %04d ", i);
        // rfind from position 0 can match only at the start, so this asks whether the line begins
        // with the wanted number.
        ASSERT_EQ(l.rfind(want, 0), 0u) << l;
    }
}

TEST_F(LogTest, TimeStampOnEveryLineOfAFileLog) {
    printer->setTimestamps(true);
    dprintfx(D_ALWAYS, "one\ntwo\n");
    std::string s = slurp(log);
    ASSERT_EQ(countLines(s), 2);
    // "MM/DD HH:MM:SS " before each line.
    EXPECT_EQ(s[2], '/');
    // The stamp takes 15 characters, so the text starts at 15; "one\n" ends at 19, and the second
    // stamp puts "two\n" at 34.
    EXPECT_EQ(s.substr(15, 4), "one\n");
    EXPECT_EQ(s.substr(19 + 15, 4), "two\n");
}

TEST_F(LogTest, DcopyAppendsAFileToTheLog) {
    std::string other = dir + "/part";
    {
        std::ofstream o(other);
        o << "copied line\n";
    }
    dprintfx(D_ALWAYS, "before\n");
    EXPECT_EQ(printer->dcopy(other.c_str()), 0);
    // A missing file gives -1 and leaves the log as it was, as the comparison below shows.
    EXPECT_EQ(printer->dcopy((dir + "/missing").c_str()), -1);
    EXPECT_EQ(slurp(log), "before\ncopied line\n");
    PrinterToStdout out;
    EXPECT_EQ(out.dcopy(const_cast<char*>(other.c_str())), -1) << "a plain FILE sink does not copy";
    EXPECT_STREQ(out.getName(), "stdout");
    EXPECT_EQ(out.open(nullptr), 0);
    // The file sinks write each message at once: there is no queue to hand over, and a list
    // handed to them is neither written nor taken.
    std::deque<string> list{string("queued\n")};
    printer->sink()->dequeueMsgList(list);
    printer->sink()->printQueues(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(slurp(log), "before\ncopied line\n");
}

TEST_F(LogTest, ErrorExplainsItsChain) {
    BvError* first = new BvError(2, "cannot open %s", "/spool/job_queue");
    BvError second(1, D_ALWAYS == 1 ? BvError::BV_ERROR : BvError::BV_INFO, first, 1, 40,
                   "%1$s: queue not available\n", "Brev_test");
    // The newer error comes first, then the one it was built on, whose text gets the newline it
    // lacks.
    EXPECT_EQ(second.explain(), "Brev_test: queue not available\ncannot open /spool/job_queue\n");
    BvError copy(second);
    EXPECT_EQ(copy.explain(), second.explain());
    // Given flags, explain writes the chain to the log instead of just returning it.
    copy.explain((long long)D_ALWAYS);
    EXPECT_EQ(slurp(log), second.explain().str());
}

TEST(BitVector, SetClearAndSearch) {
    // 70 is no multiple of 32 or 64, so the last word of the bits is partly used whichever size it
    // has.
    BitVector b(70);
    EXPECT_EQ(b.first_set(), -1);
    EXPECT_EQ(b.first_clear(), 0);
    b.set(0);
    b.set(33);
    b.set(69);
    b.set(70);  // outside: ignored
    b.set(-1);
    EXPECT_EQ(b.count(), 3);
    EXPECT_EQ(b.test(33), 1);
    EXPECT_EQ(b.test(70), 0);
    EXPECT_EQ(b.first_clear(), 1);
    b.clear(0);
    EXPECT_EQ(b.first_set(), 33);
    b.setAll();
    // Bits beyond the 70th must not be counted, nor found as clear ones by the search below.
    EXPECT_EQ(b.count(), 70);
    EXPECT_EQ(b.first_clear(), -1);
    b.resize(3);
    EXPECT_EQ(b.count(), 3);
    // The bits cut off by the shrink to 3 were set; growing again must not bring them back.
    b.resize(40);
    EXPECT_EQ(b.count(), 3) << "grown bits are clear";
    EXPECT_EQ(b.toString().substr(0, 5), "11100");
}

}  // namespace
