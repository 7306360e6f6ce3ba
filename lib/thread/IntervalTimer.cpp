/*
 * Turns timer expiries into runs of IntervalAction() by one of two paths. With a worker thread, an
 * expiry releases synch_, and run() takes it, runs the action and arms the timer again. Without
 * one, in a dispatched program, post_ready() does the same through runInline(). m_ guards the
 * flags and the period, lock_ serialises the arming of timer_, and code that needs both takes
 * lock_ first.
 */
#include "thread/IntervalTimer.h"

#include "core/Log.h"
#include "thread/Thread.h"

namespace {
// Set around IntervalAction() so that wait_till_inactive() can tell a call made from the action
// itself; waiting there for running_ to drop would never end.
thread_local IntervalTimer* t_runningTimer = nullptr;

void traceRelease(const char* who, Semaphore& s) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", who,
                 s.name(), s.state(), s.sharedCount());
}
}  // namespace

IntervalTimer::IntervalTimer() {}

IntervalTimer::~IntervalTimer() {
    update_interval(0);
    wait_till_inactive();
    {
        std::lock_guard<std::mutex> g(m_);
        exiting_ = true;
    }
    traceRelease("virtual IntervalTimer::~IntervalTimer()", synch_);
    // Comes after exiting_ is set: a worker blocked in synch_.p() wakes, sees the flag and leaves
    // run(). Without this release join() would not return.
    synch_.v();
    if (worker_) {
        if (worker_->get_id() == std::this_thread::get_id()) worker_->detach();
        else worker_->join();
        delete worker_;
        worker_ = nullptr;
    }
    timer_.cancel();
}

void IntervalTimer::post_ready() {
    bool inlineRun;
    {
        std::lock_guard<std::mutex> g(m_);
        inlineRun = !worker_ && !exiting_ && interval_ > 0;
    }
    if (inlineRun && TimerMgr::isDispatched()) {
        runInline();
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        // One outstanding release is enough, so further posts fold into it. run() clears pending_
        // before the action, so a post made during the action still gives one more run.
        if (pending_ || exiting_) return;
        pending_ = true;
    }
    traceRelease("virtual void IntervalTimer::post_ready()", synch_);
    synch_.v();
}

void IntervalTimer::update_interval(int ms) {
    if (ms < 0) ms = 0;
    lock_.p();
    {
        std::lock_guard<std::mutex> g(m_);
        interval_ = ms;
        if (ms > 0 && !worker_ && !exiting_ && !TimerMgr::isDispatched())
            worker_ = new std::thread([this] { run(); });
    }
    timer_.cancel();
    if (ms > 0) timer_.enable(ms, *this);
    lock_.v();
}

void IntervalTimer::wakeup() {
    bool dispatched;
    {
        std::lock_guard<std::mutex> g(m_);
        if (interval_ == 0) return;
        dispatched = !worker_;
    }
    if (dispatched) {
        // Runs on the next turn of the dispatch loop, never inside the caller.
        lock_.p();
        timer_.cancel();
        timer_.enable(0, *this);
        lock_.v();
        return;
    }
    post_ready();
}

void IntervalTimer::runInline() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (running_) return;
        running_ = true;
    }
    t_runningTimer = this;
    IntervalAction();
    t_runningTimer = nullptr;
    lock_.p();
    int ms;
    {
        std::lock_guard<std::mutex> g(m_);
        running_ = false;
        ms = interval_;
        idle_.notify_all();
    }
    // With a period of 1000, an action that calls setNextInterval(5000) gets the timer armed with
    // 5000 here. If the action called update_interval() or wakeup(), the timer is armed already
    // and keeps that expiry.
    if (ms > 0 && !timer_.armed()) timer_.enable(ms, *this);
    lock_.v();
}

void IntervalTimer::wait_till_inactive() {
    if (t_runningTimer == this) return;  // called from the action itself
    std::unique_lock<std::mutex> g(m_);
    idle_.wait(g, [&] { return !running_; });
}

void IntervalTimer::setNextInterval(int ms) {
    std::lock_guard<std::mutex> g(m_);
    // Neither starts a stopped timer nor stops a running one: an ms of 0 is ignored.
    if (interval_ > 0 && ms > 0) interval_ = ms;
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> g(m_);
    return interval_;
}

bool IntervalTimer::active() const {
    std::lock_guard<std::mutex> g(m_);
    return running_;
}

bool IntervalTimer::gainControlWhileOn() {
    while (!Thread::tryGainControl(20)) {
        std::lock_guard<std::mutex> g(m_);
        if (exiting_ || interval_ == 0) return false;
    }
    return true;
}

void IntervalTimer::run() {
    for (;;) {
        synch_.p();
        {
            std::lock_guard<std::mutex> g(m_);
            pending_ = false;
            if (exiting_) return;
            if (interval_ == 0) continue;  // stopped after the expiry was posted
            // Set before the control is gained, so wait_till_inactive() also covers the wait for
            // it; gainControlWhileOn() gives up that wait once the timer is stopped.
            running_ = true;
        }
        bool control = lock_needed() != 0;
        if (control && !gainControlWhileOn()) {
            // Stopped while waiting for the control (its holder may be the one stopping us).
            std::lock_guard<std::mutex> g(m_);
            running_ = false;
            idle_.notify_all();
            continue;
        }
        t_runningTimer = this;
        IntervalAction();
        t_runningTimer = nullptr;
        if (control) Thread::loseControl();
        // The next run comes one interval after this one, unless the interval was changed
        // meanwhile (that armed the timer already).
        lock_.p();
        int ms;
        {
            std::lock_guard<std::mutex> g(m_);
            running_ = false;
            ms = interval_;
            idle_.notify_all();
        }
        if (ms > 0 && !timer_.armed()) timer_.enable(ms, *this);
        lock_.v();
    }
}
