#include "thread/Thread.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/Log.h"
#include "core/Printer.h"

Thread* Thread::origin_thread = nullptr;
ThreadAttrs Thread::default_attrs;

namespace {
// The global control: taken by one thread at a time, a plain blocking mutex. A thread that
// finds it taken sleeps in the kernel until the holder lets go (no watching first: the
// daemons run more threads than there are processors, and a watcher only burns the time the
// holder needs). Waiters are woken one at a time as the control is let go; which of them, or
// a thread that asks just then, gets it next is the system's choice, as with any mutex.
// Every unlock runs on the thread that locked (the holder's flag is thread-local).
struct Control {
    std::timed_mutex m;
    void lock() { m.lock(); }
    bool try_lock_for(std::chrono::milliseconds ms) {
        if (m.try_lock()) return true;
        return ms.count() > 0 && m.try_lock_for(ms);
    }
    void unlock() { m.unlock(); }
};
Control g_control;
std::atomic<int> g_active{0};
std::atomic<int> g_nextNumber{1};
std::atomic<int> g_maxThreads{0};
std::atomic<bool> g_refuse{false};
std::once_flag g_originOnce;

// Releases the global control when a thread ends while holding it.
struct ControlHolder {
    bool held = false;
    ~ControlHolder() {
        if (held) {
            held = false;
            g_control.unlock();
        }
    }
};
thread_local ControlHolder t_control;
thread_local Thread* t_self = nullptr;
thread_local Machine* t_peer = nullptr;

// Thread objects for threads that were not started here.
struct ForeignThread {
    Thread* t = nullptr;
    ~ForeignThread();
};
thread_local ForeignThread t_foreign;
}  // namespace

struct ThreadRunner {
    Thread* thread;
    std::function<void()> body;

    static void* run(void* arg) {
        ThreadRunner* r = static_cast<ThreadRunner*>(arg);
        t_self = r->thread;
        r->body();
        if (t_control.held) {
            t_control.held = false;
            g_control.unlock();
        }
        t_self = nullptr;
        delete r->thread;
        delete r;
        g_active.fetch_sub(1);
        return nullptr;
    }
    static Thread* make(int number, const char* name) { return new Thread(number, name); }
};

ForeignThread::~ForeignThread() { delete t; }

void Thread::initialize() {
    std::call_once(g_originOnce, [] {
        origin_thread = ThreadRunner::make(0, "origin");
        if (!t_self) t_self = origin_thread;
    });
}

namespace {
// Static initialisation runs on the thread that will run main: that is the origin thread.
struct OriginAtLoad {
    OriginAtLoad() { Thread::initialize(); }
} g_originAtLoad;
}  // namespace

Thread* Thread::self() {
    if (t_self) return t_self;
    initialize();
    if (t_self) return t_self;
    if (!t_foreign.t) t_foreign.t = ThreadRunner::make(-1, "");
    t_self = t_foreign.t;
    return t_self;
}

int Thread::createThread(const ThreadAttrs& ta, std::function<void()> body, const char* signature,
                         const char* name) {
    int max = g_maxThreads.load();
    if (g_refuse.load() || (max > 0 && g_active.load() >= max)) return -99;
    int number = g_nextNumber.fetch_add(1);
    auto* r = new ThreadRunner{ThreadRunner::make(number, name), std::move(body)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (ta.stackSize > 0) pthread_attr_setstacksize(&attr, (size_t)ta.stackSize);
    g_active.fetch_add(1);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &ThreadRunner::run, r);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        g_active.fetch_sub(1);
        delete r->thread;
        delete r;
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 signature, g_active.load(), std::strerror(rc));
        return -rc;
    }
    if (Printer::defPrinter() && dprintf_flag_is_set(D_THREAD))
        dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", signature,
                 g_active.load());
    return number;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name) {
    (void)flag;
    initialize();
    return origin_thread->createThread(attrs, [fn, arg] { fn(arg); },
                                       "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                                       name);
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flag,
                  const char* name) {
    (void)flag;
    initialize();
    return origin_thread->createThread(attrs,
        [fn, arg1, arg2] { fn(arg1, arg2); },
        "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)", name);
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int flag,
                  const char* name) {
    (void)flag;
    initialize();
    return origin_thread->createThread(attrs,
        [fn, argc, argv] { fn(argc, argv); },
        "static int Thread::start(ThreadAttrs&, void (*)(int, char**), int, char**, int, char*)", name);
}

int Thread::startFn(std::function<void()> fn, const char* name) {
    initialize();
    return origin_thread->createThread(default_attrs, std::move(fn), "static int Thread::startFn(std::function<void()>, const char*)",
                                       name);
}

void Thread::gainControl() {
    if (t_control.held) return;
    g_control.lock();
    t_control.held = true;
}

void Thread::loseControl() {
    if (!t_control.held) return;
    t_control.held = false;
    g_control.unlock();
}

int Thread::tryGainControl(int ms) {
    if (t_control.held) return 1;
    if (!g_control.try_lock_for(std::chrono::milliseconds(ms < 0 ? 0 : ms))) return 0;
    t_control.held = true;
    return 1;
}

int Thread::haveControl() { return t_control.held ? 1 : 0; }

WithoutControl::WithoutControl() : _had(Thread::haveControl() != 0) {
    if (_had) Thread::loseControl();
}
WithoutControl::~WithoutControl() {
    if (_had) Thread::gainControl();
}

WithControl::WithControl() : _had(Thread::haveControl() != 0) {
    if (!_had) Thread::gainControl();
}
WithControl::~WithControl() {
    if (!_had) Thread::loseControl();
}

int Thread::activeThreadCount() { return g_active.load(); }
void Thread::setMaxThreads(int n) { g_maxThreads.store(n < 0 ? 0 : n); }
void Thread::refuseNewThreads() { g_refuse.store(true); }
bool Thread::refusingNewThreads() { return g_refuse.load(); }

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr);
}

Machine* Thread::peer() { return t_peer; }

Machine* Thread::setPeer(Machine* m) {
    Machine* old = t_peer;
    t_peer = m;
    return old;
}
