/*
 * Derives a role's heartbeat interval and timeout from two settings, replacing values below 1 and
 * capping large ones, while the configured values are kept beside the results.
 */
#include "config/FailoverTimes.h"

#include <algorithm>

#include "config/BvCluster.h"

namespace brev {

FailoverTimes FailoverTimes::from(long long interval, long long count) {
    FailoverTimes t;
    t.configuredInterval = interval;
    t.configuredCount = count;
    long long i = interval;
    if (i < 1) {
        t.intervalRejected = true;
        i = kDefaultInterval;
    }
    // After this i lies between 1 and kMaxPeriod, so the division below cannot be by zero and the
    // cast to int fits.
    i = std::min(i, kMaxPeriod);
    long long n = count;
    if (n < 1) {
        t.countRejected = true;
        n = kDefaultCount;
    }
    // i is at most kMaxPeriod: the product is compared without computing it past the bound.
    long long total = n > kMaxPeriod / i ? kMaxPeriod : n * i;
    // Interval 30 and count 4 give a timeout of 120; 0 and 0 give 300 and 1800, with both rejected
    // flags set.
    t.interval = (int)i;
    t.timeout = (int)std::min(total, kMaxPeriod);
    return t;
}

const char* failoverIntervalKey(FailoverRoleKind role) { return managerRole(role).intervalKey; }

const char* failoverCountKey(FailoverRoleKind role) { return managerRole(role).countKey; }

FailoverTimes failoverTimes(const BvCluster* c, FailoverRoleKind role) {
    if (!c) return FailoverTimes::from(FailoverTimes::kDefaultInterval, FailoverTimes::kDefaultCount);
    return FailoverTimes::from(c->intValue(failoverIntervalKey(role), FailoverTimes::kDefaultInterval),
                               c->intValue(failoverCountKey(role), FailoverTimes::kDefaultCount));
}

}  // namespace brev
