#include "daemon/MailQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct State {
    std::mutex mu;
    std::condition_variable more, done;
    std::deque<Mailer*> queue;
    bool sending = false;
    bool started = false;
};

// Never destroyed: the thread may still run while the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

void sender() {
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        s.more.wait(lk, [&] { return !s.queue.empty(); });
        Mailer* m = s.queue.front();
        s.queue.pop_front();
        s.sending = true;
        lk.unlock();
        m->send();
        delete m;
        lk.lock();
        s.sending = false;
        if (s.queue.empty()) s.done.notify_all();
    }
}

}  // namespace

void MailQueue::post(Mailer* m) {
    if (!m) return;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.queue.push_back(m);
    if (!s.started) {
        s.started = true;
        std::thread(sender).detach();
    }
    s.more.notify_one();
}

bool MailQueue::flush(int seconds) {
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    auto idle = [&] { return s.queue.empty() && !s.sending; };
    if (seconds < 0) {
        s.done.wait(lk, idle);
        return true;
    }
    return s.done.wait_for(lk, std::chrono::seconds(seconds), idle);
}
