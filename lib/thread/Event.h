#pragma once
// A one-shot event: wait() blocks until the event is posted and answers the posted code.
// A post made before the wait is not lost. The posted mark stays until a caller clears it
// (clear()); posting an event that is marked posted changes nothing.
//
// Destroying an event that nobody posted posts -1 first, so every waiter wakes with -1;
// the destructor returns once the waiters have left.
#include <condition_variable>
#include <mutex>

#include "thread/Semaphore.h"

class Event : public SynchronizationEvent {
public:
    Event();
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Posts 0 unless the event is already posted.
    void post_ready() override;
    // Posts code and wakes the waiters. Posting again while marked posted replaces nothing.
    void do_post(int code);
    // Blocks until posted; answers the posted code.
    int wait();
    // Waits at most ms milliseconds; 1 when posted (code set), 0 on time-out.
    int wait_for(int ms, int& code);

    // The posted mark: 0 until posted.
    int posted() const;
    int code() const;
    // Number of threads blocked in wait() or wait_for() right now.
    int waiting() const;
    // Clears the posted mark (the next wait() blocks again).
    void clear();

    // The event's lock, for callers that test and post under it (unused by the event itself).
    Semaphore& lock() { return lock_; }

private:
    Semaphore lock_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    int posted_ = 0;
    int code_ = 0;
    int waiters_ = 0;
};
