// The timer thread behind the polling cycle: a deferred wake-up sooner than the one it waits for
// moves the action up, one later than it changes nothing, and a wake-up asked for while the
// action runs makes one more run after it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "startd/PollTimer.h"

namespace {
using Clock = std::chrono::steady_clock;

struct Runs {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    bool hold = false;  // the next run waits until released
    bool holding = false;

    void run() {
        std::unique_lock<std::mutex> lk(m);
        ++count;
        cv.notify_all();
        if (hold) {
            holding = true;
            cv.notify_all();
            cv.wait(lk, [this] { return !hold; });
            holding = false;
        }
    }
    bool waitFor(int n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] { return count >= n; });
    }
};
}  // namespace

TEST(PollTimer, DeferredWakeUpsKeepTheSoonestAndAWakeUpDuringTheActionRunsItAgain) {
    Runs runs;
    startd::PollTimer t([&] { runs.run(); }, false);
    t.update_interval(60000);  // the regular run is far away: only the wake-ups run it

    struct Case {
        const char* what;
        int first, second;
    };
    const Case cases[] = {
        {"a sooner wake-up after a later one moves the run up", 5000, 50},
        {"a later wake-up after a sooner one does not put the run off", 50, 5000},
        {"the same wake-up asked for twice runs once", 50, 50},
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto asked = Clock::now();
        t.wakeupAfter(c.first);
        t.wakeupAfter(c.second);
        ASSERT_TRUE(runs.waitFor(++expected, std::chrono::milliseconds(3000)));
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(3000));
        EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(50));
        // No second run follows from the other request.
        EXPECT_FALSE(runs.waitFor(expected + 1, std::chrono::milliseconds(200)));
    }

    // Wake-ups asked for while the action runs are not lost: they make one run after it.
    {
        std::lock_guard<std::mutex> g(runs.m);
        runs.hold = true;
    }
    t.wakeup();
    {
        std::unique_lock<std::mutex> lk(runs.m);
        ASSERT_TRUE(runs.cv.wait_for(lk, std::chrono::seconds(3), [&] { return runs.holding; }));
    }
    ++expected;
    for (int i = 0; i < 3; ++i) t.wakeup();
    t.wakeupAfter(0);
    {
        std::lock_guard<std::mutex> g(runs.m);
        runs.hold = false;
        runs.cv.notify_all();
    }
    ASSERT_TRUE(runs.waitFor(++expected, std::chrono::milliseconds(3000)));
    EXPECT_FALSE(runs.waitFor(expected + 1, std::chrono::milliseconds(200)));
    t.stop();
    EXPECT_EQ(runs.count, expected);
}
