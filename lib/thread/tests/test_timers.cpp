/*
 * Tests one-shot timers and repeating interval timers against real time: arming, suspending,
 * changing or stopping an interval while its action runs, and destroying a timer. Actions run on
 * other threads unless dispatching is switched on, so the tests poll atomics with waitUntil or
 * wait for an Event the action posts. A timer class whose action uses its own members stops itself
 * in its own destructor, update_interval(0) first and wait_till_inactive() second, because those
 * members are gone by the time the base destructor runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/Printer.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using brevtest::waitUntil;

TEST(Timer, EnablePostsOnceAndCancelDisarms) {
    Event fired;
    Timer t;
    EXPECT_EQ(t.id(), -1);
    EXPECT_EQ(t.enable(5, fired), 1);
    // Starts at -1 so that the 0 checked below must come from the timer's post.
    int code = -1;
    ASSERT_EQ(fired.wait_for(10000, code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(t.armed());

    Event never;
    EXPECT_EQ(t.enable(60000, never), 1);
    EXPECT_TRUE(t.armed());
    EXPECT_GT(t.get_remaining_time(), 0);
    timeval left;
    EXPECT_EQ(t.suspend(left), 3);
    EXPECT_FALSE(t.armed());
    EXPECT_GT(left.tv_sec, 50);
    EXPECT_EQ(t.resume(left), 1);
    EXPECT_TRUE(t.armed());
    // adjust counts in seconds while enable and get_remaining_time count in milliseconds: just
    // under 60000 less 30 s leaves just under 30000, below the 31000 limit.
    EXPECT_EQ(t.adjust(-30), 0);
    EXPECT_LT(t.get_remaining_time(), 31000);
    t.cancel();
    EXPECT_FALSE(t.armed());
    EXPECT_EQ(t.adjust(1), -1);
    EXPECT_EQ(t.enable(1, nullptr), -1);
    // The event has been through suspend, resume, adjust and cancel, and none of them may post it.
    EXPECT_EQ(never.posted(), 0);
}

// Counts its runs and keeps the largest number of actions seen at the same time; holdMs stretches
// an action so that a test can act in the middle of it.
class Ticker : public IntervalTimer {
public:
    std::atomic<int> runs{0};
    std::atomic<int> concurrent{0}, maxConcurrent{0};
    std::atomic<int> holdMs{0};
    Event inAction;
    ~Ticker() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override {
        int c = ++concurrent;
        if (c > maxConcurrent) maxConcurrent = c;
        // Posted before the sleep, so a waiter wakes while the action is still in progress.
        inAction.do_post(0);
        if (holdMs) usleep(holdMs * 1000);
        ++runs;
        --concurrent;
    }
};

TEST(IntervalTimer, RunsChangesAndStopsWhileRunning) {
    Ticker t;
    t.update_interval(2);
    ASSERT_TRUE(waitUntil([&] { return t.runs >= 3; }));

    // Change the interval while the action runs: it goes on, with the new period.
    t.holdMs = 30;
    // Earlier runs have already posted; without the clear the wait could be met by one of those
    // posts instead of by an action now running.
    t.inAction.clear();
    int code;
    ASSERT_EQ(t.inAction.wait_for(10000, code), 1);
    t.update_interval(1);
    EXPECT_EQ(t.interval(), 1);
    t.holdMs = 0;
    int before = t.runs;
    ASSERT_TRUE(waitUntil([&] { return t.runs >= before + 3; }));

    // Stop it while the action runs: no run after the stop has settled.
    t.holdMs = 30;
    t.inAction.clear();
    ASSERT_EQ(t.inAction.wait_for(10000, code), 1);
    t.update_interval(0);
    // The stopped action still adds to runs when it finishes, so the count is read only after this
    // wait.
    t.wait_till_inactive();
    EXPECT_FALSE(t.active());
    int stopped = t.runs;
    // 50 ms is many periods of the old interval, enough for a leftover run to show.
    usleep(50000);
    EXPECT_EQ(t.runs.load(), stopped);
    EXPECT_EQ(t.maxConcurrent.load(), 1) << "never two actions at once";

    // Started again, and woken at once with a long interval.
    t.holdMs = 0;
    t.update_interval(60000);
    // With a period of 60000, the run awaited next comes from the wakeup and not from the period
    // running out.
    t.wakeup();
    ASSERT_TRUE(waitUntil([&] { return t.runs > stopped; }));
}

TEST(IntervalTimer, DestructorWaitsForARunningAction) {
    // The timer's own destructor, with no waiting of a derived class: the action keeps
    // nothing of the object once it runs and says when it has finished.
    struct Slow : IntervalTimer {
        Event* entered;
        std::atomic<bool>* finished;
        Slow(Event* e, std::atomic<bool>* f) : entered(e), finished(f) {}
        void IntervalAction() override {
            // Both pointers are copied before the sleep, since the members of Slow are destroyed
            // while the base destructor waits for this action.
            Event* e = entered;
            std::atomic<bool>* f = finished;
            e->do_post(0);
            usleep(200000);
            f->store(true);
        }
    };
    Event entered;
    std::atomic<bool> finished{false};
    auto* t = new Slow(&entered, &finished);
    t->update_interval(1);
    int code;
    ASSERT_EQ(entered.wait_for(10000, code), 1);
    EXPECT_FALSE(finished.load());
    // The action sleeps 200 ms after its post, so the delete falls in the middle of it.
    delete t;
    EXPECT_TRUE(finished.load()) << "the destructor returned while the action was running";
}

TEST(IntervalTimer, ActionCanChangeItsOwnInterval) {
    struct Self : IntervalTimer {
        std::atomic<int> runs{0};
        ~Self() override {
            update_interval(0);
            wait_till_inactive();
        }
        void IntervalAction() override {
            if (++runs == 2) update_interval(0);  // from the timer's own thread
            wait_till_inactive();                 // must not wait for itself
        }
    } t;
    t.update_interval(1);
    // Both conditions are needed: runs reaches 2 a moment before the action sets the interval to
    // 0.
    ASSERT_TRUE(waitUntil([&] { return t.runs >= 2 && t.interval() == 0; }));
    usleep(20000);
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(IntervalTimer, ControlHolderCanDestroyATimerWaitingForTheControl) {
    struct Locked : IntervalTimer {
        std::atomic<int> runs{0};
        ~Locked() override {
            update_interval(0);
            wait_till_inactive();
        }
        // With 1 returned here the action runs holding the control, which the check in
        // IntervalAction confirms.
        int lock_needed() override { return 1; }
        void IntervalAction() override {
            EXPECT_EQ(Thread::haveControl(), 1);
            ++runs;
        }
    };
    auto* t = new Locked;
    t->update_interval(1);
    ASSERT_TRUE(waitUntil([&] { return t->runs >= 1; }));
    // Held until after the delete, so the next action cannot begin; the timer's thread can only
    // wait.
    Thread::gainControl();
    // The next run is due at once: its thread is running and waits for the control.
    EXPECT_TRUE(waitUntil([&] { return t->active(); }));
    delete t;  // must not wait for a thread that waits for us
    Thread::loseControl();
}

TEST(IntervalTimer, DispatchedRunsOnTheDispatchingThread) {
    TimerMgr::setDispatched(true);
    struct Here : IntervalTimer {
        std::atomic<int> runs{0};
        std::atomic<bool> elsewhere{false};
        // Set when the object is built, which happens on the test's own thread.
        std::thread::id home = std::this_thread::get_id();
        ~Here() override {
            update_interval(0);
            wait_till_inactive();
        }
        void IntervalAction() override {
            if (std::this_thread::get_id() != home) elsewhere = true;
            ++runs;
        }
    } t;
    t.update_interval(60000);
    t.wakeup();
    EXPECT_EQ(t.runs.load(), 0) << "wakeup does not run the action inside the caller";
    ASSERT_TRUE(waitUntil([&] {
        // In dispatched mode the action runs inside this call, so the test has to keep calling it
        // while it waits.
        TimerMgr::runExpired();
        return t.runs >= 1;
    }));
    t.update_interval(1);
    ASSERT_TRUE(waitUntil([&] {
        TimerMgr::runExpired();
        return t.runs >= 4;
    }));
    EXPECT_FALSE(t.elsewhere.load());
    // The timer is stopped before the mode is switched back, so it is not left running across the
    // change.
    t.update_interval(0);
    TimerMgr::setDispatched(false);
}

TEST(IntervalTimer, SynchReleaseIsTracedUnderTheLockingFlag) {
    brevtest::TempDir tmp("brev_timertest");
    ASSERT_TRUE(tmp.made());
    std::string log = tmp.file("log");
    Printer p;
    ASSERT_EQ(p.openLog(log.c_str(), 0, 1), 0);
    p.setTimestamps(false);
    dprintf_set_printer(&p);
    dprintf_set_mask(D_ALWAYS | D_LOCKING);
    {
        // The inner scope ends the timer while the printer is still attached, because the second
        // line looked for is written by its destructor.
        Ticker t;
        t.update_interval(1);
        ASSERT_TRUE(waitUntil([&] { return t.runs >= 1; }));
    }
    dprintf_set_printer(nullptr);
    dprintf_set_mask(D_ALWAYS);
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    // The expected text holds the full signature of the function, so changing that signature
    // changes the line.
    EXPECT_NE(s.find("LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer synch.  state = "),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval timer synch.  state = "),
              std::string::npos)
        << s;
}

}  // namespace
