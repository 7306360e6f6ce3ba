#pragma once
// The heartbeat interval and the timeout of a manager role's failover (central manager,
// resource manager, region manager), from the role's two settings: the interval in seconds
// and the number of intervals after which a silent manager counts as dead.
//
// An interval below 1 becomes 300 and a count below 1 gives six intervals. Timers take their
// periods in milliseconds as a signed 32-bit count, so both the interval and the timeout are
// bounded at kMaxPeriod seconds; a product beyond it is the bound.
#include "config/ManagerRoles.h"
#include "core/String.h"

class BvCluster;

namespace brev {

// The role a failover serves: the shared role table's.
using FailoverRoleKind = ManagerRole;

struct FailoverTimes {
    static constexpr long long kMaxPeriod = 2147483;  // seconds
    static constexpr int kDefaultInterval = 300;
    static constexpr int kDefaultCount = 6;

    int interval = kDefaultInterval;  // I
    int timeout = kDefaultInterval * kDefaultCount;  // T
    bool intervalRejected = false;  // the configured interval was below 1
    bool countRejected = false;     // the configured count was below 1
    long long configuredInterval = 0;
    long long configuredCount = 0;

    static FailoverTimes from(long long interval, long long count);
};

// The two keywords of a role: CENTRAL_MANAGER_HEARTBEAT_INTERVAL and CENTRAL_MANAGER_TIMEOUT,
// RESOURCE_MANAGER_HEARTBEAT_INTERVAL and RESOURCE_MANAGER_TIMEOUT, FAILOVER_HEARTBEAT_INTERVAL
// and FAILOVER_HEARTBEAT_RETRIES.
const char* failoverIntervalKey(FailoverRoleKind role);
const char* failoverCountKey(FailoverRoleKind role);
// The role's times as the configuration gives them (the defaults without one).
FailoverTimes failoverTimes(const BvCluster* c, FailoverRoleKind role);

}  // namespace brev
