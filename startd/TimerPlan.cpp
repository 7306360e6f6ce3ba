/*
 * Turns the polling and policy settings into timer intervals in milliseconds, replacing settings
 * of zero or less by defaults and logging the values chosen. The order matters: the default for
 * the limit check is built from the polling values settled before it, and the accounting interval
 * then caps it.
 */
#include "startd/TimerPlan.h"

#include "startd/StartdLog.h"

namespace startd {

TimerPlan planTimers(const PollSettings& s, int currentPollsPerUpdate) {
    TimerPlan p;
    if (s.pollingFrequency <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", s.pollingFrequency);
        p.pollMs = 5000;
    } else {
        p.pollMs = s.pollingFrequency * 1000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", p.pollMs / 1000);

    if (s.pollsPerUpdate <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
        p.pollsPerUpdate = currentPollsPerUpdate > 0 ? currentPollsPerUpdate : 24;
    } else {
        p.pollsPerUpdate = s.pollsPerUpdate;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", p.pollsPerUpdate);

    int acctInterval;
    if (s.jobAcctQPolicy <= 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", s.jobAcctQPolicy);
        acctInterval = 300000;
    } else {
        acctInterval = s.jobAcctQPolicy * 1000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", acctInterval / 1000);
    int acctMs = s.accountingOn ? acctInterval : 0;

    int limitMs;
    if (s.jobLimitPolicy <= 0) {
        // The default spans one update cycle: 24 polls of 5000 ms give 120000 ms.
        limitMs = p.pollsPerUpdate * p.pollMs;
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", s.jobLimitPolicy);
    } else {
        limitMs = s.jobLimitPolicy * 1000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", limitMs / 1000);

    // The cap holds with accounting off too, because it compares with acctInterval and not with
    // acctMs.
    if (limitMs > acctInterval) limitMs = acctInterval;
    // Equal intervals share one timer: with accounting on, 300 s for accounting and 600 s for
    // limits both end at 300000 ms, so only combinedMs is set.
    if (acctMs == limitMs) {
        p.combinedMs = limitMs;
        p.acctMs = 0;
        p.limitMs = 0;
    } else {
        p.combinedMs = 0;
        p.acctMs = acctMs;
        p.limitMs = limitMs;
    }
    return p;
}

}  // namespace startd
