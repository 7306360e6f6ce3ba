#pragma once
// A timer thread that runs an action every interval (milliseconds; 0 stops it) and can be woken
// to run the action at once.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace startd {

class PollTimer {
public:
    explicit PollTimer(std::function<void()> action) : action_(std::move(action)) {}
    ~PollTimer() { stop(); }
    void update_interval(int ms);
    void wakeup();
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
    bool quit_ = false;
    bool running_ = false;
};

}  // namespace startd
