// Rules of the scheduler daemon that are tables: the state-machine cells, the step counts
// and the compaction arithmetic.
#include <gtest/gtest.h>

#include "schedd/history/CompactionPlan.h"
#include "schedd/records/StepCounts.h"
#include "schedd/fsm/StepStateTable.h"

using namespace sqfsm;

// The lists in this test split the states 0 to 23 and the statuses 0 to 20 between those the table
// knows and those it does not. A state that gains a row, or a status that gains a column,
// therefore has to move from one list to the other.
TEST(StepStateTable, EveryActiveStateHasACellForEveryMeaningfulStatus) {
    const int states[] = {0, 1, 2, 3, 4, 5, 6, 7, 15, 20, 21, 22};
    const int statuses[] = {1, 2, 3, 4, 11, 12, 13, 14, 15, 16, 18};
    for (int st : states) {
        EXPECT_GE(rowOf(st), 0) << st;
        for (int s : statuses) EXPECT_GE(columnOf(s), 0) << s;
    }
    // States without a handler and statuses without a column select nothing.
    for (int st : {8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 23, 40}) EXPECT_EQ(rowOf(st), -1);
    for (int s : {0, 5, 6, 7, 8, 9, 10, 17, 19, 20, 99}) {
        EXPECT_EQ(columnOf(s), -1);
        // A status without a column must give NONE even in a row that exists, so the -1 from
        // columnOf may not be used as an index.
        for (int st : states) EXPECT_EQ(cellFor(st, s, 0), NONE);
    }
}

// The kind chooses between cells of the same state and status: state 3 with status 12 gives REJECT
// for kind 0 but API_REMOVE for kind 1. NONE is reached in two ways: states 8 and 10 have no row
// at all, while state 3 with status 4 has both row and column and still selects nothing.
TEST(StepStateTable, CellsOfTheRoad) {
    struct Case {
        int state, status, kind;
        Cell want;
    } cases[] = {
        {1, 2, 0, PENDING_READY},     {1, 3, 0, SWITCH_TO_STARTING}, {1, 4, 1, SWITCH_TO_STARTING},
        {2, 4, 0, STARTING_RUNNING},  {3, 4, 0, NONE},               {3, 11, 0, COMPLETE},
        {3, 12, 0, REJECT},           {3, 12, 1, API_REMOVE},        {3, 14, 1, API_REMOVE_KEEP},
        {3, 15, 0, VACATE_RESET},     {3, 16, 0, MESSAGES_REMOVE},   {4, 18, 0, HANDLE_COMPLETION},
        {5, 11, 1, RESET_REJECT_STEP}, {5, 13, 1, REMOVE},           {5, 14, 0, REJECT_STEP},
        {6, 14, 1, REMOVE_STEP},      {6, 15, 1, REMOVE},            {7, 11, 0, VACATE_RESET},
        {7, 11, 1, API_REMOVE},       {7, 18, 0, VACATE},            {0, 12, 0, NONE},
        {0, 12, 1, REMOVE_STEP},      {15, 13, 0, REMOVE_STEP},      {20, 1, 0, PREEMPTED_TO_RESUME_1},
        {20, 4, 0, PREEMPTED_TO_RESUME_4}, {21, 2, 0, PREEMPT_PENDING_READY}, {21, 2, 1, NONE},
        {21, 2, 2, NONE},             {21, 18, 0, SWITCH_TO_PREEMPTED}, {22, 3, 0, RESUME_4},
        {22, 18, 0, NONE},            {8, 11, 0, NONE},              {10, 13, 1, NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cellFor(c.state, c.status, c.kind), c.want)
            << "state " << c.state << " status " << c.status << " kind " << c.kind << ": got "
            << cellName(cellFor(c.state, c.status, c.kind));
}

TEST(StepCounts, HeldCountFollowsTheStatesItIsCountedIn) {
    sq::StepCounts c;
    // A user-held Idle step that is removed: Idle -> Remove Pending -> Removed.
    c.enter(0, 1);
    EXPECT_EQ(c.n[sq::StepCounts::HELD], 1);
    c.leave(0, 1);
    c.enter(6, 1);
    // One off for leaving state 0 and one on for entering state 6 makes 1 again; a leave that
    // forgot the hold would show 2 here.
    EXPECT_EQ(c.n[sq::StepCounts::HELD], 1);
    EXPECT_FALSE(c.idleForDrain());
    c.leave(6, 1);
    c.enter(10, 1);
    // The hold argument is still 1, but a step in state 10 is not counted as held, so only REMOVED
    // goes up.
    EXPECT_EQ(c.n[sq::StepCounts::HELD], 0);
    EXPECT_EQ(c.n[sq::StepCounts::REMOVED], 1);
    EXPECT_TRUE(c.idleForDrain());
    // States 4, 5, 7, 9, 11, 12, 14, 16-22 are not counted.
    for (int s : {4, 5, 7, 9, 11, 12, 14, 16, 20, 21, 22}) EXPECT_EQ(sq::StepCounts::indexOf(s), -1);
}

TEST(StepCounts, DeletedActiveStepNoLongerHoldsADrain) {
    sq::StepCounts c;
    c.enter(3, 0);
    c.enter(8, 0);
    // It is the step in state 3 that blocks the drain; the one in state 8 does not, as the last
    // checks show with COMPLETED still at 1.
    EXPECT_FALSE(c.idleForDrain());
    c.forget(3, 0);
    c.forget(8, 0);  // final states stay counted
    EXPECT_TRUE(c.idleForDrain());
    EXPECT_EQ(c.n[sq::StepCounts::COMPLETED], 1);
}

// Thresholds are kept within 10 to 90, and the values 9 and 91 test the first step outside each
// end.
TEST(CompactionPlan, ThresholdIsClamped) {
    EXPECT_EQ(sq::CompactionPlan::clampThreshold(5), 10);
    EXPECT_EQ(sq::CompactionPlan::clampThreshold(9), 10);
    EXPECT_EQ(sq::CompactionPlan::clampThreshold(50), 50);
    EXPECT_EQ(sq::CompactionPlan::clampThreshold(91), 90);
    EXPECT_EQ(sq::CompactionPlan::clampThreshold(95), 90);
}

// A queue is compressed when it is less efficient than the threshold and larger than 20,000 bytes.
// The interval grows by half when all queues are quiet, shrinks to two thirds for a very
// inefficient one, and otherwise stays. Shrinking stops at 3600000: two thirds of 4000000 would be
// 2666666. Growth stops at the largest int: 1500000000 would become 2250000000, whereas 1431655763
// plus its half, 715827881, gives 2147483644 and still fits.
TEST(CompactionPlan, IntervalArithmetic) {
    using Q = sq::QueueFigures;
    struct Case {
        const char* what;
        int interval;
        std::vector<Q> queues;
        std::vector<bool> compress;
        int next;
    } cases[] = {
        {"60% empty but 15,000 bytes: not compressed, not quiet", 43200000, {{40, 15000, 6000}}, {false}, 43200000},
        {"20,000 bytes is not enough", 43200000, {{40, 20000, 8000}}, {false}, 43200000},
        {"20,001 bytes is", 43200000, {{40, 20001, 8000}}, {true}, 43200000},
        {"49% efficient: compressed, interval kept", 43200000, {{49, 30000, 1}}, {true}, 43200000},
        {"10% efficient: two thirds, raised to the floor", 4000000, {{10, 30000, 1}}, {true}, 3600000},
        {"10% efficient: two thirds", 43200000, {{10, 30000, 1}}, {true}, 28800000},
        {"all quiet: grows by half", 43200000, {{90, 1, 1}, {80, 1, 1}, {99, 1, 1}}, {false, false, false}, 64800000},
        {"growth capped", 1500000000, {{90, 1, 1}}, {false}, 2147483647},
        {"largest interval that still grows", 1431655763, {{90, 1, 1}}, {false}, 2147483644},
        {"empty list counts as quiet", 1000, {}, {}, 1500},
        {"one quiet, one neither", 43200000, {{90, 1, 1}, {70, 1, 1}}, {false, false}, 43200000},
    };
    for (const Case& c : cases) {
        // With the threshold at 50, the queue at 49 is compressed and the one at 70 is not; 70 is
        // not quiet either, so it keeps the interval from growing.
        sq::CompactionPlan p = sq::CompactionPlan::plan(c.interval, 50, c.queues);
        // Comparing whole vectors checks the length too: one flag per queue, in queue order, and
        // none for an empty list.
        EXPECT_EQ(p.compress, c.compress) << c.what;
        EXPECT_EQ(p.nextInterval, c.next) << c.what;
    }
}
