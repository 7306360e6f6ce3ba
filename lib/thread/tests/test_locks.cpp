/*
 * Checks the read/write lock Semaphore, its trace lines and the Event with real threads. Where the
 * order of steps matters, threads meet through Steps or waitUntil(); where a thread must be seen
 * to stay blocked, the test sleeps 20 ms and then looks at an atomic flag that the thread sets
 * once it is through. Blocked threads are then released and joined, since a std::thread destroyed
 * while joinable ends the program.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Log.h"
#include "core/Printer.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

// A hand-off between the test's threads: each waits for the other to reach a step.
struct Steps {
    Event e[8];
    void reach(int i) { e[i].do_post(0); }
    // Gives up after 10 s. A failed ASSERT leaves only this function, so the calling thread goes
    // on with its next step.
    void await(int i) {
        int code;
        ASSERT_EQ(e[i].wait_for(10000, code), 1) << "step " << i << " never came";
    }
};

using brevtest::waitUntil;

// Both threads hold a read lock before step 1 lets the other one go, so promote() has a reader to
// wait for. phase becomes 1 before that reader's v(), so a promotion that returned too early could
// still find 0.
TEST(Semaphore, PromoteWaitsForTheOtherReaderAndDemoteLetsReadersIn) {
    Semaphore s(1, 0, "TestLock");
    Steps st;
    std::atomic<int> phase{0};

    std::thread other([&] {
        s.pr();
        st.reach(0);  // both hold read locks
        st.await(1);
        EXPECT_EQ(phase.load(), 0) << "the promotion must wait while this reader holds on";
        phase = 1;
        s.v();
        st.await(2);  // the main thread has demoted
        s.pr();       // readers are welcome again
        phase = 2;
        s.v();
    });

    s.pr();
    st.await(0);
    EXPECT_STREQ(s.state(), "Shared Lock");
    EXPECT_EQ(s.sharedCount(), 2);
    st.reach(1);
    EXPECT_EQ(s.promote(), 1);
    EXPECT_EQ(phase.load(), 1);
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    EXPECT_EQ(s.sharedCount(), 0);
    s.demote();
    EXPECT_STREQ(s.state(), "Shared Lock");
    EXPECT_EQ(s.sharedCount(), 1);
    st.reach(2);
    other.join();
    EXPECT_EQ(phase.load(), 2);
    s.v();
    EXPECT_STREQ(s.state(), "Unlocked");
}

// Each thread waits for the other's step before promoting, so both hold read locks at that moment,
// and neither could go first if promoters kept theirs.
TEST(Semaphore, TwoPromotersDoNotDeadlock) {
    Semaphore s(1, 0, "TestLock");
    Steps st;
    std::atomic<int> inside{0}, maxInside{0};
    auto body = [&](int me) {
        s.pr();
        st.reach(me);
        st.await(1 - me);
        s.promote();  // one wins, the other queues as a writer
        int n = ++inside;
        if (n > maxInside) maxInside = n;
        // Staying inside for 2 ms makes a second writer, if one were let in, overlap and count 2.
        usleep(2000);
        --inside;
        s.v();
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    EXPECT_EQ(maxInside.load(), 1) << "both ended as writers, one at a time";
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, WriterExcludesReadersAndSignalFormBlocksUntilPosted) {
    Semaphore s(1, 0, "TestLock");
    s.p();
    std::atomic<bool> got{false};
    std::thread r([&] {
        s.pr();
        got = true;
        s.v();
    });
    usleep(20000);
    EXPECT_FALSE(got.load());
    s.v();
    r.join();
    EXPECT_TRUE(got.load());

    // A stray release of the free lock does not let two writers in.
    s.v();
    // Had the stray v() raised the value to 2, w2 below would get through while this thread still
    // holds the lock.
    EXPECT_EQ(s.value(), 1);
    s.p();
    std::atomic<bool> second{false};
    std::thread w2([&] {
        s.p();
        second = true;
        s.v();
    });
    usleep(20000);
    EXPECT_FALSE(second.load());
    s.v();
    w2.join();
    EXPECT_TRUE(second.load());

    Semaphore signal(0, 0, "TestSignal");
    EXPECT_STREQ(signal.state(), "Not Posted");
    std::atomic<bool> through{false};
    std::thread w([&] {
        signal.p();
        through = true;
    });
    usleep(20000);
    EXPECT_FALSE(through.load());
    signal.v();
    w.join();
    EXPECT_TRUE(through.load());
}

TEST(Semaphore, LockTracesUnderTheLockingFlag) {
    brevtest::TempDir tmp("brev_locktest");
    ASSERT_TRUE(tmp.made());
    std::string log = tmp.file("log");
    Printer p;
    ASSERT_EQ(p.openLog(log.c_str(), 0, 1), 0);
    p.setTimestamps(false);
    dprintf_set_printer(&p);
    Semaphore s(1, 0, "StepLock");
    // Without D_LOCKING this guard leaves no line, which is why the expected text starts with f().
    dprintf_set_mask(D_ALWAYS);
    { WriteLock g(s, "quiet"); }
    // The third argument of the ReadLock below stands in its trace lines in place of the lock's
    // own name.
    dprintf_set_mask(D_ALWAYS | D_LOCKING);
    { WriteLock g(s, "void f()"); }
    { ReadLock g(s, "void g()", "Step job.1"); }
    dprintf_set_printer(nullptr);
    dprintf_set_mask(D_ALWAYS);
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(),
              "LOCK: (void f()) Attempting to lock StepLock for write.  Current state is Unlocked, 0 shared locks\n"
              "void f() : Got StepLock write lock.  state = Locked Exclusive, 0 shared locks\n"
              "LOCK: (void f()) Releasing lock on StepLock.  state = Locked Exclusive, 0 shared locks\n"
              "LOCK: (void g()) Attempting to lock Step job.1 for read.  Current state is Unlocked, 0 shared locks\n"
              "void g() : Got Step job.1 read lock.  state = Shared Lock, 1 shared locks\n"
              "LOCK: (void g()) Releasing lock on Step job.1.  state = Shared Lock, 1 shared locks\n");
}

TEST(Event, DestroyedWithWaitersWakesThemWithMinusOne) {
    auto* e = new Event;
    std::atomic<int> r1{0}, r2{0};
    std::thread w1([&] { r1 = e->wait(); });
    std::thread w2([&] { r2 = e->wait(); });
    // Both threads must be inside wait() before the delete; one arriving later would touch freed
    // memory.
    ASSERT_TRUE(waitUntil([&] { return e->waiting() == 2; }));
    delete e;
    w1.join();
    w2.join();
    EXPECT_EQ(r1.load(), -1);
    EXPECT_EQ(r2.load(), -1);
}

// The first post wins until clear(): 7 survives both post_ready() and do_post(9), and after
// clear() a post_ready() gives 0. A wait_for() that times out returns 0 and leaves code as it was.
TEST(Event, PostRules) {
    Event e;
    EXPECT_EQ(e.posted(), 0);
    e.do_post(7);  // before anyone waits: not lost
    EXPECT_EQ(e.wait(), 7);
    e.post_ready();  // already posted: nothing changes
    e.do_post(9);
    EXPECT_EQ(e.wait(), 7);
    e.clear();
    EXPECT_EQ(e.posted(), 0);
    e.post_ready();
    EXPECT_EQ(e.wait(), 0);
    int code = 5;
    Event never;
    EXPECT_EQ(never.wait_for(1, code), 0);
    EXPECT_EQ(code, 5);
}

TEST(Event, PostedEventDestroyedPostsNothingMore) {
    auto* e = new Event;
    e->do_post(3);
    std::atomic<int> result{0};
    std::thread w([&] { result = e->wait(); });
    w.join();
    delete e;
    EXPECT_EQ(result.load(), 3);
}

}  // namespace
