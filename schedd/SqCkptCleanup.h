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
    // A file of an earlier pass that was not put back is put back first.
    void IntervalAction() override;
    // Appends the whole of `temporary` to `list`; false when not all of it went (the list is
    // then as it was).
    bool copyList(string& list, string& temporary);
    // copyList, then removes `temporary`; a file not put back whole is kept for the next pass.
    void putBack(string& list, string& temporary);
    // Puts back the "<list>_XXXXXX" files that passes left (stopped daemon, failed copy-back).
    void putBackUnfinished(string& list);

private:
    SqDaemon& _d;
};
