#include "thread/WorkerPool.h"

#include <chrono>

#include "thread/Thread.h"

WorkerPool::WorkerPool(const char* name, int keep, int idleSeconds, int limit)
    : name_(name ? name : "worker"),
      keep_(keep < 0 ? 0 : keep),
      idleSeconds_(idleSeconds < 1 ? 1 : idleSeconds),
      limit_(limit < 0 ? 0 : limit) {}

WorkerPool::~WorkerPool() {
    std::unique_lock<std::mutex> g(lock_);
    closing_ = true;
    cv_.notify_all();
    // Workers still busy finish their piece and then leave; the pool waits for every one.
    gone_.wait(g, [this] { return workers_ == 0; });
}

int WorkerPool::workers() const {
    std::lock_guard<std::mutex> g(lock_);
    return workers_;
}

int WorkerPool::idle() const {
    std::lock_guard<std::mutex> g(lock_);
    return idle_;
}

int WorkerPool::run(std::function<void()> work) {
    // A process going down takes no new work, on a new thread or on a kept one.
    if (Thread::refusingNewThreads()) return -99;
    std::unique_lock<std::mutex> g(lock_);
    unsigned long long id = ++nextId_;
    queue_.push_back(Piece{id, std::move(work)});
    // Every piece already waiting has an idle worker on its way to it: this one gets one too.
    if ((int)queue_.size() <= idle_) {
        cv_.notify_one();
        return 0;
    }
    if (limit_ > 0 && workers_ >= limit_) {
        queue_.pop_back();
        return kFull;
    }
    ++workers_;
    g.unlock();
    int rc = Thread::startFn([this] { workerLoop(); }, name_.c_str());
    if (rc >= 0) return 0;
    g.lock();
    --workers_;
    gone_.notify_all();
    // No thread for it: the piece is given back, unless a worker that became idle meanwhile
    // took it already.
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (it->id == id) {
            queue_.erase(it);
            return rc;
        }
    return 0;
}

void WorkerPool::workerLoop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        if (queue_.empty()) {
            if (closing_) break;
            ++idle_;
            bool woke = cv_.wait_for(g, std::chrono::seconds(idleSeconds_),
                                     [this] { return !queue_.empty() || closing_; });
            --idle_;
            if (!woke && workers_ > keep_) break;
            continue;
        }
        std::function<void()> work = std::move(queue_.front().work);
        queue_.pop_front();
        g.unlock();
        work();
        // The next piece starts without what this one held.
        Thread::loseControl();
        Thread::setPeer(nullptr);
        work = nullptr;
        g.lock();
    }
    --workers_;
    gone_.notify_all();
}
