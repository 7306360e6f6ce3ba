// The worker pool: a piece never waits behind a busy worker, idle workers are used again,
// and a piece starts without the global control or peer its worker's last piece held.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/Thread.h"
#include "thread/WorkerPool.h"
#include "tests/support/Wait.h"

namespace {

// A gate the pieces wait at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(WorkerPool, PiecesRunTogetherWhileOthersAreBusyAndIdleWorkersAreUsedAgain) {
    WorkerPool pool("test worker", 4, 60);
    Gate gate;
    std::atomic<int> inside{0}, done{0};
    // Forty pieces that all hold their worker: every one is running at once, none waits.
    const int n = 40;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(pool.run([&] {
            inside++;
            gate.wait();
            done++;
        }), 0);
    EXPECT_TRUE(brevtest::waitUntil([&] { return inside.load() == n; }, std::chrono::seconds(30))) << inside.load();
    gate.release();
    ASSERT_TRUE(brevtest::waitUntil([&] { return pool.idle() == n; }, std::chrono::seconds(30))) << pool.idle();
    EXPECT_EQ(done.load(), n);
    // Later pieces are taken by the idle workers: no new thread is started for them.
    for (int i = 0; i < n; i++) ASSERT_EQ(pool.run([&] { done++; }), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return done.load() == 2 * n && pool.idle() == n; },
                                    std::chrono::seconds(30)));
    EXPECT_EQ(pool.workers(), n);
}

TEST(WorkerPool, APieceStartsWithoutTheControlThePieceBeforeItHeld) {
    WorkerPool pool("test worker", 1, 60);
    std::atomic<int> step{0};
    int heldAfter = -1;
    // One worker: the second piece runs on the thread of the first, which kept the control.
    ASSERT_EQ(pool.run([&] {
        Thread::gainControl();
        Thread::setPeer(reinterpret_cast<Machine*>(0x1));
        step = 1;
    }), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return step.load() == 1 && pool.idle() == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(pool.run([&] {
        heldAfter = Thread::haveControl() + (Thread::peer() ? 2 : 0);
        step = 2;
    }), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return step.load() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(pool.workers(), 1);
    EXPECT_EQ(heldAfter, 0);
    // The control is free for others.
    EXPECT_EQ(Thread::tryGainControl(5000), 1);
    Thread::loseControl();
}

// A process going down serves no new connection: not on a new thread, and not on a kept one
// either (the piece is given back and the listener closes the connection).
TEST(WorkerPool, AProcessGoingDownGivesNoPieceToAKeptWorker) {
    WorkerPool pool("test worker", 2, 60);
    std::atomic<int> ran{0};
    ASSERT_EQ(pool.run([&] { ran++; }), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return ran.load() == 1 && pool.idle() == 1; }, std::chrono::seconds(30)));
    Thread::refuseNewThreads();
    EXPECT_EQ(pool.run([&] { ran++; }), -99);
    EXPECT_EQ(ran.load(), 1);
}

// With every worker of its limit busy the pool refuses a piece at once (it never queues it
// behind them); once a worker is free again, pieces are taken.
TEST(WorkerPool, APoolAtItsLimitRefusesThePieceAndTakesOnesAgainOnceAWorkerIsFree) {
    WorkerPool pool("test worker", 0, 60, 3);
    Gate gate;
    std::atomic<int> inside{0}, done{0}, refusedRan{0};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pool.run([&] {
            inside++;
            gate.wait();
            done++;
        }), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return inside.load() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(pool.run([&] { refusedRan++; }), WorkerPool::kFull);
    EXPECT_EQ(pool.workers(), 3);
    gate.release();
    ASSERT_TRUE(brevtest::waitUntil([&] { return pool.idle() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(pool.run([&] { done++; }), 0);
    EXPECT_TRUE(brevtest::waitUntil([&] { return done.load() == 4; }, std::chrono::seconds(30)));
    EXPECT_EQ(refusedRan.load(), 0);
}

// A piece goes to the worker that became idle last, so under a steady trickle of pieces one
// worker serves them all and the others reach their idle lifetime and end.
TEST(WorkerPool, TheWorkerIdleLastTakesThePieceAndTheOthersEndWhenUnused) {
    WorkerPool pool("test worker", 0, 1);
    Gate first, second;
    std::mutex m;
    std::thread::id firstThread, secondThread, nextThread;
    std::atomic<int> inside{0};
    // A piece that notes its thread and holds it until its gate opens.
    auto holding = [&m, &inside](Gate* gate, std::thread::id* thread) {
        return [&m, &inside, gate, thread] {
            {
                std::lock_guard<std::mutex> g(m);
                *thread = std::this_thread::get_id();
            }
            inside++;
            gate->wait();
        };
    };
    ASSERT_EQ(pool.run(holding(&first, &firstThread)), 0);
    ASSERT_EQ(pool.run(holding(&second, &secondThread)), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return inside.load() == 2; }, std::chrono::seconds(30)));
    ASSERT_EQ(pool.workers(), 2);
    first.release();
    ASSERT_TRUE(brevtest::waitUntil([&] { return pool.idle() == 1; }, std::chrono::seconds(30)));
    second.release();
    ASSERT_TRUE(brevtest::waitUntil([&] { return pool.idle() == 2; }, std::chrono::seconds(30)));
    std::atomic<int> done{0};
    ASSERT_EQ(pool.run([&] {
        std::lock_guard<std::mutex> g(m);
        nextThread = std::this_thread::get_id();
        done++;
    }), 0);
    ASSERT_TRUE(brevtest::waitUntil([&] { return done.load() == 1; }, std::chrono::seconds(30)));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_NE(firstThread, secondThread);
        EXPECT_EQ(nextThread, secondThread);
    }
    // A piece every 100 ms for three idle lifetimes: the worker idle longest is never woken
    // and ends; the other one serves them all.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int sent = 1;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(pool.run([&] { done++; }), 0);
        sent++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(brevtest::waitUntil([&] { return done.load() == sent; }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(pool.workers(), 1);
}
