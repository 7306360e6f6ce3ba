#include "startd/PollTimer.h"

#include <chrono>

namespace startd {

void PollTimer::update_interval(int ms) {
    std::unique_lock<std::mutex> lk(mu_);
    intervalMs_ = ms;
    if (ms > 0 && !running_ && !quit_) {
        running_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
}

// The thread is woken only when what it waits for changes: a wake-up it has not taken yet
// already runs the action after this request (the flag is cleared just before the action
// starts), and a deferred wake-up no sooner than the one it waits for changes nothing.
void PollTimer::wakeup() {
    std::lock_guard<std::mutex> g(mu_);
    if (woken_) return;
    woken_ = true;
    cv_.notify_all();
}

void PollTimer::wakeupAfter(int ms) {
    std::lock_guard<std::mutex> g(mu_);
    if (woken_) return;
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    if (wakeAtSet_ && wakeAt_ <= at) return;
    wakeAt_ = at;
    wakeAtSet_ = true;
    cv_.notify_all();
}

void PollTimer::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
        intervalMs_ = 0;
        cv_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PollTimer::loop() {
    std::unique_lock<std::mutex> lk(mu_);
    // The first action runs at once; then every interval or on a wake-up.
    bool first = runAtStart_;
    while (!quit_) {
        if (!first) {
            if (intervalMs_ <= 0) {
                cv_.wait(lk, [this] { return quit_ || woken_ || wakeAtSet_ || intervalMs_ > 0; });
                if (quit_) break;
                if (!woken_ && !wakeAtSet_) continue;
            } else {
                // The interval's end, or a deferred wake-up before it.
                auto regular = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs_);
                while (!quit_ && !woken_) {
                    auto until = wakeAtSet_ && wakeAt_ < regular ? wakeAt_ : regular;
                    if (std::chrono::steady_clock::now() >= until) break;
                    cv_.wait_until(lk, until);
                }
                if (quit_) break;
            }
        }
        first = false;
        woken_ = false;
        wakeAtSet_ = false;
        lk.unlock();
        action_();
        lk.lock();
    }
    running_ = false;
}

}  // namespace startd
