// A start order from the central manager at the real Brev_schedd: what the daemon logs of it
// and what it marks in the step for the starter.
#include <gtest/gtest.h>

#include <ctime>

#include "schedd/tests/SqRoadSupport.h"

using namespace sqtest;

// The dispatch time of a start order is logged as a local time, not as a count of seconds.
TEST(Dispatch, TheDispatchTimeIsLoggedAsATime) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    int n = submitJob(t);
    ASSERT_GT(n, 0) << t.logText();
    std::string step = "localhost." + std::to_string(n) + ".0";
    const int dt = 1700000000;
    ASSERT_EQ(jobStart(t.port, step, dt), 1) << t.logText();
    time_t tt = dt;
    struct tm tmv;
    char when[64];
    ASSERT_NE(localtime_r(&tt, &tmv), nullptr);
    strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tmv);
    EXPECT_TRUE(t.logHas("JOB_START: Step " + step + " was dispatched at " + when + ".\n")) << t.logText();
    EXPECT_EQ(t.logText().find("was dispatched at " + std::to_string(dt)), std::string::npos);
}
