#pragma once
// A queue of entries ordered by a deadline (seconds since the epoch) that a subclass reads
// from each entry. The comparison function given to the constructor orders the entries (the
// earliest deadline first, ties as the function decides); `IntervalAction(now)` hands every
// entry whose deadline has come to `process`, earliest first, and leaves its removal to
// `process`. The queue does not keep time itself: its owner calls `IntervalAction` when
// `nextDeadline` comes, and is told through the arming hook whenever the earliest deadline
// may have changed, so that it can arm its timer again.
#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <vector>

class TimeDelayQueue {
public:
    using Compare = int (*)(void*, void*);
    // A deadline that never comes.
    static constexpr int kNever = INT_MAX;

    explicit TimeDelayQueue(Compare cmp) : cmp_(cmp) {}
    virtual ~TimeDelayQueue() = default;
    TimeDelayQueue(const TimeDelayQueue&) = delete;
    TimeDelayQueue& operator=(const TimeDelayQueue&) = delete;

    // The deadline of an entry, and the hooks of the subclass.
    virtual void set_timestamp(void* entry) { (void)entry; }
    virtual int get_timestamp(void* entry) = 0;
    virtual int process(void* entry) = 0;
    // The queue's action holds its own lock only while it picks the entries that are due.
    virtual bool lock_needed() const { return true; }

    // Inserts an entry in comparison order (an entry already queued is left where it is).
    void enqueue(void* entry) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return;
            set_timestamp(entry);
            auto at = std::find_if(entries_.begin(), entries_.end(), [&](void* e) { return cmp_(entry, e) < 0; });
            entries_.insert(at, entry);
        }
        arm();
    }
    // Removes an entry; harmless for one that is not queued.
    void dequeue(void* entry) {
        bool removed = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = std::find(entries_.begin(), entries_.end(), entry);
            if (it != entries_.end()) {
                entries_.erase(it);
                removed = true;
            }
        }
        if (removed) arm();
    }
    bool queued(void* entry) {
        std::lock_guard<std::mutex> g(lock_);
        return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    }
    int size() {
        std::lock_guard<std::mutex> g(lock_);
        return (int)entries_.size();
    }
    // The earliest deadline, kNever when nothing is queued.
    int nextDeadline() {
        std::lock_guard<std::mutex> g(lock_);
        int best = kNever;
        for (void* e : entries_) best = std::min(best, get_timestamp(e));
        return best;
    }
    // Processes the entries due at `now`, earliest first; answers how many.
    int IntervalAction(long now) {
        std::vector<void*> due;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (void* e : entries_) {
                int t = get_timestamp(e);
                if (t != kNever && t <= now) due.push_back(e);
            }
        }
        for (void* e : due) {
            // An entry taken out meanwhile (a checkpoint that ended) is not processed.
            if (queued(e)) process(e);
        }
        arm();
        return (int)due.size();
    }
    // Called after every change that may move the earliest deadline.
    void setArmHook(std::function<void()> hook) { arm_ = std::move(hook); }

private:
    void arm() {
        if (arm_) arm_();
    }
    Compare cmp_;
    std::mutex lock_;
    std::vector<void*> entries_;
    std::function<void()> arm_;
};
