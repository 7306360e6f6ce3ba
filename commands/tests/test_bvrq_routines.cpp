// The routines the commands share: columns, category lists, argument lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QueryRun.h"
#include "commands/CmdUtil.h"
#include "commands/JobQuery.h"

// The sign of a width chooses the rule. A positive width is exact, so twelve letters in 10 are cut
// to ten. A negative one is a minimum, so the same text in -10 stays whole. Both pad "ab" to ten
// places, and 0 neither pads nor cuts.
TEST(CmdColumns, WidthPadsCutsAndResizes) {
    struct {
        int width;
        const char* text;
        const char* out;
    } cases[] = {
        {10, "abcdefghijkl", "abcdefghij"},
        {-10, "abcdefghijkl", "abcdefghijkl"},
        {10, "ab", "ab        "},
        {-10, "ab", "ab        "},
        {0, "ab", "ab"},
    };
    for (auto& c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "x", 1, 1, c.width);
        string out;
        print_with_width(out, &r, c.text, 0);
        EXPECT_EQ(out, c.out) << c.width << " " << c.text;
    }
    DISPLAY_RECORD r;
    set_disp_rec(&r, "x", 1, 1, -11);
    // A negative width grows to fit the text and keeps its sign: 14 characters turn -11 into -14,
    // while 5 characters leave it alone. From 0 the result is the plain length, here 3.
    EXPECT_EQ(resize_disp_rec(&r, "12345678901234"), -14);
    set_disp_rec(&r, "x", 1, 1, -11);
    EXPECT_EQ(resize_disp_rec(&r, "12345"), -11);
    set_disp_rec(&r, "x", 1, 1, 0);
    EXPECT_EQ(resize_disp_rec(&r, "abc"), 3);
    string sep;
    // The same string is passed twice and still ends as one dash, so print_separator replaces its
    // content instead of appending. Width 0 gives one dash as well.
    for (int w : {0, 1}) {
        set_disp_rec(&r, "x", 1, 1, w);
        print_separator(sep, &r, "-");
        EXPECT_EQ(sep, "-");
    }
    std::string big(5000, 'a');
    // This compares addresses: a text that fits the limit comes back as the same pointer. Below, a
    // limit of 4500 still gives 4095 characters, the longest cut result.
    EXPECT_EQ(trunc_string(big.c_str(), 6000), big.c_str());
    EXPECT_EQ(std::strlen(trunc_string(big.c_str(), 4500)), 4095u);
}

TEST(CmdCategories, InvalidAndRepeatedNamesAreAllReported) {
    MyName = "bvrq";
    int chosen[32];
    // Starting from -1 shows that the count is written even when the call fails.
    int count = -1;
    {
        querytest::Capture cap;
        EXPECT_EQ(GetUserFormatList({"%jn", "%jn"}, bvrqCategories, bvrqCategoryCount, chosen, 32, &count), -1);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(cap.err(), "bvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n");
    }
    // The list ends at the first word without a percent sign, so "%jn" after "plain" is not taken
    // and the count is 1.
    EXPECT_EQ(GetUserFormatList({"%st", "plain", "%jn"}, bvrqCategories, bvrqCategoryCount, chosen, 32, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(chosen[0], 16);
    EXPECT_EQ(GetUserFormatList({}, bvrqCategories, bvrqCategoryCount, chosen, 32, &count), -1);
    EXPECT_EQ(count, 0);
    // More words than the caller's array: refused, nothing written past it.
    std::vector<std::string> many(40, "%zz");
    querytest::Capture cap;
    // The array has four places but the call is told three, so small[3] can be read legally as a
    // marker for a write past the limit.
    int small[4] = {0, 0, 0, 0};
    int guard = 12345;
    EXPECT_EQ(GetUserFormatList(many, bvrqCategories, bvrqCategoryCount, small, 3, &count), -1);
    EXPECT_EQ(guard, 12345);
    EXPECT_EQ(small[3], 0);
}

TEST(CmdArguments, ListsStopAtOptionsAndIdentifiersSplit) {
    int n = 0;
    std::vector<std::string> got = GetStrings2({"a", "b", "-x", "c"}, &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(GetStrings2({"-x", "c"}, &n).empty());
    EXPECT_EQ(n, 0);

    // 200 step identifiers and a job; "@suffix" is cut off.
    std::vector<std::string> ids;
    for (int i = 0; i < 200; i++) ids.push_back("hostA.7." + std::to_string(i));
    ids.push_back("hostB.9@elsewhere");
    std::vector<PROC_ID> procs;
    ASSERT_EQ(GetProcs2(ids, procs, &n), 1);
    EXPECT_EQ(n, 201);
    std::vector<std::string> steps, jobs;
    int ns = 0, nj = 0;
    ASSERT_EQ(CreateSteplistJoblist2(steps, jobs, procs, &ns, &nj), 1);
    EXPECT_EQ(ns, 200);
    EXPECT_EQ(nj, 1);
    ASSERT_EQ(steps.size(), 200u);
    EXPECT_EQ(steps[199], "hostA.7.199");
    EXPECT_EQ(jobs, (std::vector<std::string>{"hostB.9"}));
    // Both vectors still hold the results of the call above, so finding them empty proves that an
    // empty input clears them.
    EXPECT_EQ(CreateSteplistJoblist2(steps, jobs, {}, &ns, &nj), 0);
    EXPECT_TRUE(steps.empty() && jobs.empty());

    // A word that is no identifier ends the list: nothing is kept.
    MyName = "bvrq";
    querytest::Capture cap;
    // procs enters with 201 entries and leaves empty, although "hostA.7" was valid. The message
    // shows "x.y" because the suffix is cut off before the check.
    EXPECT_EQ(GetProcs2({"hostA.7", "x.y@z", "hostA.8"}, procs, &n), 0);
    EXPECT_TRUE(procs.empty());
    EXPECT_EQ(cap.err(), "bvrq: 2512-232 The format of character string specified \"x.y\" is not valid for a "
                         "Brevane job or job step.\n");
}
