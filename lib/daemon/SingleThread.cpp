/*
 * Runs a poll loop on the calling thread that serves descriptors, one-shot timers and posted
 * functions. The calls that add work change shared tables under g_mu and then write to a wake
 * pipe, so that a sleeping poll returns and the loop builds its view again. Posted functions run
 * first in a turn, then due timers, then ready descriptors. They all run with g_mu released, so
 * they may register, cancel, post or stop themselves.
 */
#include "daemon/SingleThread.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "thread/Timer.h"

namespace {
struct FdEntry {
    SingleThread::Callback cb;
    void* arg;
};
struct LoopTimer {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
};

std::mutex g_mu;
std::map<int, FdEntry> g_fds;
std::map<int, LoopTimer> g_timers;
std::vector<std::function<void()>> g_posted;
int g_nextTimer = 1;
int g_wake[2] = {-1, -1};
bool g_stop = false;
int g_code = 0;
int g_running = 0;

// The caller holds g_mu. Both ends must be non-blocking: a write to a full pipe would otherwise
// stall a caller that holds the lock, and the loop's draining read would never end.
void ensureWakePipe() {
    if (g_wake[0] >= 0) return;
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
}

// A write that fails because the pipe is full can be ignored: the unread bytes already make poll
// return.
void wake() {
    if (g_wake[1] >= 0) {
        char c = 1;
        ssize_t n = write(g_wake[1], &c, 1);
        (void)n;
    }
}
}  // namespace

int SingleThread::register_fd(int fd, Callback cb, void* arg) {
    if (fd < 0 || !cb) return -1;
    std::lock_guard<std::mutex> g(g_mu);
    ensureWakePipe();
    g_fds[fd] = FdEntry{cb, arg};
    wake();
    return 0;
}

// The descriptor is not closed here; that stays with the caller.
void SingleThread::unregister_fd(int fd) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fds.erase(fd);
    wake();
}

int SingleThread::setTimer(long long ms, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(g_mu);
    ensureWakePipe();
    int id = g_nextTimer++;
    g_timers[id] = LoopTimer{std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(ms < 0 ? 0 : ms),
                             std::move(fn)};
    wake();
    return id;
}

// No wake is needed: if the loop wakes for the removed timer, it finds nothing due and polls
// again.
void SingleThread::cancelTimer(int id) {
    std::lock_guard<std::mutex> g(g_mu);
    g_timers.erase(id);
}

void SingleThread::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(g_mu);
    ensureWakePipe();
    g_posted.push_back(std::move(fn));
    wake();
}

void SingleThread::stopDispatcher(int code) {
    std::lock_guard<std::mutex> g(g_mu);
    g_stop = true;
    g_code = code;
    wake();
}

int SingleThread::dispatching() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_running;
}

int SingleThread::dispatcher() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        ensureWakePipe();
        // Cleared on entry so that the loop can run again after a stop; a stop given before this
        // point has no effect.
        g_stop = false;
        g_running = 1;
    }
    // The library's one-shot timers are delivered here too.
    TimerMgr::setDispatched(true);
    TimerMgr::setWakeHook(wake);
    for (;;) {
        std::vector<pollfd> pfds;
        std::vector<std::function<void()>> posted;
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> g(g_mu);
            if (g_stop) break;
            // Taken out under the lock and run after it is released. A function posted by one of
            // them lands in g_posted and runs in the next turn.
            posted.swap(g_posted);
            pfds.push_back(pollfd{g_wake[0], POLLIN, 0});
            for (auto& [fd, e] : g_fds) pfds.push_back(pollfd{fd, POLLIN, 0});
            auto now = std::chrono::steady_clock::now();
            for (auto& [id, t] : g_timers) {
                long long left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
                if (left < 0) left = 0;
                // Milliseconds are cut, not rounded: a timer due in 2.7 ms gives a wait of 2,
                // finds nothing due, and the next turns poll with 0 until it is.
                if (timeoutMs < 0 || left < timeoutMs) timeoutMs = (int)left;
            }
        }
        for (auto& fn : posted) fn();
        // The posted functions may have changed descriptors, timers or the stop flag, so pfds and
        // the wait are built anew before polling.
        if (!posted.empty()) continue;
        int lib = TimerMgr::msUntilNext();
        // The nearer of the two timer sources wins: 500 ms here and 200 ms in TimerMgr give a wait
        // of 200. -1 means no timer.
        if (lib >= 0 && (timeoutMs < 0 || lib < timeoutMs)) timeoutMs = lib;
        int n = poll(pfds.data(), pfds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) break;
        // Timers that are due.
        TimerMgr::runExpired();
        // Runs one timer at a time, earliest first and the lower id first on a tie. The table is
        // searched again after each, because fn may add or cancel timers.
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> g(g_mu);
                auto now = std::chrono::steady_clock::now();
                auto due = g_timers.end();
                for (auto it = g_timers.begin(); it != g_timers.end(); ++it)
                    if (it->second.due <= now && (due == g_timers.end() || it->second.due < due->second.due))
                        due = it;
                if (due == g_timers.end()) break;
                fn = std::move(due->second.fn);
                g_timers.erase(due);
            }
            fn();
        }
        if (n <= 0) continue;
        if (pfds[0].revents) {
            char buf[64];
            while (read(g_wake[0], buf, sizeof buf) > 0) {
            }
        }
        // The entry is looked up again and copied, so a callback may unregister itself or a later
        // descriptor of the same turn. Hang-up and error also set revents, so a callback must cope
        // with them; left registered, such a descriptor makes each poll return at once.
        for (size_t i = 1; i < pfds.size(); i++) {
            if (!pfds[i].revents) continue;
            FdEntry e{nullptr, nullptr};
            {
                std::lock_guard<std::mutex> g(g_mu);
                auto it = g_fds.find(pfds[i].fd);
                if (it == g_fds.end()) continue;  // unregistered by an earlier callback
                e = it->second;
            }
            e.cb(e.arg);
        }
    }
    TimerMgr::setWakeHook(nullptr);
    std::lock_guard<std::mutex> g(g_mu);
    g_running = 0;
    return g_code;
}
