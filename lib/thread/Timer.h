#pragma once
// One-shot timers. Timer::enable(ms, event) arms the timer; when it runs out the event's
// post_ready() runs (on the timer thread, or in a single-threaded program on the thread that
// runs TimerMgr::runExpired from its dispatch loop). cancel() disarms it and, when the
// expiry is being delivered on another thread at that moment, waits until it is done.
#include <sys/time.h>

#include <cstdint>

class SynchronizationEvent;

class TimerMgr {
public:
    virtual ~TimerMgr() {}
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    virtual void ready();
    virtual void refetchTod();
    virtual void cancelPost(SynchronizationEvent*) {}

    // The process-wide manager.
    static TimerMgr* timer_manager;

    // Single-threaded programs: no timer thread; the dispatch loop asks for the time until
    // the next expiry (milliseconds, -1: none armed) and delivers what is due.
    static void setDispatched(bool on);
    static bool isDispatched();
    static int msUntilNext();
    static void runExpired();
    // Called (from any thread) when an earlier expiry was armed, so that a dispatch loop can
    // wake up; nullptr: none.
    static void setWakeHook(void (*hook)());
};

class Timer {
public:
    Timer();
    ~Timer();  // cancels
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer for ms milliseconds (0 or less: at once); a timer already armed is
    // re-armed. 1 when armed, -1 when not (no event).
    int enable(long long ms, SynchronizationEvent& event);
    int enable(long long ms, SynchronizationEvent* event);
    void cancel();
    // Moves the expiry by seconds (negative: earlier); 0, or -1 when not armed.
    int adjust(int seconds);
    // Milliseconds left (0 or less: expired or not armed).
    long long get_remaining_time() const;
    // Disarms the timer keeping what was left; 3 when it was armed, 0 otherwise.
    int suspend(timeval& left);
    // Arms it again for the time left; 1 when it runs again, 0 otherwise.
    int resume(timeval& left);
    bool armed() const;
    // -1 before first use, else the identifier of the last arming.
    long long id() const { return id_; }

    // Blocks the calling thread for ms milliseconds.
    static void selectDelay(int ms);
    static void delay(int ms) { selectDelay(ms); }

    // Time of day read by the manager's refetchTod, and the select window of a dispatcher.
    static timeval tod;
    static timeval window_time;
    static timeval* select_timer;

private:
    long long id_ = -1;
};
