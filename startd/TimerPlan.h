#pragma once
// How the daemon's interval timers follow from the polling and policy settings.

namespace startd {

struct PollSettings {
    int pollingFrequency = 5;   // POLLING_FREQUENCY, seconds
    int pollsPerUpdate = 24;    // POLLS_PER_UPDATE
    int jobAcctQPolicy = 300;   // JOB_ACCT_Q_POLICY, seconds
    int jobLimitPolicy = 0;     // JOB_LIMIT_POLICY, seconds (0 = default)
    bool accountingOn = false;  // job accounting enabled
};

struct TimerPlan {
    int pollMs = 5000;
    int pollsPerUpdate = 24;
    int acctMs = 0;
    int limitMs = 0;
    int combinedMs = 0;
    int terminatedMs = 3600000;
    int statusMs = 1000;
};

// currentPollsPerUpdate is kept when the setting is 0.  Logs the "Invalid"/"Set" lines.
TimerPlan planTimers(const PollSettings& s, int currentPollsPerUpdate);

}  // namespace startd
