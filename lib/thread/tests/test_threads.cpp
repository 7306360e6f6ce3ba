/*
 * Tests thread starting, the control lock, the thread limit and per-thread state with real
 * threads. A started thread reports by posting an Event whose code carries its result, and the
 * test waits for that post, or joins the thread, before it checks what the thread did. The control
 * and the log printer outlive a single test, so a test that takes or sets one gives it up again
 * before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/Printer.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "tests/support/TempDir.h"

namespace {

void setFlag(void* p) { static_cast<Event*>(p)->do_post(1); }
void addTwo(void* a, void* b) { static_cast<Event*>(a)->do_post(*static_cast<int*>(b) + 2); }
// argv[0] carries the Event's address as hex text, and the posted code is argc, so a code of 1
// shows that both arguments arrived.
void fromArgs(int argc, char** argv) {
    auto* e = reinterpret_cast<Event*>(std::strtoull(argv[0], nullptr, 16));
    e->do_post(argc);
}

// EXPECT is used because gtest's ASSERT macros need a void function; on a timeout the caller
// carries on and compares the code as well.
int waitOrFail(Event& e) {
    int code = -1000;
    EXPECT_EQ(e.wait_for(10000, code), 1) << "the thread never reported";
    return code;
}

TEST(Thread, ThreeStartForms) {
    Event one, two, three;
    EXPECT_GE(Thread::start(Thread::default_attrs, setFlag, &one, 0, "one"), 0);
    int v = 40;
    // The thread reads v through a pointer, so v has to live until `two` has been waited for; 40 +
    // 2 gives the 42 expected below.
    EXPECT_GE(Thread::start(Thread::default_attrs, addTwo, &two, &v, 0, "two"), 0);
    char addr[32];
    std::snprintf(addr, sizeof addr, "%llx", (unsigned long long)(uintptr_t)&three);
    static char* argv[] = {addr, nullptr};
    // The static array is initialised once only, while addr is a new local on each run, so a
    // repeated test must store the pointer again.
    argv[0] = addr;
    EXPECT_GE(Thread::start(Thread::default_attrs, fromArgs, 1, argv, 0, "three"), 0);
    EXPECT_EQ(waitOrFail(one), 1);
    EXPECT_EQ(waitOrFail(two), 42);
    EXPECT_EQ(waitOrFail(three), 1);
}

TEST(Thread, GainControlIsRecursiveSafeAndOneLoseReleases) {
    Thread::gainControl();
    Thread::gainControl();  // must not deadlock
    EXPECT_EQ(Thread::haveControl(), 1);
    Event got;
    std::atomic<bool> gained{false};
    Thread::startFn(
        [&] {
            Thread::gainControl();
            gained = true;
            Thread::loseControl();
            got.do_post(0);
        },
        "contender");
    usleep(20000);
    EXPECT_FALSE(gained.load()) << "control is exclusive";
    Thread::loseControl();  // one release is enough
    EXPECT_EQ(Thread::haveControl(), 0);
    waitOrFail(got);
    EXPECT_TRUE(gained.load());
    Thread::loseControl();  // not held: nothing happens
    EXPECT_EQ(Thread::haveControl(), 0);
}

// Many threads handing the control on, some holding it long enough that the others go to
// sleep, some asking with a time limit: one holder at a time, and no one left asleep while
// it is free (the test would not end).
TEST(Thread, ControlHandedOnUnderContentionStaysExclusiveAndWakesEveryWaiter) {
    constexpr int kThreads = 8, kRounds = 3000;
    long counter = 0;  // written only under the control
    std::atomic<int> inside{0}, overlaps{0}, timedTakes{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Timed rounds are staggered by thread: thread 0 has them at 0, 7, 14, thread 1 at
                // 6, 13, 20.
                bool timed = (i + t) % 7 == 0;
                if (timed) {
                    // A take that runs out of time holds nothing, so the round is skipped without
                    // a release or a count.
                    if (!Thread::tryGainControl(1000)) continue;
                    timedTakes++;
                } else {
                    Thread::gainControl();
                }
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is inside.
                if (inside.fetch_add(1) != 0) overlaps++;
                ++counter;
                if (i % 500 == t) usleep(300);  // longer than a waiter watches
                // Must come before the release, or the next holder could still see this thread
                // inside and count a false overlap.
                inside.fetch_sub(1);
                Thread::loseControl();
            }
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    int untimed = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) untimed += (i + t) % 7 != 0;
    // Of 24000 rounds 3429 are timed, so the counter is 20571 plus the timed takes that succeeded;
    // a lost update would make it smaller.
    EXPECT_EQ(counter, untimed + timedTakes.load());
    EXPECT_EQ(Thread::tryGainControl(0), 1) << "the control is free at the end";
    Thread::loseControl();
}

TEST(Thread, EndingWithControlReleasesIt) {
    Event done;
    Thread::startFn(
        [&] {
            // Returns without loseControl, so only the end of the thread can release the control.
            Thread::gainControl();
            done.do_post(0);
        },
        "forgetful");
    waitOrFail(done);
    Event mine;
    std::thread t([&] {
        Thread::gainControl();  // would hang if the ended thread still held it
        Thread::loseControl();
        mine.do_post(0);
    });
    waitOrFail(mine);
    t.join();
}

TEST(Thread, LimitAnswersMinus99WithoutAMessage) {
    brevtest::TempDir tmp("brev_threadtest");
    ASSERT_TRUE(tmp.made());
    std::string log = tmp.file("log");
    Printer p;
    ASSERT_EQ(p.openLog(log.c_str(), 0, 1), 0);
    p.setTimestamps(false);
    dprintf_set_printer(&p);
    dprintf_set_mask(D_ALWAYS | D_THREAD);

    Event release, started;
    // Leaves room for exactly one more thread, however many are running already.
    Thread::setMaxThreads(Thread::activeThreadCount() + 1);
    int first = Thread::startFn(
        [&] {
            started.do_post(0);
            release.wait();
        },
        "holder");
    EXPECT_GE(first, 0);
    waitOrFail(started);
    EXPECT_EQ(Thread::startFn([] {}, "refused"), -99);
    release.do_post(0);
    Thread::setMaxThreads(0);
    // The printer is a local object, so it is detached before it goes out of scope.
    dprintf_set_printer(nullptr);
    dprintf_set_mask(D_ALWAYS);

    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    EXPECT_NE(s.find(": Allocated new thread, running thread count = "), std::string::npos) << s;
    EXPECT_EQ(s.find("Unable to allocate thread"), std::string::npos) << s;
}

TEST(Thread, OriginIsTheMainThread) {
    ASSERT_NE(Thread::origin_thread, nullptr);
    EXPECT_EQ(Thread::self(), Thread::origin_thread);
    Thread* other = nullptr;
    std::thread t([&] { other = Thread::self(); });
    t.join();
    EXPECT_NE(other, Thread::origin_thread);
}

TEST(Thread, PeerIsPerThread) {
    auto* m = reinterpret_cast<Machine*>(0x1000);
    EXPECT_EQ(Thread::setPeer(m), nullptr);
    // Starts as m, so a null afterwards must have been read by the thread.
    Machine* seen = m;
    std::thread t([&] { seen = Thread::peer(); });
    t.join();
    EXPECT_EQ(seen, nullptr);
    // setPeer returns the previous peer; this call also clears it for later tests.
    EXPECT_EQ(Thread::setPeer(nullptr), m);
}

}  // namespace
