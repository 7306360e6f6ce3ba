// The timing rules of the machine policy: when a step that stays starting is verified with its
// scheduler daemon, and when a step that stays terminating has its starter forced.
#include <gtest/gtest.h>

#include "startd/machine/MachineSituation.h"
#include "startd/steps/StartdStep.h"

TEST(MachineSituation, StartingStepIsVerifiedOncePerPeriod) {
    struct Case {
        long now;
        int stateTime;
        int timer;  // before
        bool due;
        int timerAfter;
    } cases[] = {
        {1000 + 300, 1000, 0, false, 1000},     // exactly 300 s: not yet
        {1000 + 301, 1000, 0, true, 1301},      // more than 300 s since the state began
        {1301 + 300, 1000, 1301, false, 1301},  // counted again from the last verification
        {1301 + 301, 1000, 1301, true, 1602},
        {5000 + 10, 5000, 1301, false, 5000},   // a new stay in the state starts the count again
    };
    for (const Case& c : cases) {
        int timer = c.timer;
        EXPECT_EQ(MachineSituation::pendingVerifyDue(c.now, c.stateTime, timer), c.due) << c.now;
        EXPECT_EQ(timer, c.timerAfter) << c.now;
    }
}

TEST(MachineSituation, TerminatingStepIsForcedAfter240Seconds) {
    EXPECT_FALSE(MachineSituation::forceDue(1240, 1000));
    EXPECT_TRUE(MachineSituation::forceDue(1241, 1000));
}

TEST(MachineSituation, AStepsTablesAreLoadedWhenItHasNoneOrAllAreLoaded) {
    StartdStep plain, parallel;
    auto* t = new BvSwitchTable();
    t->get_ref("test");
    parallel.localTables.insertNetworkTable(t);
    EXPECT_TRUE(MachineSituation::areNetworkTablesLoaded(&plain));
    EXPECT_FALSE(MachineSituation::areNetworkTablesLoaded(&parallel));
    t->isLoaded(true);
    EXPECT_TRUE(MachineSituation::areNetworkTablesLoaded(&parallel));
    t->rel_ref("test");
}
