#pragma once
// The probe of Brev_kbdd: asks the X server of display ":0", through the XScreenSaver
// extension, how long keyboard and mouse have been idle, and has the daemon report input
// that came during the last polling interval.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

class Kbdd;

class KbddGeneric {
public:
    virtual ~KbddGeneric() = default;
    virtual void init_x_kbdd() {}
    virtual void checkKeyboard() {}
};

class KbddLinux : public KbddGeneric {
public:
    explicit KbddLinux(Kbdd* daemon);
    ~KbddLinux() override;
    KbddLinux(const KbddLinux&) = delete;
    KbddLinux& operator=(const KbddLinux&) = delete;

    // POLLS_PER_UPDATE (24 when 0).
    void init_x_kbdd() override;
    // One poll; entered with the configuration lock held for read, which is let go around
    // the X calls.
    void checkKeyboard() override;

    // Connects to the server (closing an earlier connection first) and prepares the saver
    // record; the extension is usable afterwards unless the display or the record failed.
    void init_x_screen_saver_ext();
    Display* open_display();
    // Whether input came since the last query: the idle time is below the polling interval,
    // or below the time since the last query when this one comes late (a failed query makes
    // the extension unusable).
    int active();
    // Sends the input notice to the execution daemon.
    virtual void update_startd();

    Display* display = nullptr;
    int screen = 0;
    Window rootWindow = 0;
    int extensionUsable = 0;
    int idleTime = 2147483647;
    int pollCounter = 0;
    int pollsPerUpdate = 24;
    XScreenSaverInfo* saverInfo = nullptr;
    // When the last query answered (monotonic milliseconds); -1 before the first and after a
    // failed one.
    long long lastQueryMs = -1;

protected:
    // The X library calls; the tests replace them with a server of their own.
    virtual Display* xOpenDisplay(const char* name);
    virtual void xCloseDisplay(Display* d);
    virtual int xQueryExtension(Display* d);
    virtual XScreenSaverInfo* xAllocInfo();
    virtual void xFree(void* p);
    virtual int xQueryInfo(Display* d, Window w, XScreenSaverInfo* info);
    virtual int xDefaultScreen(Display* d);
    virtual Window xRootWindow(Display* d, int screen);
    // The monotonic clock, in milliseconds.
    virtual long long monotonicMs();

    Kbdd* kbdd_;

private:
    void unlockConfig();
    void lockConfigRead();
};

KbddGeneric* allocKbddLinux(Kbdd* daemon);
