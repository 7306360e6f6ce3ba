/*
 * Decides whether there was recent input by asking the X screen saver extension how long the
 * display has been idle. While the extension is unusable, checkKeyboard() tries to connect every
 * pollsPerUpdate ticks; once it is usable, each tick goes to active(), and a positive answer is
 * passed to the daemon object as a notice. A failed idle query makes the extension unusable again,
 * which leads back to the connecting stage. X calls are made with the configuration lock released,
 * so a stalled server cannot block a reload.
 */
#include "kbdd/KbddLinux.h"

#include <errno.h>
#include <time.h>

#include <cstdio>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "kbdd/Kbdd.h"

namespace {

// A fixed name, so the DISPLAY environment variable has no effect on the connection.
const char* const kDisplay = ":0";
const char* const kCheck = "virtual void KbddLinux::checkKeyboard()";

// Whether the display is being opened with effective user id 0 (the X I/O error handler
// then logs with the daemon's own identity).
thread_local bool openingAsRoot = false;

// Xlib ends the process once this handler returns, so it can only leave a log entry. During a root
// open it drops the raised id for the logging and then raises it again.
int x_io_error_handler(Display*) {
    if (openingAsRoot) NetProcess::unsetEuid();
    dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
    if (openingAsRoot) NetProcess::setEuid(0);
    return 0;
}

}  // namespace

KbddGeneric* allocKbddLinux(Kbdd* daemon) { return new KbddLinux(daemon); }

KbddLinux::KbddLinux(Kbdd* daemon) : kbdd_(daemon) {}

KbddLinux::~KbddLinux() {
    if (saverInfo) xFree(saverInfo);
    if (display) xCloseDisplay(display);
}

void KbddLinux::init_x_kbdd() {
    BvCluster* c = BvConfig::this_cluster;
    long long n = c ? c->intValue("POLLS_PER_UPDATE", 24) : 24;
    // Zero falls back to 24. Writing this field is safe against a running tick because
    // init_params() is called under the write lock, while checkKeyboard() reads it under the read
    // lock.
    pollsPerUpdate = n == 0 ? 24 : (int)n;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", pollsPerUpdate);
}

void KbddLinux::unlockConfig() {
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", kCheck,
             SemaphoreConfig::state(), SemaphoreConfig::sharedCount());
}

void KbddLinux::lockConfigRead() {
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", kCheck,
             SemaphoreConfig::state());
    SemaphoreConfig::pr();
    dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", kCheck,
             SemaphoreConfig::state(), SemaphoreConfig::sharedCount());
}

// The caller must hold the configuration read lock, and holds it again on return; each
// unlockConfig() here is paired with a lockConfigRead().
void KbddLinux::checkKeyboard() {
    if (!extensionUsable) {
        if (pollCounter == 0) {
            unlockConfig();
            init_x_screen_saver_ext();
            lockConfigRead();
        }
        // With 24 polls per update, a counter at 0 means one attempt and then 23 ticks without
        // one, about two minutes between attempts at a 5 second interval. The >= also copes with a
        // limit lowered by a reload: a counter of 20 under a new limit of 10 wraps at once.
        if (++pollCounter >= pollsPerUpdate) pollCounter = 0;
        if (!extensionUsable) return;
    }
    unlockConfig();
    int seen = active();
    lockConfigRead();
    if (seen) {
        dprintfx(D_FULLDEBUG, "Not idle\n");
        update_startd();
    }
}

void KbddLinux::update_startd() {
    if (kbdd_) kbdd_->update_startd();
}

void KbddLinux::init_x_screen_saver_ext() {
    XSetIOErrorHandler(x_io_error_handler);
    // A new connection replaces the old one, which is closed first.
    if (display) {
        xCloseDisplay(display);
        display = nullptr;
    }
    if (!open_display()) {
        dprintfx(D_ALWAYS, "Could not open display\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "Display = %08lx\n", (unsigned long)(uintptr_t)display);
    // The answer is only logged; it is a failed query in active() that clears extensionUsable.
    if (xQueryExtension(display))
        dprintfx(D_FULLDEBUG, "Display supports ScreenSaverExtension\n");
    else
        dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
    if (saverInfo) xFree(saverInfo);
    saverInfo = xAllocInfo();
    if (!saverInfo) {
        dprintfx(D_ALWAYS, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "saver_info = %08lx\n", (unsigned long)(uintptr_t)saverInfo);
    screen = xDefaultScreen(display);
    rootWindow = xRootWindow(display, screen);
    extensionUsable = 1;
}

Display* KbddLinux::open_display() {
    dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", kDisplay);
    // If the id cannot be raised, the connection is still tried with the current one, and nothing
    // is undone afterwards.
    int raised = NetProcess::setEuid(0) == 0;
    openingAsRoot = raised;
    display = xOpenDisplay(kDisplay);
    openingAsRoot = false;
    if (raised) NetProcess::unsetEuid();
    dprintfx(D_ALWAYS, display ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n", kDisplay);
    return display;
}

int KbddLinux::active() {
    idleTime = 2147483647;
    if (xQueryInfo(display, rootWindow, saverInfo)) {
        unsigned long idle = saverInfo->idle;
        // The idle time arrives in milliseconds as an unsigned long and is capped so that it
        // cannot turn negative in an int.
        idleTime = idle > 2147483647UL ? 2147483647 : (int)idle;
        dprintfx(D_FULLDEBUG, "screen saver idle time = %d seconds\n", idleTime / 1000);
    } else {
        std::printf("Display DOES NOT supports ScreenSaverExtension\n");
        std::fflush(stdout);
        idleTime = 2147483647;
        extensionUsable = 0;
        // Forgetting the last query keeps the outage out of the next threshold; otherwise input
        // from minutes ago could count as new after a reconnect.
        lastQueryMs = -1;
        return 0;
    }
    // A tick that comes late, on a busy machine, must still see the input that came since the
    // last one, although the display has been idle for more than an interval since then.
    long long threshold = kbdd_ ? kbdd_->pollingInterval() : 5000;
    long long now = monotonicMs();
    // The window only ever widens. With a 5000 ms interval and 12000 ms since the last query, an
    // idle time of 8000 counts as input; after a gap of 3000 the threshold stays 5000.
    if (lastQueryMs >= 0 && now - lastQueryMs > threshold) threshold = now - lastQueryMs;
    lastQueryMs = now;
    return idleTime < threshold;
}

// The monotonic clock is used because a change of the wall clock would distort the gap between
// queries.
long long KbddLinux::monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

Display* KbddLinux::xOpenDisplay(const char* name) { return XOpenDisplay(name); }
void KbddLinux::xCloseDisplay(Display* d) { XCloseDisplay(d); }
int KbddLinux::xQueryExtension(Display* d) {
    int event = 0, error = 0;
    return XScreenSaverQueryExtension(d, &event, &error) ? 1 : 0;
}
XScreenSaverInfo* KbddLinux::xAllocInfo() { return XScreenSaverAllocInfo(); }
void KbddLinux::xFree(void* p) { XFree(p); }
int KbddLinux::xQueryInfo(Display* d, Window w, XScreenSaverInfo* info) { return XScreenSaverQueryInfo(d, w, info) ? 1 : 0; }
int KbddLinux::xDefaultScreen(Display* d) { return XDefaultScreen(d); }
Window KbddLinux::xRootWindow(Display* d, int s) { return XRootWindow(d, s); }
