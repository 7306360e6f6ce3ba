#pragma once
// The arithmetic of the job-queue compaction timer: which databases are compressed in one
// run and how the run interval moves. JobQueueTimer feeds it the databases' figures.
#include <vector>

namespace sq {

struct QueueFigures {
    int efficiency = 100;  // percent of the file in use
    long long fileSize = 0;
    long long dataSize = 0;
};

struct CompactionPlan {
    std::vector<bool> compress;  // per queue, in list order
    int nextInterval = 0;        // milliseconds

    // The threshold a timer is built with, kept in [10, 90].
    static int clampThreshold(int t);
    // One run at interval `interval` (ms) with threshold `threshold` (percent empty).
    static CompactionPlan plan(int interval, int threshold, const std::vector<QueueFigures>& q);

    static constexpr int kFloor = 3600000;           // one hour
    static constexpr long long kMinFileSize = 20000;  // bytes; strictly more is compressed
    static constexpr int kMaxInterval = 2147483647;
};

}  // namespace sq
