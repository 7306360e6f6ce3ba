#include "thread/WorkerPool.h"

#include <algorithm>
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
    for (Idler* w : idlers_) w->cv.notify_one();
    // Workers still busy finish their piece and then leave; the pool waits for every one.
    gone_.wait(g, [this] { return workers_ == 0; });
}

int WorkerPool::workers() const {
    std::lock_guard<std::mutex> g(lock_);
    return workers_;
}

int WorkerPool::idle() const {
    std::lock_guard<std::mutex> g(lock_);
    return (int)idlers_.size();
}

int WorkerPool::run(std::function<void()> work) {
    // A process going down takes no new work, on a new thread or on a kept one.
    if (Thread::refusingNewThreads()) return -99;
    std::unique_lock<std::mutex> g(lock_);
    unsigned long long id = ++nextId_;
    queue_.push_back(Piece{id, std::move(work)});
    // Every piece already waiting has a worker on its way to it: this one gets the worker
    // that became idle last. It is woken once the pool is free again, so that it does not
    // wake only to wait for the pool.
    if (!idlers_.empty()) {
        Idler* w = idlers_.back();
        idlers_.pop_back();
        w->handed = true;
        g.unlock();
        w->cv.notify_one();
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
    Idler* me;
    if (!freeIdlers_.empty()) {
        me = freeIdlers_.back();
        freeIdlers_.pop_back();
    } else {
        allIdlers_.push_back(std::make_unique<Idler>());
        me = allIdlers_.back().get();
    }
    for (;;) {
        if (queue_.empty()) {
            if (closing_) break;
            me->handed = false;
            idlers_.push_back(me);
            bool woke = me->cv.wait_for(g, std::chrono::seconds(idleSeconds_),
                                        [this, me] { return me->handed || closing_; });
            if (!me->handed) {
                idlers_.erase(std::find(idlers_.begin(), idlers_.end(), me));
                if (!woke && workers_ > keep_) break;
            }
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
    freeIdlers_.push_back(me);
    --workers_;
    gone_.notify_all();
}
