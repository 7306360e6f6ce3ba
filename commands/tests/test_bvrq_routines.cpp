// The routines the commands share: columns, category lists, argument lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QueryRun.h"
#include "commands/CmdUtil.h"
#include "commands/JobQuery.h"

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
    EXPECT_EQ(resize_disp_rec(&r, "12345678901234"), -14);
    set_disp_rec(&r, "x", 1, 1, -11);
    EXPECT_EQ(resize_disp_rec(&r, "12345"), -11);
    set_disp_rec(&r, "x", 1, 1, 0);
    EXPECT_EQ(resize_disp_rec(&r, "abc"), 3);
    string sep;
    for (int w : {0, 1}) {
        set_disp_rec(&r, "x", 1, 1, w);
        print_separator(sep, &r, "-");
        EXPECT_EQ(sep, "-");
    }
    std::string big(5000, 'a');
    EXPECT_EQ(trunc_string(big.c_str(), 6000), big.c_str());
    EXPECT_EQ(std::strlen(trunc_string(big.c_str(), 4500)), 4095u);
}

TEST(CmdCategories, InvalidAndRepeatedNamesAreAllReported) {
    MyName = "bvrq";
    int chosen[32];
    int count = -1;
    char a[] = "%jn", b[] = "%jn", c[] = "plain", d[] = "%st";
    {
        querytest::Capture cap;
        char* list[] = {a, b, nullptr};
        EXPECT_EQ(GetUserFormatList(list, bvrqCategories, bvrqCategoryCount, chosen, 32, &count), -1);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(cap.err(), "bvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n");
    }
    char* list2[] = {d, c, a, nullptr};
    EXPECT_EQ(GetUserFormatList(list2, bvrqCategories, bvrqCategoryCount, chosen, 32, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(chosen[0], 16);
    EXPECT_EQ(GetUserFormatList(nullptr, bvrqCategories, bvrqCategoryCount, chosen, 32, &count), -1);
    EXPECT_EQ(count, 0);
    // More words than the caller's array: refused, nothing written past it.
    std::vector<std::string> words(40, "%zz");
    std::vector<char*> many;
    for (auto& w : words) many.push_back(w.data());
    many.push_back(nullptr);
    querytest::Capture cap;
    int small[4] = {0, 0, 0, 0};
    int guard = 12345;
    EXPECT_EQ(GetUserFormatList(many.data(), bvrqCategories, bvrqCategoryCount, small, 3, &count), -1);
    EXPECT_EQ(guard, 12345);
    EXPECT_EQ(small[3], 0);
}

TEST(CmdArguments, ListsStopAtOptionsAndIdentifiersSplit) {
    char w1[] = "a", w2[] = "b", w3[] = "-x", w4[] = "c";
    char* words[] = {w1, w2, w3, w4, nullptr};
    char** cur = words;
    int n = 0;
    char** got = GetStrings2(&cur, &n);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(got[1], "b");
    EXPECT_EQ(got[2], nullptr);
    EXPECT_EQ(cur, &words[2]);
    FreeStrings(got);

    // 200 step identifiers and a job; "@suffix" is cut off.
    std::vector<std::string> ids;
    for (int i = 0; i < 200; i++) ids.push_back("hostA.7." + std::to_string(i));
    ids.push_back("hostB.9@elsewhere");
    std::vector<char*> v;
    for (auto& s : ids) v.push_back(s.data());
    v.push_back(nullptr);
    char** pc = v.data();
    PROC_ID* procs = nullptr;
    ASSERT_EQ(GetProcs2(&pc, &procs, &n), 1);
    EXPECT_EQ(n, 201);
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, procs, &ns, &nj), 1);
    EXPECT_EQ(ns, 200);
    EXPECT_EQ(nj, 1);
    EXPECT_STREQ(steps[199], "hostA.7.199");
    EXPECT_EQ(steps[200], nullptr);
    EXPECT_STREQ(jobs[0], "hostB.9");
    EXPECT_EQ(jobs[1], nullptr);
    FreeStrings(steps);
    FreeStrings(jobs);
    FreeProcs(procs);
    EXPECT_EQ(CreateSteplistJoblist2(&steps, &jobs, nullptr, &ns, &nj), 0);
}
