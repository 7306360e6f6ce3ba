#pragma once
// The event loop of a single-threaded program (the starter, the commands): descriptor
// callbacks, one-shot timers and signals all run on the thread that calls dispatcher().
#include <functional>

class SingleThread {
public:
    typedef void (*Callback)(void*);

    // Runs the loop until stopDispatcher(); returns the code given to it.
    static int dispatcher();
    static void stopDispatcher(int code = 0);
    static int dispatching();

    // Calls cb(arg) whenever fd is readable. Returns 0, -1 for a bad descriptor. A second
    // registration of the same descriptor replaces the first.
    static int register_fd(int fd, Callback cb, void* arg);
    static void unregister_fd(int fd);

    // One-shot timer: fn runs once on the loop after ms milliseconds. Returns its id.
    static int setTimer(long long ms, std::function<void()> fn);
    static void cancelTimer(int id);

    // Runs fn on the loop (from any thread).
    static void post(std::function<void()> fn);
};
