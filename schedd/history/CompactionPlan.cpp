#include "schedd/history/CompactionPlan.h"

#include <cstddef>

namespace sq {

int CompactionPlan::clampThreshold(int t) {
    if (t <= 9) return 10;
    if (t >= 91) return 90;
    return t;
}

CompactionPlan CompactionPlan::plan(int interval, int threshold,
                                    const std::vector<QueueFigures>& queues) {
    CompactionPlan p;
    p.nextInterval = interval;
    std::size_t quiet = 0;
    for (const QueueFigures& q : queues) {
        int empty = 100 - q.efficiency;
        bool squeeze = empty > threshold && q.fileSize > kMinFileSize;
        p.compress.push_back(squeeze);
        if (squeeze) {
            if (q.efficiency < (100 - threshold) / 2) {
                // Two thirds of the current interval, never below one hour.
                double shorter = (double)interval / 3.0 * 2.0;
                long long j = (long long)shorter;
                if (j < kFloor) j = kFloor;
                p.nextInterval = (int)j;
            }
        } else if (empty < threshold / 2) {
            quiet++;
        }
    }
    if (quiet == queues.size()) {
        if (interval <= 1431655763) {
            p.nextInterval = (int)(0.5 * (double)interval * 3.0);
        } else {
            p.nextInterval = kMaxInterval;
        }
    }
    return p;
}

}  // namespace sq
