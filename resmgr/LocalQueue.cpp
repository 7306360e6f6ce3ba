#include "resmgr/LocalQueue.h"

#include "daemon/DaemonWorkers.h"

#include <thread>

LocalQueue::~LocalQueue() {
    std::unique_lock<std::mutex> g(mu_);
    closing_ = true;
    queue_.clear();
    // The queue's own thread (its last transaction released the record) does not wait for itself.
    if (running_ && worker_ == std::this_thread::get_id()) return;
    idle_.wait(g, [&] { return !running_; });
}

void LocalQueue::enqueue(std::unique_ptr<LocalTransaction> t) {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_) return;
    queue_.push_back(std::move(t));
    if (running_) return;
    running_ = true;
    // On one of the daemon's workers, or on a thread of its own where they take no more work.
    if (brev::runOnWorker([this] { run(); }) != 0) std::thread([this] { run(); }).detach();
}

int LocalQueue::pending() {
    std::lock_guard<std::mutex> g(mu_);
    return (int)queue_.size() + active_;
}

void LocalQueue::run() {
    {
        std::lock_guard<std::mutex> g(mu_);
        worker_ = std::this_thread::get_id();
    }
    for (;;) {
        std::unique_ptr<LocalTransaction> t;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (queue_.empty() || closing_) {
                running_ = false;
                idle_.notify_all();
                return;
            }
            t = std::move(queue_.front());
            queue_.pop_front();
            active_ = 1;
        }
        t->do_command();
        t.reset();
        std::lock_guard<std::mutex> g(mu_);
        active_ = 0;
    }
}
