/*
 * Keeps the armed timers of the process in one mutex-guarded table and posts each timer's event
 * once its moment on the steady clock has passed. Timer::enable() enters the timer and wakes a
 * detached thread, which sleeps until the earliest expiry, takes the entry out and posts its
 * event. In dispatched mode that thread is not started, or parks if it already runs, and the
 * program's own loop calls msUntilNext() and runExpired() instead. Both ways share takeDue() and
 * deliver(), and cancel() uses what deliver() records to wait for a post still under way.
 */
#include "thread/Timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "thread/Semaphore.h"

timeval Timer::tod = {0, 0};
timeval Timer::window_time = {0, 0};
timeval* Timer::select_timer = nullptr;

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }
void TimerMgr::refetchTod() { gettimeofday(&Timer::tod, nullptr); }

namespace {
using Clock = std::chrono::steady_clock;

struct Armed {
    Clock::time_point when;
    SynchronizationEvent* event;
    long long id;
};

// All timers of the process. Never destroyed: the timer thread may outlive static
// destruction at exit.
struct TimerState {
    std::mutex m;
    std::condition_variable cv;     // the timer thread's wake-up
    std::condition_variable done;   // a delivery finished
    std::map<Timer*, Armed> armed;
    // A timer is in at most one of the two maps: suspend() moves it here, enable() takes it out
    // again and cancel() clears both.
    std::map<Timer*, SynchronizationEvent*> suspended;
    long long nextId = 0;
    bool threadStarted = false;
    bool dispatched = false;
    void (*wakeHook)() = nullptr;
    Timer* delivering = nullptr;
    std::thread::id deliverer;

    static TimerState& get() {
        static TimerState* s = new TimerState;
        return *s;
    }

    // Takes the earliest due timer (m held); false when none is due.
    bool takeDue(Clock::time_point now, Timer*& t, SynchronizationEvent*& ev) {
        Timer* best = nullptr;
        for (auto& [timer, a] : armed)
            if (a.when <= now && (!best || a.when < armed[best].when)) best = timer;
        if (!best) return false;
        t = best;
        ev = armed[best].event;
        // The entry goes before its event is posted, so an arming fires once and the event's code
        // may arm the same timer anew.
        armed.erase(best);
        return true;
    }

    Clock::time_point earliest() {
        Clock::time_point e = Clock::time_point::max();
        for (auto& [timer, a] : armed)
            if (a.when < e) e = a.when;
        return e;
    }

    // Entered and left with m held. The post itself runs unlocked because m is not recursive: an
    // event whose code calls enable() or cancel() would otherwise block on it. delivering is set
    // before the unlock, so a cancel() that gets in meanwhile sees the post.
    void deliver(std::unique_lock<std::mutex>& g, Timer* t, SynchronizationEvent* ev) {
        delivering = t;
        deliverer = std::this_thread::get_id();
        g.unlock();
        ev->post_ready();
        g.lock();
        delivering = nullptr;
        done.notify_all();
    }

    void loop() {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (dispatched) {
                cv.wait(g);
                continue;
            }
            Timer* t;
            SynchronizationEvent* ev;
            if (takeDue(Clock::now(), t, ev)) {
                deliver(g, t, ev);
                continue;
            }
            // m stays held from this scan to the wait, so no arming slips in between unnoticed; a
            // wake-up, even a spurious one, just leads to a fresh scan.
            Clock::time_point e = earliest();
            if (e == Clock::time_point::max()) cv.wait(g);
            else cv.wait_until(g, e);
        }
    }

    void startThread() {  // m held
        if (threadStarted || dispatched) return;
        threadStarted = true;
        std::thread([this] { loop(); }).detach();
    }

    // A post that cancels its own timer runs on the delivering thread; waiting there would be
    // waiting for itself, so it returns at once.
    void waitNotDelivering(std::unique_lock<std::mutex>& g, Timer* t) {
        while (delivering == t && deliverer != std::this_thread::get_id()) done.wait(g);
    }
};
}  // namespace

namespace {
TimerMgr g_defaultTimerMgr;
}
TimerMgr* TimerMgr::timer_manager = &g_defaultTimerMgr;

void TimerMgr::setDispatched(bool on) {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    s.dispatched = on;
    // enable() starts no thread in dispatched mode, so timers armed then need one now.
    if (!on && !s.armed.empty()) s.startThread();
    s.cv.notify_all();
}

bool TimerMgr::isDispatched() {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    return s.dispatched;
}

int TimerMgr::msUntilNext() {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    Clock::time_point e = s.earliest();
    if (e == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e - Clock::now()).count();
    if (left < 0) return 0;
    // The count is cut to whole milliseconds, so one is added: with 4.7 ms left it is 4 and the
    // answer 5, and the loop does not wake before the expiry.
    return left > 0x7fffffff ? 0x7fffffff : (int)left + 1;
}

void TimerMgr::runExpired() {
    TimerState& s = TimerState::get();
    std::unique_lock<std::mutex> g(s.m);
    Timer* t;
    SynchronizationEvent* ev;
    // Read once: a timer that its own event re-arms is normally due after this moment, so it is
    // left for the next call and the loop ends.
    Clock::time_point now = Clock::now();
    while (s.takeDue(now, t, ev)) s.deliver(g, t, ev);
}

void TimerMgr::setWakeHook(void (*hook)()) {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    s.wakeHook = hook;
}

Timer::Timer() {}

Timer::~Timer() { cancel(); }

int Timer::enable(long long ms, SynchronizationEvent& event) { return enable(ms, &event); }

int Timer::enable(long long ms, SynchronizationEvent* event) {
    if (!event) return -1;
    if (ms < 0) ms = 0;
    // On a clock counting nanoseconds 100 years are about 3.15e18, which leaves room for the
    // present time in a 64-bit count (about 9.22e18).
    constexpr long long kLongest = 100LL * 365 * 24 * 3600 * 1000;  // "never" without overflow
    if (ms > kLongest) ms = kLongest;
    TimerState& s = TimerState::get();
    void (*hook)() = nullptr;
    {
        std::lock_guard<std::mutex> g(s.m);
        id_ = ++s.nextId;
        s.suspended.erase(this);
        s.armed[this] = Armed{Clock::now() + std::chrono::milliseconds(ms), event, id_};
        s.startThread();
        s.cv.notify_all();
        if (s.dispatched) hook = s.wakeHook;
    }
    // Called with m released, so the hook may itself call TimerMgr.
    if (hook) hook();
    return 1;
}

void Timer::cancel() {
    TimerState& s = TimerState::get();
    std::unique_lock<std::mutex> g(s.m);
    s.armed.erase(this);
    s.suspended.erase(this);
    s.waitNotDelivering(g, this);
}

int Timer::adjust(int seconds) {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.armed.find(this);
    if (it == s.armed.end()) return -1;
    it->second.when += std::chrono::seconds(seconds);
    s.cv.notify_all();
    return 0;
}

long long Timer::get_remaining_time() const {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.armed.find(const_cast<Timer*>(this));
    if (it == s.armed.end()) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(it->second.when - Clock::now()).count();
}

int Timer::suspend(timeval& left) {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.armed.find(this);
    if (it == s.armed.end()) {
        left = {0, 0};
        return 0;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(it->second.when - Clock::now()).count();
    if (us < 0) us = 0;
    left.tv_sec = us / 1000000;
    left.tv_usec = us % 1000000;
    s.suspended[this] = it->second.event;
    s.armed.erase(it);
    return 3;
}

int Timer::resume(timeval& left) {
    SynchronizationEvent* ev;
    {
        TimerState& s = TimerState::get();
        std::lock_guard<std::mutex> g(s.m);
        auto it = s.suspended.find(this);
        if (it == s.suspended.end()) return 0;
        ev = it->second;
    }
    // The lock is released by now because enable() takes it again; enable() also drops the
    // suspended entry. Parts of a millisecond are lost: {2, 500900} gives 2500.
    long long ms = (long long)left.tv_sec * 1000 + left.tv_usec / 1000;
    return enable(ms, ev) > 0 ? 1 : 0;
}

bool Timer::armed() const {
    TimerState& s = TimerState::get();
    std::lock_guard<std::mutex> g(s.m);
    return s.armed.count(const_cast<Timer*>(this)) != 0;
}

void Timer::selectDelay(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
