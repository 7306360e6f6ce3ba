#pragma once
// The heartbeat of a job of the API kind: a timer owned by the job's record that probes the
// port of the job's API process on a backing-off schedule (every minute at first, every ten
// minutes in the end) and, when the process answers none of three connection attempts of a
// tick, completes the job as the API process's CompleteJob would.
//
// The tick (IntervalAction) runs on the timer's own thread; tests call it directly.
#include "core/String.h"
#include "thread/IntervalTimer.h"

class BvMachine;
class ScheddJob;
struct ScheddServices;

class HeartbeatTimer : public IntervalTimer {
public:
    // The schedule: the interval at creation and the tick counts at which it grows.
    static constexpr int kFirstInterval = 60000;
    static constexpr int kIdleInterval = 3600000;  // no job to watch

    explicit HeartbeatTimer(ScheddJob* job);
    ~HeartbeatTimer() override;

    void IntervalAction() override;
    // Three attempts, 1 s and 2 s apart; 1 when the API process answered one of them, 0 when
    // it answered none (the job's forced completion has then been started).
    int connectToAPI();
    // The forced completion, on a detached thread of its own: `jobId` is a string* that it
    // deletes, `submitTime` the submission time.
    static void forceCompleteThread(ScheddServices* services, void* jobId, void* submitTime);

    int tickCount() const { return _count; }
    const string& jobId() const { return _jobId; }

protected:
    // One connection attempt (1 answered) and the wait between attempts.
    virtual int attempt();
    virtual void pause(int ms);

private:
    string _jobId;
    int _submitTime = 0;
    int _apiPort = -1;
    BvMachine* _apiMachine = nullptr;
    ScheddServices* _services = nullptr;  // the job record's
    int _count = 1;
};
