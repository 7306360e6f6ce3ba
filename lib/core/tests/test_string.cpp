/*
 * Tests the project's own string class, mainly where its two ways of storing text meet: up to 23
 * characters inside the object, longer ones on the heap. Copies, moves, appends and assignments
 * are tried on both sides of that boundary, also with a string as its own source. The rest fixes
 * the answers for null, negative and out-of-range input, and the last test covers kernelPath,
 * which keeps state for the life of the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "core/KernelPath.h"
#include "core/String.h"

namespace {

TEST(String, InlineBufferUpTo23Characters) {
    // The longest text that fits inline and the shortest that does not.
    const std::string t23(23, 'a'), t24(24, 'b');
    string s(t23.c_str());
    EXPECT_EQ(s.capacity(), 23);
    EXPECT_EQ(s.length(), 23);
    string h(t24.c_str());
    EXPECT_GE(h.capacity(), 24);
    EXPECT_EQ(h.str(), t24);
    // Growing across the boundary keeps the text.
    s += 'z';
    EXPECT_EQ(s.str(), t23 + "z");
}

TEST(String, ValueSemantics) {
    const std::string longText(100, 'q');
    // One text is held inline and one on the heap, so both kinds of storage go through each step.
    for (const std::string& text : {std::string("short"), longText}) {
        string a(text.c_str());
        string b(a);
        b += "!";
        EXPECT_EQ(a.str(), text) << "copy is independent";
        string c(std::move(b));
        EXPECT_EQ(c.str(), text + "!");
        // A moved-from string is promised to be empty, not just valid.
        EXPECT_TRUE(b.empty());
        string d;
        d = c;
        string& same = d;
        d = same;  // self-assignment
        EXPECT_EQ(d, c);
        d = std::move(c);
        EXPECT_EQ(d.str(), text + "!");
        string e("x");
        // The source points into the target's own buffer, which must not be released or
        // overwritten before it is read.
        e = e.c_str() + 0;  // assigning its own text
        EXPECT_EQ(e, "x");
    }
}

// The inline buffer and the heap pointer share their bytes: every way of moving and assigning
// between a text held inline and one on the heap keeps both sides whole.
TEST(String, MovesAndAssignmentsBetweenInlineAndHeapTexts) {
    const std::string shortText("inline"), longText(60, 'h');
    for (const std::string& from : {shortText, longText})
        for (const std::string& to : {shortText, longText}) {
            string a(from.c_str()), b(to.c_str());
            // The target may own a heap block already, and the source may hand one over; the four
            // pairs cover each combination.
            b = std::move(a);
            EXPECT_EQ(b.str(), from) << from.size() << " moved onto " << to.size();
            EXPECT_TRUE(a.empty());
            a = "again";
            EXPECT_EQ(a.str(), "again");
            string c(to.c_str());
            c = b;
            EXPECT_EQ(c.str(), from);
            // Source and target overlap by all but one character: "inline" must become "nline".
            c = c.c_str() + 1;  // a tail of its own text
            EXPECT_EQ(c.str(), from.substr(1));
        }
}

TEST(String, ConcatenationAndSelfAppend) {
    string a("job");
    // Integers become their decimal text here, not a length or a character code.
    string b = a + "." + string(12) + '.' + string(3LL);
    EXPECT_EQ(b, "job.12.3");
    EXPECT_EQ("x" + a, "xjob");
    // 20 characters are inline, and doubled to 40 they no longer fit in 23.
    string self(std::string(20, 'r').c_str());
    self += self;  // crosses into the heap while reading itself
    EXPECT_EQ(self.str(), std::string(40, 'r'));
    self += self;
    EXPECT_EQ(self.length(), 80);
}

TEST(String, FromIntegers) {
    struct Case {
        long long v;
        const char* text;
    };
    // The lowest long long has no positive counterpart, so a conversion that simply negates would
    // fail on it. It is written as a subtraction because its digits alone do not fit the type.
    const Case cases[] = {{0, "0"}, {-1, "-1"}, {2147483647LL, "2147483647"},
                          {-9223372036854775807LL - 1, "-9223372036854775808"}};
    for (const Case& c : cases) EXPECT_EQ(string(c.v), c.text);
    EXPECT_EQ(string(-2147483647 - 1), "-2147483648");
}

TEST(String, NullAndLengthForms) {
    EXPECT_TRUE(string((const char*)nullptr).empty());
    EXPECT_EQ(string("abcdef", 3), "abc");
    // A negative length counts as zero.
    EXPECT_TRUE(string("abc", -1).empty());
    string s("x");
    s = (const char*)nullptr;
    EXPECT_TRUE(s.empty());
}

TEST(String, CompareFindSubstr) {
    EXPECT_TRUE(string("abc") < string("abd"));
    EXPECT_TRUE(string("ab") < "abc");
    EXPECT_FALSE(string("b") < "a");
    EXPECT_TRUE(string("a") != "b");
    string s("node1.cluster.org");
    // Positions are signed: the dots are at 5 and 13, and a text not found gives -1.
    EXPECT_EQ(s.find('.'), 5);
    EXPECT_EQ(s.rfind('.'), 13);
    EXPECT_EQ(s.find("cluster"), 6);
    EXPECT_EQ(s.find("zzz"), -1);
    EXPECT_EQ(s.substr(0, 5), "node1");
    EXPECT_EQ(s.substr(14), "org");
    // A start beyond the end gives an empty text, and an index beyond it (below) reads as a null
    // character.
    EXPECT_EQ(s.substr(99), "");
    EXPECT_TRUE(s.startsWith("node"));
    EXPECT_TRUE(s.endsWith(".org"));
    EXPECT_EQ(s[100], '\0');
    string t("  Mixed Case \n");
    EXPECT_EQ(t.trim().toLower(), "mixed case");
}

TEST(String, FormatLongOutput) {
    std::string big(600, 'm');
    string s = string::format("%1$s:%2$d:%1$s", big.c_str(), 7);
    // The result has 600 + 3 + 600 = 1203 characters, with the first argument used twice through
    // its position.
    EXPECT_EQ(s.str(), big + ":7:" + big);
}

TEST(String, HashesByText) {
    std::unordered_set<string> set;
    set.insert(string("a"));
    set.insert(string(std::string(50, 'l').c_str()));
    EXPECT_EQ(set.count(string("a")), 1u);
    // Another object with equal text, built another way, must be found: the hash follows the
    // characters, not the address of the heap block.
    EXPECT_EQ(set.count(string(std::string(50, 'l'))), 1u);
    EXPECT_EQ(set.count(string("b")), 0u);
}

// Needs to make the first kernelPath call of the process: a call before it would have fixed the
// prefix already.
TEST(KernelPath, PrefixFromTheEnvironmentOnce) {
    setenv("BREV_ROOT_PREFIX", "/fixture/root//", 1);
    // The slashes ending the prefix are dropped, so one slash joins the two parts.
    EXPECT_EQ(brev::kernelPath("/proc/meminfo"), "/fixture/root/proc/meminfo");
    setenv("BREV_ROOT_PREFIX", "/other", 1);
    EXPECT_EQ(brev::kernelPath(string("/sys")), "/fixture/root/sys") << "read once";
}

}  // namespace
