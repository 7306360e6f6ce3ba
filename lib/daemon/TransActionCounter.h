#pragma once
// Per-machine counts of transactions: the command driver counts each request it
// receives (type 2) and each one that failed (type 3).
#include <atomic>

class TransActionCounter {
public:
    enum { SENT = 0, SEND_FAILED = 1, RECEIVED = 2, RECEIVE_FAILED = 3, NUM_TYPES = 4 };

    void incrData(int type) {
        if (type >= 0 && type < NUM_TYPES) counts_[type].fetch_add(1);
    }
    long long getData(int type) const {
        return (type >= 0 && type < NUM_TYPES) ? counts_[type].load() : 0;
    }
    void reset() {
        for (auto& c : counts_) c.store(0);
    }

private:
    std::atomic<long long> counts_[NUM_TYPES] = {};
};
