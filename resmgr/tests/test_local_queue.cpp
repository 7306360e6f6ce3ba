// A machine's local queue runs what is queued on it one at a time, in arrival order, while
// the senders go on; a queue destroyed with work left waits for the running transaction and
// drops the rest unrun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "resmgr/LocalQueue.h"
#include "tests/support/Wait.h"

namespace {

struct Record {
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> destroyed{0};
};

class Append : public LocalTransaction {
public:
    // `gate`: the transaction waits for it to open; `opens`: its destruction opens it.
    Append(Record& r, int n, std::atomic<bool>* gate = nullptr, std::atomic<bool>* opens = nullptr)
        : r_(r), n_(n), gate_(gate), opens_(opens) {}
    ~Append() override {
        ++r_.destroyed;
        if (opens_) opens_->store(true);
    }
    void do_command() override {
        if (r_.running.fetch_add(1) != 0) ++r_.overlaps;
        while (gate_ && !gate_->load()) std::this_thread::yield();
        {
            std::lock_guard<std::mutex> g(r_.mu);
            r_.order.push_back(n_);
        }
        r_.running.fetch_sub(1);
    }

private:
    Record& r_;
    int n_;
    std::atomic<bool>* gate_;
    std::atomic<bool>* opens_;
};

}  // namespace

TEST(LocalQueue, RunsOneAtATimeInArrivalOrderAndDropsWhatIsLeftWhenDestroyed) {
    Record r;
    std::atomic<bool> open{false};
    {
        LocalQueue q;
        // The first one holds the queue's thread until the rest are queued, so the thread
        // also has to come back for work queued while it ran.
        q.enqueue(std::make_unique<Append>(r, 0, &open));
        for (int i = 1; i < 200; ++i) q.enqueue(std::make_unique<Append>(r, i));
        open = true;
        ASSERT_TRUE(brevtest::waitUntil([&] { return q.pending() == 0; }, std::chrono::seconds(20)));
        // Queued again after the thread ended: a new one picks it up.
        q.enqueue(std::make_unique<Append>(r, 200));
        ASSERT_TRUE(brevtest::waitUntil([&] { return q.pending() == 0; }, std::chrono::seconds(20)));
    }
    std::vector<int> want;
    for (int i = 0; i <= 200; ++i) want.push_back(i);
    EXPECT_EQ(r.order, want);
    EXPECT_EQ(r.overlaps.load(), 0);
    EXPECT_EQ(r.destroyed.load(), 201);

    Record left;
    std::atomic<bool> gate{false};
    {
        LocalQueue q;
        q.enqueue(std::make_unique<Append>(left, 0, &gate));
        ASSERT_TRUE(brevtest::waitUntil([&] { return left.running.load() == 1; }, std::chrono::seconds(20)));
        // The last one left behind lets the running one finish once the queue drops it.
        for (int i = 1; i < 10; ++i) q.enqueue(std::make_unique<Append>(left, i, nullptr, i == 9 ? &gate : nullptr));
    }
    // The destructor waited for the running one and dropped the nine behind it.
    EXPECT_EQ(left.order, std::vector<int>{0});
    EXPECT_EQ(left.destroyed.load(), 10);
}
