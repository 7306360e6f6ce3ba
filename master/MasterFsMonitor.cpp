// The master's file-system monitoring: which directories are watched, their monitors and
// thresholds, and the timer, rebuilt at every parameter set-up.
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/Threshhold.h"
#include "thread/Thread.h"

namespace {

// A pair of marks, in bytes for file-system sizes and as a plain count for inodes.
struct Marks {
    long long low, high;
};

// "<low> <high>" of a mark keyword; the default when it is not set or cannot be read.
Marks marksOf(BvCluster* c, const char* kw, Marks dflt) {
    std::vector<string> v = c->listValue(kw);
    if (v.empty()) return dflt;
    long long low = v.size() >= 1 ? parseMark(v[0]) : -1;
    long long high = v.size() >= 2 ? parseMark(v[1]) : -1;
    // Exactly two readable values are accepted: a single 500 leaves high at -1, and a third value
    // fails the size test, so either case falls back to both defaults.
    if (v.size() != 2 || low < 0 || high < 0) {
        dprintfx(D_ALWAYS, "%s = \"%s%s%s\" is not a low and a high mark; the default is used.\n", kw, v[0].c_str(),
                 v.size() > 1 ? " " : "", v.size() > 1 ? v[1].c_str() : "");
        return dflt;
    }
    return {low, high};
}

// One directory to watch. An empty dir means that it is not monitored, and notMonitored is then
// logged unless it is null. The set member points to the FileSystemMonitor method that marks a
// monitor as serving this role, and initializing is a format that takes the directory.
struct Role {
    string dir;
    void (FileSystemMonitor::*set)(int);
    const char* initializing;
    const char* files;
    const char* notMonitored;
};

// A suspend in force on a file system before the rebuild: the file system and the kind of
// its monitor.
struct Suspended {
    // Held by value, because the monitor it came from goes away with the old timer.
    FsStatus fs;
    bool inode;
};

}  // namespace

// Replaces the monitors instead of adjusting them: the old timer is stopped, its suspends are
// noted, it is handed off for destruction, and a new set is built from the current configuration.
// Without a cluster the running timer stays; with an interval of 0 or less the old one is already
// gone and monitoring is off.
void Master::start_fs_monitor() {
    static const char* fn = "void Master::start_fs_monitor()";
    BvCluster* c = BvConfig::this_cluster;
    if (!c) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        return;
    }
    // The suspends in force are carried over to the new thresholds, so their resume still comes.
    std::vector<Suspended> suspended;
    if (FileSystemIntervalTimer* old = fsTimer) {
        fsTimer = nullptr;
        // Stopped here before it is handed to its thread, so no check of it runs after this.
        old->update_interval(0);
        // The thresholds are read below, so a pass under way has to end first, or their states
        // could still change.
        old->wait_till_inactive();
        for (FileSystemMonitor* m : old->monitors())
            for (Threshhold* t : m->threshholds())
                if (auto* s = dynamic_cast<SuspendThreshhold*>(t))
                    if (s->state() == 0)
                        suspended.push_back({m->status(), dynamic_cast<FileSystemInodeMonitor*>(m) != nullptr});
        // If no thread can be started, the timer is destroyed right here instead, so it is not
        // leaked.
        if (Thread::start(Thread::default_attrs, &FileSystemIntervalTimer::destroy, old, 0,
                          "FileSystemIntervalTimer::destroy") < 0)
            old->destroy();
    }
    long long minutes = c->intValue("FS_INTERVAL", 0);
    if (minutes <= 0) {
        dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", fn,
                 (int)minutes);
        return;
    }
    // 35791 * 60000 = 2147460000 stays below the 32-bit limit of 2147483647; 35792 minutes would
    // give 2147520000.
    if (minutes > 35791) minutes = 35791;  // the largest interval whose milliseconds fit

    // The shift by 20 turns mebibytes into bytes, so this default is 786432000 to 1073741824. The
    // default bands step down: notify begins at 750 MiB, where suspend ends, and suspend begins at
    // 500 MiB, well above the 200 MiB where terminate ends.
    Marks fsNotify = marksOf(c, "FS_NOTIFY", {750LL << 20, 1LL << 30});
    Marks fsSuspend = marksOf(c, "FS_SUSPEND", {500LL << 20, 750LL << 20});
    Marks fsTerminate = marksOf(c, "FS_TERMINATE", {100LL << 20, 200LL << 20});
    Marks inNotify = marksOf(c, "INODE_NOTIFY", {1000, 1500});
    Marks inSuspend = marksOf(c, "INODE_SUSPEND", {500, 750});
    Marks inTerminate = marksOf(c, "INODE_TERMINATE", {100, 200});

    BvMachineStanza* self = c->localMachine();
    // This is the rule of runnableDaemons, so the spool and execute directories are watched only
    // where their daemon is due.
    bool schedd = self ? self->scheddRunsHere() : c->boolValue("SCHEDD_RUNS_HERE", true);
    bool startd = self ? self->startdRunsHere() : c->boolValue("STARTD_RUNS_HERE", true);
    bool acct = c->boolValue("ACCT", false);
    Role roles[] = {
        {c->logDir(self), &FileSystemMonitor::setLogs, "Initializing file system monitor for log directory: %s\n",
         "log files", nullptr},
        {c->savelogsDir(self), &FileSystemMonitor::setSavelogs, "Initializing file system monitor for savelogs directory: %s\n",
         "savelog files", "savelogs is empty -- will not monitor\n"},
        {schedd ? c->spoolDir(self) : string(""), &FileSystemMonitor::setSchedd,
         "Initializing file system monitor for spool directory: %s\n", "spool",
         "Schedd not running here -- will not monitor spool\n"},
        {startd ? c->executeDir(self) : string(""), &FileSystemMonitor::setStartd,
         "Initializing file system monitor for execute directory: %s\n", "executable files",
         "Startd not running here -- will not monitor execute directory\n"},
        {schedd && acct ? historyDirectory(c->value("HISTORY")) : string(""), &FileSystemMonitor::setHistory,
         "Initializing file system monitor for history directory: %s\n", "history directory",
         "Accounting not enabled here -- will not monitor history file\n"},
        {schedd && acct ? historyDirectory(c->value("RESERVATION_HISTORY")) : string(""),
         &FileSystemMonitor::setReservationHistory,
         "Initializing file system monitor for reservation history directory: %s\n",
         "reservation history directory",
         "Reservation accounting not enabled here -- will not monitor reservation history file\n"},
    };

    auto range = [](const Marks& m, const char* unit) {
        return std::make_pair(scaledNumber(m.low, unit), scaledNumber(m.high, unit));
    };
    auto n = range(fsNotify, "B"), s = range(fsSuspend, "B"), t = range(fsTerminate, "B");
    auto in = range(inNotify, ""), is = range(inSuspend, ""), it = range(inTerminate, "");
    dprintfx(D_FULLDEBUG,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\tFilesystem "
             "Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s bytes "
             "\n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes "
             "\n\tInode Size Terminate range = %s bytes to %s bytes \n",
             fn, (int)minutes, minutes == 1 ? "" : "s", n.first.c_str(), n.second.c_str(), s.first.c_str(),
             s.second.c_str(), t.first.c_str(), t.second.c_str(), in.first.c_str(), in.second.c_str(),
             is.first.c_str(), is.second.c_str(), it.first.c_str(), it.second.c_str());

    // Sizes and inodes are kept apart so that create is given only the monitors of its own kind.
    std::vector<FileSystemMonitor*> sizes, inodes;
    for (size_t r = 0; r < sizeof roles / sizeof roles[0]; r++) {
        Role& role = roles[r];
        if (role.dir.empty()) {
            if (role.notMonitored) dprintfx(D_FULLDEBUG, "%s", role.notMonitored);
            continue;
        }
        dprintfx(D_FULLDEBUG, role.initializing, role.dir.c_str());
        for (int kind = 0; kind < 2; kind++) {
            std::vector<FileSystemMonitor*>& list = kind == 0 ? sizes : inodes;
            size_t before = list.size();
            FileSystemMonitor* m = kind == 0 ? FileSystemSizeMonitor::create(role.dir, list)
                                             : FileSystemInodeMonitor::create(role.dir, list);
            if (!m) continue;
            const char* what = kind == 0 ? "filesystem" : "inode";
            // create either adds a monitor to list or hands back one without growing it. If the
            // log directory takes the list from 0 to 1 and the spool directory leaves it at 1, the
            // spool shares an existing monitor: it only gets its role flag, since adding the
            // thresholds again would double them.
            if (list.size() == before) {
                (m->*role.set)(1);
                dprintfx(D_FULLDEBUG, "Found existing %s object for %s\n", what, role.files);
                continue;
            }
            const char* name = kind == 0 ? "File System Size" : "Available Inodes";
            const char* unit = kind == 0 ? "B" : "";
            const Marks& tm = kind == 0 ? fsTerminate : inTerminate;
            const Marks& sm = kind == 0 ? fsSuspend : inSuspend;
            const Marks& nm = kind == 0 ? fsNotify : inNotify;
            m->addThreshhold(new TerminateThreshhold(name, unit, tm.low, tm.high, this));
            auto* suspend = new SuspendThreshhold(name, unit, sm.low, sm.high, this);
            // A file system that was suspended starts out suspended again, at one below the low
            // mark: 524287999 with the default sizes, 499 with the default inodes. The kind is
            // compared too, because one file system can have a monitor of each kind and only one
            // of them may have suspended.
            for (const Suspended& was : suspended)
                if (was.fs == m->status() && was.inode == (kind == 1)) suspend->carrySuspended(sm.low - 1);
            m->addThreshhold(suspend);
            m->addThreshhold(new NotifyThreshhold(name, unit, nm.low, nm.high, this));
            (m->*role.set)(1);
            dprintfx(D_FULLDEBUG, "Create %s object for %s\n", what, role.files);
        }
    }
    // The timer takes a single list, sizes first and inodes after them. It is created even when
    // the list is empty, and the cast to int cannot lose anything because minutes was capped
    // above.
    sizes.insert(sizes.end(), inodes.begin(), inodes.end());
    fsTimer = new FileSystemIntervalTimer(std::move(sizes), (int)minutes);
}
