#pragma once
// Threads of a daemon.
//
// Thread::start creates a detached thread through the origin thread (the thread that runs
// main) and answers the new thread's number (0 or more) or a negative code: -errno when the
// system refused the thread (logged), -99 when the process's thread limit is reached or the
// process is shutting down (not logged; the caller decides).
//
// The global control: one process-wide mutex that handlers hold while they touch the shared
// state of the daemon. gainControl() takes it; a thread that already holds it does nothing
// more (no count: one loseControl() always releases it). loseControl() releases it and does
// nothing when the caller does not hold it. A thread that ends while holding the control
// releases it on its way out.
#include <functional>

#include "core/String.h"

class Machine;

struct ThreadAttrs {
    int flags = 0;
    int stackSize = 0;  // bytes; 0: the system's default
};

class Thread {
public:
    // The thread that runs main (set up while the program loads; initialize() is then a
    // no-op).
    static Thread* origin_thread;
    static ThreadAttrs default_attrs;

    static void initialize();

    // attrs gives the stack size; flag is kept for callers and not used: every thread is
    // detached. startFn uses default_attrs.

    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flag,
                     const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int flag,
                     const char* name);
    // Same rules, for C++ callables.
    static int startFn(std::function<void()> fn, const char* name);

    static void gainControl();
    static void loseControl();
    // gainControl that gives up after ms milliseconds; 1 when the caller holds the control.
    static int tryGainControl(int ms);
    static int haveControl();

    // The Thread object of the calling thread (threads not started here get one on first use).
    static Thread* self();
    // Number of threads started here that are still running.
    static int activeThreadCount();
    // Thread limit (0: none); beyond it start answers -99.
    static void setMaxThreads(int n);
    // After this, start answers -99 (the process is going down).
    static void refuseNewThreads();
    static bool refusingNewThreads();

    // Installs a process-wide signal handler (sigaction, SA_RESTART).
    static int register_signal_handler(int sig, void (*handler)(int));

    // The machine of the peer whose request the calling thread serves (may be null);
    // setPeer answers the previous one so that the caller can put it back.
    static Machine* peer();
    static Machine* setPeer(Machine* m);

    int number() const { return number_; }
    const char* name() const { return name_.c_str(); }
    // Per-thread slot for the program's own use.
    void* context = nullptr;

private:
    friend struct ThreadRunner;
    Thread(int number, const char* name) : number_(number), name_(name ? name : "") {}
    int createThread(const ThreadAttrs& attrs, std::function<void()> body, const char* signature,
                     const char* name);
    int number_;
    string name_;
};

// Gives the global control up for a wait that must not hold it (a database write waiting for
// the disk, an answer from another daemon); takes it again when it goes out of scope, only
// when the thread had it.
class WithoutControl {
public:
    WithoutControl();
    ~WithoutControl();
    WithoutControl(const WithoutControl&) = delete;
    WithoutControl& operator=(const WithoutControl&) = delete;

private:
    bool _had;
};

// Holds the global control for a call that touches the daemon's shared state, when the
// thread does not hold it already; gives it back when it goes out of scope (only then).
class WithControl {
public:
    WithControl();
    ~WithControl();
    WithControl(const WithControl&) = delete;
    WithControl& operator=(const WithControl&) = delete;

private:
    bool _had;
};
