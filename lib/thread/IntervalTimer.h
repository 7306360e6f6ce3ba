#pragma once
// A periodic timer: derive, override IntervalAction(), call update_interval(ms).
//
// update_interval(ms) (milliseconds) starts the timer, or changes its period (the next run
// then comes ms after the change); 0 stops it. The action runs on the timer's own thread,
// never twice at once; with lock_needed() nonzero it runs under the global thread control
// (a timer stopped while its thread waits for the control skips that run, so the thread
// that holds the control can stop or destroy the timer).
// wakeup() runs the action at once (when the timer is on). wait_till_inactive() returns
// when no action is running.
//
// In a single-threaded program (TimerMgr::setDispatched) the timer has no thread of its own:
// the action runs on the dispatching thread when the period has passed, and wakeup() makes it
// run on the next turn of the dispatch loop.
//
// The destructor stops the timer and waits for a running action; a subclass whose action
// uses its own members calls update_interval(0) and wait_till_inactive() in its destructor.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/Semaphore.h"
#include "thread/Timer.h"

class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    ~IntervalTimer() override;
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Releases "interval timer synch": the timer's thread runs the action.
    void post_ready() override;
    virtual void update_interval(int ms);
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() = 0;

    void wakeup();
    void wait_till_inactive();
    int interval() const;
    // Sets the period the timer waits with from its next wait on, without re-arming it (an
    // action that lengthens its own period).
    void setNextInterval(int ms);
    bool active() const;

private:
    void run();
    void runInline();  // dispatched form of one run
    bool gainControlWhileOn();  // false when the timer was stopped meanwhile
    void arm();  // with m_ held

    mutable std::mutex m_;
    std::condition_variable idle_;
    int interval_ = 0;
    bool running_ = false;   // the action is running
    bool pending_ = false;   // a release of synch_ is outstanding
    bool exiting_ = false;
    Semaphore lock_{1, 0, "interval timer lock"};
    Timer timer_;
    Semaphore synch_{0, 0, "interval timer synch"};
    std::thread* worker_ = nullptr;
};
