#pragma once
// The checkpoint file list of completed steps and its periodic hand-over to the site's
// cleanup program (CKPT_CLEANUP_INTERVAL, CKPT_CLEANUP_PROGRAM).
#include "core/String.h"
#include "thread/IntervalTimer.h"

class SqDaemon;

class CkptCleanupTimer : public IntervalTimer {
public:
    explicit CkptCleanupTimer(SqDaemon& d) : _d(d) {}
    ~CkptCleanupTimer() override;
    // One pass: the list is moved to "<list>_XXXXXX", the program runs as the administrator
    // with that file and the interval, and what it left there is appended to the list again.
    void IntervalAction() override;
    // Appends the whole of `temporary` to `list`.
    void copyList(string& list, string& temporary);

private:
    SqDaemon& _d;
};
