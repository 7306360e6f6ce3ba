#pragma once
// A queue of entries ordered by a deadline (seconds since the epoch) that a subclass reads
// from each entry. The comparison function given to the constructor orders the due entries
// (the earliest deadline first, ties as the function decides); `IntervalAction(now)` hands every
// entry whose deadline has come to `process`, earliest first, and leaves its removal to
// `process`. The queue does not keep time itself: its owner calls `IntervalAction` when
// `nextDeadline` comes, and is told through the arming hook whenever the earliest deadline
// may have changed, so that it can arm its timer again.
#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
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

    // Inserts an entry by its deadline of this moment (an entry already queued is left
    // where it is). Entry and removal take logarithmic time, so a queue of many thousand
    // steps stays cheap to change.
    void enqueue(void* entry) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (where_.count(entry)) return;
            set_timestamp(entry);
            auto it = order_.emplace(Key{get_timestamp(entry), seq_++}, entry).first;
            where_.emplace(entry, it);
        }
        arm();
    }
    // Removes an entry; harmless for one that is not queued.
    void dequeue(void* entry) {
        bool removed = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto w = where_.find(entry);
            if (w != where_.end()) {
                order_.erase(w->second);
                where_.erase(w);
                removed = true;
            }
        }
        if (removed) arm();
    }
    bool queued(void* entry) {
        std::lock_guard<std::mutex> g(lock_);
        return where_.count(entry) != 0;
    }
    int size() {
        std::lock_guard<std::mutex> g(lock_);
        return (int)where_.size();
    }
    // The earliest deadline, kNever when nothing is queued.
    int nextDeadline() {
        std::lock_guard<std::mutex> g(lock_);
        int best = kNever;
        for (auto& [k, e] : order_) best = std::min(best, get_timestamp(e));
        return best;
    }
    // Processes the entries due at `now` in comparison order (earliest first); answers how
    // many. Deadlines are read as they are now, also for entries changed while queued.
    int IntervalAction(long now) {
        std::vector<void*> due;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto& [k, e] : order_) {
                int t = get_timestamp(e);
                if (t != kNever && t <= now) due.push_back(e);
            }
        }
        std::stable_sort(due.begin(), due.end(), [this](void* a, void* b) { return cmp_(a, b) < 0; });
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
    struct Key {
        int ts;
        unsigned long long seq;
        bool operator<(const Key& o) const { return ts != o.ts ? ts < o.ts : seq < o.seq; }
    };
    Compare cmp_;
    std::mutex lock_;
    std::map<Key, void*> order_;
    std::unordered_map<void*, std::map<Key, void*>::iterator> where_;
    unsigned long long seq_ = 0;
    std::function<void()> arm_;
};
