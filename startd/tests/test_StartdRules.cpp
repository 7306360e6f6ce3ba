// Rules of the execution daemon that are tables: options, timer intervals, START expressions,
// the machine record's change set and memory rounding.
#include <gtest/gtest.h>

#include <vector>

#include "startd/machine/StartExpr.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StartdOptions.h"
#include "startd/TimerPlan.h"

using namespace startd;

// Puts a program name with a directory in front, which lets the table check that baseName is only
// the last part. The arguments are string literals behind a const_cast, so parseOptions must not
// write to them.
static StartdOptions parse(std::vector<const char*> args) {
    std::vector<char*> v;
    v.push_back(const_cast<char*>("/opt/brev/bin/Brev_startd"));
    for (const char* a : args) v.push_back(const_cast<char*>(a));
    return parseOptions((int)v.size(), v.data());
}

TEST(StartdOptions, CommandLineTable) {
    EXPECT_EQ(parse({"-v", "-x"}).action, StartdOptions::Version);
    EXPECT_EQ(parse({"-x", "-v"}).action, StartdOptions::Usage);
    EXPECT_EQ(parse({"-fd"}).action, StartdOptions::Usage);
    EXPECT_EQ(parse({"-"}).action, StartdOptions::Usage);
    // Neither the unknown -i with its value nor the stray word stops the parsing: the options
    // after them still count.
    StartdOptions o = parse({"-i", "7", "-f", "stray", "-C", "abc", "-c", "/comm", "-d"});
    EXPECT_EQ(o.action, StartdOptions::Run);
    EXPECT_TRUE(o.foreground);
    EXPECT_TRUE(o.drain);
    EXPECT_EQ(o.cString, "abc");
    EXPECT_EQ(o.commDir, "/comm");
    EXPECT_EQ(o.baseName, "Brev_startd");
    // A -c at the end with no value is no usage error; the directory just stays empty.
    StartdOptions tail = parse({"-c"});
    EXPECT_EQ(tail.action, StartdOptions::Run);
    EXPECT_EQ(tail.commDir, "");
    EXPECT_EQ(usageText("Brev_startd", "Brev_startd"),
              "Brev_startd: Usage: Brev_startd [-f] [-v] [-d] [-c <directory>]\n");
}

TEST(TimerPlan, IntervalsFollowThePolicies) {
    // Each row gives the settings, the previous polls per update and the expected plan. In the
    // last row the frequency 0 becomes 5 s and the count 0 becomes the previous 12, so the limit
    // is 5 x 12 = 60 s; that differs from the 300 s of accounting, and both timers run separately.
    struct Case {
        PollSettings in;
        int prevPpu;
        TimerPlan want;
    } cases[] = {
        // accounting on, limit defaults to 6 x 10 s = 60 s = accounting: only the combined timer
        {{10, 6, 60, 0, true}, 24, {10000, 6, 0, 0, 60000, 3600000, 1000}},
        // accounting off: the limit timer alone
        {{10, 6, 60, 0, false}, 24, {10000, 6, 0, 60000, 0, 3600000, 1000}},
        // a limit above the accounting interval is lowered to it
        {{5, 24, 300, 600, false}, 24, {5000, 24, 0, 300000, 0, 3600000, 1000}},
        // invalid polling frequency and polls per update keep the defaults / the previous count
        {{0, 0, 300, 0, true}, 12, {5000, 12, 300000, 60000, 0, 3600000, 1000}},
    };
    for (const Case& c : cases) {
        TimerPlan p = planTimers(c.in, c.prevPpu);
        EXPECT_EQ(p.pollMs, c.want.pollMs);
        EXPECT_EQ(p.pollsPerUpdate, c.want.pollsPerUpdate);
        EXPECT_EQ(p.acctMs, c.want.acctMs);
        EXPECT_EQ(p.limitMs, c.want.limitMs);
        EXPECT_EQ(p.combinedMs, c.want.combinedMs);
    }
}

TEST(StartExpr, EvaluatesAgainstMachineValues) {
    // Returning false for a name it does not know is what makes the "Unknown > 3" row fail with
    // -1.
    auto look = [](const std::string& n, double& v) {
        if (n == "LoadAvg") v = 0.5;
        else if (n == "KeyboardIdle") v = 900;
        else return false;
        return true;
    };
    // In the fourth row 0.5 >= 1 is false and 900 == 900 is true but negated, so both sides of the
    // || are false and the result is 0. An incomplete or empty expression is an error, not false.
    struct {
        const char* expr;
        int rc, result;
    } cases[] = {
        {"T", 0, 1},
        {"FALSE", 0, 0},
        {"LoadAvg < 1.0 && KeyboardIdle > 600", 0, 1},
        {"(LoadAvg >= 1) || !(KeyboardIdle == 900)", 0, 0},
        {"Unknown > 3", -1, 0},
        {"LoadAvg <", -1, 0},
        {"", -1, 0},
    };
    for (const auto& c : cases) {
        // Neither 0 nor 1, so a successful call that never writes its result is caught.
        int r = -7;
        EXPECT_EQ(evaluate_bool(c.expr, r, look), c.rc) << c.expr;
        // After an error the result has no defined value here; the 0 in those rows is only a
        // filler.
        if (c.rc == 0) {
            EXPECT_EQ(r, c.result) << c.expr;
        }
    }
}

TEST(StartdMachine, NewRecordMarksTheAlwaysSentSetInAscendingOrder) {
    StartdMachine m("node1");
    std::vector<int> ids = m.markedIds();
    ASSERT_EQ(ids.size(), 28u);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_EQ(ids.front(), 25003);
    EXPECT_EQ(ids.back(), 25157);
    // An equal value marks nothing; a new one marks once and stays marked.
    m.set_cpus(0);
    // A fresh record already holds 0 CPUs, so setting 0 is no change.
    EXPECT_FALSE(m.isMarked(M_CPUS));
    m.set_cpus(4);
    EXPECT_TRUE(m.isMarked(M_CPUS));
    m.setChangebit(24000);  // outside the record's range: ignored
    // The 28 of a new record plus M_CPUS; 24000 lies below the first id, 25003, and adds nothing.
    EXPECT_EQ(m.markedIds().size(), 29u);
}

TEST(StartdMachine, MemoryRoundingAndDelayAveraging) {
    StartdMachine m;
    // Kilobytes become megabytes rounded to the nearest, with halves going up: 1535 / 1024 is just
    // under 1.5 and gives 1, while 1536 is exactly 1.5 and gives 2. Negative input gives 0.
    struct {
        long long kb, mb;
    } mem[] = {{1535, 1}, {1536, 2}, {0, 0}, {-5, 0}, {1048576, 1024}};
    for (const auto& c : mem) {
        m.set_free_real_memory(c.kb);
        EXPECT_EQ(m.freeRealMemory, c.mb) << c.kb;
    }
    // The first delay is taken as it is and the second averaged with it: (2 + 4) / 2 = 3.
    // Averaging the first with the initial 0 would give 1 and then 2.5.
    m.set_hierarchical_level_delay(2.0);
    m.set_hierarchical_level_delay(4.0);
    EXPECT_DOUBLE_EQ(m.hierDelay, 3.0);
    // A new record, so that the 3.0 above cannot hide what a negative delay does: the value stays
    // 0.
    StartdMachine z;
    z.set_hierarchical_level_delay(-1.0);
    EXPECT_DOUBLE_EQ(z.hierDelay, 0.0);
}

TEST(StartdMachine, StateFromRunPolicy) {
    StartdMachine m;
    // A maximum of 0 gives None even with 3 starters in use, so it must be tested before the
    // comparison of used with maximum. Running is what remains between none in use and all in use.
    struct {
        int max, used;
        const char* state;
    } cases[] = {{4, 4, "Busy"}, {4, 0, "Idle"}, {0, 3, "None"}, {4, 2, "Running"}};
    for (const auto& c : cases) {
        // runpolicy() gives access to the record's own policy, so getStateInfo sees these writes
        // at once.
        m.runpolicy().max_starters = c.max;
        m.runpolicy().startersInUse = c.used;
        EXPECT_EQ(m.getStateInfo(), c.state);
    }
}
