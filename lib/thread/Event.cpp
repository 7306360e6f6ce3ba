/*
 * Keeps a posted mark, a code and a count of waiters under one mutex. One condition variable
 * serves both directions: a post wakes the waiters, and the last waiter to leave wakes a
 * destructor waiting for the count to reach zero.
 */
#include "thread/Event.h"

#include <chrono>

Event::Event() {}

Event::~Event() {
    std::unique_lock<std::mutex> g(m_);
    if (!posted_) {
        posted_ = 1;
        code_ = -1;
    }
    cv_.notify_all();
    cv_.wait(g, [&] { return waiters_ == 0; });
}

void Event::post_ready() {
    std::lock_guard<std::mutex> g(m_);
    if (posted_) return;
    posted_ = 1;
    code_ = 0;
    cv_.notify_all();
}

void Event::do_post(int code) {
    std::lock_guard<std::mutex> g(m_);
    if (posted_) return;
    posted_ = 1;
    code_ = code;
    cv_.notify_all();
}

int Event::wait() {
    std::unique_lock<std::mutex> g(m_);
    ++waiters_;
    cv_.wait(g, [&] { return posted_ != 0; });
    // Copied while the mutex is held: once the count is zero and the mutex free, a destructor may
    // finish and the members are gone.
    int c = code_;
    if (--waiters_ == 0) cv_.notify_all();
    return c;
}

int Event::wait_for(int ms, int& code) {
    std::unique_lock<std::mutex> g(m_);
    ++waiters_;
    bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return posted_ != 0; });
    if (ok) code = code_;
    if (--waiters_ == 0) cv_.notify_all();
    return ok ? 1 : 0;
}

int Event::posted() const {
    std::lock_guard<std::mutex> g(m_);
    return posted_;
}

int Event::code() const {
    std::lock_guard<std::mutex> g(m_);
    return code_;
}

void Event::clear() {
    std::lock_guard<std::mutex> g(m_);
    posted_ = 0;
    code_ = 0;
}

int Event::waiting() const {
    std::lock_guard<std::mutex> g(m_);
    return waiters_;
}
