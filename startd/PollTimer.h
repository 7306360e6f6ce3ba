#pragma once
// A timer thread that runs an action every interval (milliseconds; 0 stops it) and can be woken
// to run the action at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace startd {

class PollTimer {
public:
    // runAtStart: the first action comes at once (the polling timer) or after one interval.
    explicit PollTimer(std::function<void()> action, bool runAtStart = true)
        : action_(std::move(action)), runAtStart_(runAtStart) {}
    ~PollTimer() { stop(); }
    void update_interval(int ms);
    void wakeup();
    // Runs the action once `ms` have passed (or sooner, at a wake-up or the interval's end).
    void wakeupAfter(int ms);
    // Stops the thread and waits until the action is no longer running.
    void stop();
    int interval() const { return intervalMs_; }

private:
    void loop();
    std::function<void()> action_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    int intervalMs_ = 0;
    bool woken_ = false;
    bool wakeAtSet_ = false;
    std::chrono::steady_clock::time_point wakeAt_;
    bool quit_ = false;
    bool running_ = false;
    bool runAtStart_ = true;
};

}  // namespace startd
