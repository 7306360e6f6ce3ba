/*
 * Hands mails to detached threads, so that a caller of post does not wait while a mail is sent.
 * Each thread takes the oldest mail, sends it with the shared mutex released and deletes it. The
 * same mutex guards the queue, the counts and the bound, and flush waits on them until no mail is
 * queued or being sent.
 */
#include "daemon/MailQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/Log.h"

namespace {

struct State {
    std::mutex mu;
    std::condition_variable more, done;
    std::deque<Mailer*> queue;
    int sending = 0;  // mails with the mail program now
    int senders = 0;  // mail threads started
    size_t maxWaiting = MailQueue::kMaxWaiting;
    size_t dropped = 0;  // mails not sent since the queue was last below its bound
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
        // Counted before the lock is released, so that flush does not take an empty queue for idle
        // while this mail is still being sent.
        ++s.sending;
        lk.unlock();
        m->send();
        delete m;
        lk.lock();
        --s.sending;
        // Waiting for half the bound keeps the two log lines from alternating at the limit: with a
        // bound of 100, the count is logged and reset once 49 or fewer wait.
        if (s.dropped && s.queue.size() < s.maxWaiting / 2) {
            dprintfx(D_ALWAYS, "MailQueue: %zu mails were not sent while %zu waited for the mail program.\n", s.dropped,
                     s.maxWaiting);
            s.dropped = 0;
        }
        if (s.queue.empty() && s.sending == 0) s.done.notify_all();
    }
}

}  // namespace

void MailQueue::post(Mailer* m) {
    if (!m) return;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.queue.size() >= s.maxWaiting) {
        if (s.dropped++ == 0)
            dprintfx(D_ALWAYS, "MailQueue: %zu mails wait for the mail program; no more mail is sent until fewer wait.\n",
                     s.queue.size());
        // The queue owns the mail even when it refuses it.
        delete m;
        return;
    }
    s.queue.push_back(m);
    // The mail threads start with the first mail.
    for (; s.senders < MailQueue::kSenders; ++s.senders) std::thread(sender).detach();
    s.more.notify_one();
}

void MailQueue::setMaxWaiting(size_t n) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.maxWaiting = n;
}

bool MailQueue::flush(int seconds) {
    State& s = state();
    std::unique_lock<std::mutex> lk(s.mu);
    auto idle = [&] { return s.queue.empty() && s.sending == 0; };
    if (seconds < 0) {
        s.done.wait(lk, idle);
        return true;
    }
    // False when the time ran out first; 0 seconds only tests the present state.
    return s.done.wait_for(lk, std::chrono::seconds(seconds), idle);
}
