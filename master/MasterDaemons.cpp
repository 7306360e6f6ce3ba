// Which daemons are due on this machine, starting, stopping and reconfiguring them, the
// restart budget and the mail to the administrators.
#include <signal.h>
#include <sys/wait.h>

#include <deque>
#include <fstream>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvStanza.h"
#include "core/DebugFlags.h"
#include "daemon/LocalMailer.h"
#include "core/Log.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"

namespace {
bool sameMachine(const string& a, const string& b) {
    // An empty name matches nothing, so an unset host name never makes a daemon due here.
    return !a.empty() && !b.empty() && brev::machineNameCompare(a.str(), b.str()) == 0;
}

// The last `n` lines of a file, read by the program itself.
bool lastLines(const string& path, int n, std::deque<std::string>& out) {
    std::ifstream in(path.c_str());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
        if ((int)out.size() > n) out.pop_front();
    }
    return true;
}

void appendTail(LocalMailer& mail, const string& path, int lines) {
    std::deque<std::string> tail;
    if (lines <= 0) return;
    if (!lastLines(path, lines, tail)) {
        dprintfx(D_ALWAYS, "Can't open %s\n", path.c_str());
        mail.append_line("Can't open %s\n", path.c_str());
        return;
    }
    for (const std::string& l : tail) mail.append_line("%s\n", l.c_str());
}

const char* flag(int v) { return v == 1 ? "true" : "false"; }
}  // namespace

RestartTimer::~RestartTimer() {
    // The interval is set to 0 first so that no new action comes due, then a running one is waited
    // for; otherwise IntervalAction could run on a destroyed timer.
    update_interval(0);
    wait_till_inactive();
}

void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

void Master::decrementRestartCounts() {
    // A read lock is enough to keep the slots from changing, since startStopReconfig and
    // terminateDaemons take this lock for writing.
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    for (int i = 0; i < DAEMON_SLOTS; ++i)
        if (daemonTable[i]) daemonTable[i]->decrementRestartCount();
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
}

DaemonProcess* Master::daemonIn(int slot) {
    brev::lockRead(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    DaemonProcess* d = slot >= 0 && slot < DAEMON_SLOTS ? daemonTable[slot] : nullptr;
    // The reference is taken before the lock is released, or the daemon could be removed and freed
    // in between. The caller owes a rel_ref for a non-null result; a slot out of range gives null.
    if (d) d->get_ref("Master::daemonIn");
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    return d;
}

void Master::runnableDaemons(SimpleVector<int>& runnable) {
    const char* fn = __PRETTY_FUNCTION__;
    // Every slot starts as not due, so a slot that no rule below sets stays off, and without a
    // cluster no daemon is due at all.
    for (int i = 0; i < DAEMON_SLOTS; ++i) runnable[i] = 0;
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return;
    string here = BvConfig::localHostName();
    std::vector<string> cms = c->centralManagers();
    // Only the first name in the list counts: on the second central manager listed, CM stays 0.
    if (!cms.empty() && sameMachine(cms[0], here)) {
        runnable[CM] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", fn);
    }
    std::vector<string> rms = c->resourceManagers();
    if (!rms.empty() && sameMachine(rms[0], here)) {
        runnable[RESMGR] = 1;
        dprintfx(D_FULLDEBUG, "%s - RESD_runs_here = true\n", fn);
    }
    BvMachineStanza* self = c->localMachine();
    // The machine's own stanza decides; a machine without one takes the cluster keyword, which
    // defaults to true.
    runnable[STARTD] = self ? (self->startdRunsHere() ? 1 : 0) : c->boolValue("STARTD_RUNS_HERE", true);
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", fn, flag(runnable[STARTD]));
    runnable[SCHEDD] = self ? (self->scheddRunsHere() ? 1 : 0) : c->boolValue("SCHEDD_RUNS_HERE", true);
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", fn, flag(runnable[SCHEDD]));
    runnable[KBDD] = c->boolValue("KBDD_RUNS_HERE", false) ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", fn, flag(runnable[KBDD]));
    runnable[REGMGR] = 0;
    string region = self ? self->region() : string();
    if (!region.empty()) {
        if (BvRegion* r = c->getRegion(region)) {
            std::vector<string> list;
            r->get_region_mgr_list(list);
            r->rel_ref("Master::runnableDaemons");
            // A first name that is no configured machine puts the region manager nowhere.
            if (!list.empty() && c->machine(list[0]) && sameMachine(list[0], here)) runnable[REGMGR] = 1;
        }
    }
    dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", fn, flag(runnable[REGMGR]));
}

// A dry run of the choice made by runnableDaemons: due daemons are built and validated, but
// nothing is started and daemonTable is untouched. The loop goes on after a failure, so later
// daemons are validated too; a single negative answer makes the result -1.
int Master::validateRunnableDaemons(SimpleVector<int>& runnable) {
    runnableDaemons(runnable);
    int result = 1;
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        if (runnable[i] != 1) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        if (!d) continue;
        if (d->validate() < 0) result = -1;
        d->get_ref("Master::validateRunnableDaemons");
        d->rel_ref("Master::validateRunnableDaemons");
    }
    return result;
}

// Brings daemonTable into line with runnable. A daemon present and due is reconfigured, one
// present but not due is stopped, and one absent but due is started. A result of -1 makes
// moveDaemons end the system, though the remaining slots are still handled first. Stopped daemons
// go to stopList, and the caller must wait for them and release them.
int Master::startStopReconfig(SimpleVector<int>& runnable, std::vector<DaemonProcess*>& stopList) {
    const char* fn = __PRETTY_FUNCTION__;
    int result = 1;
    brev::lockWrite(daemon_list_lock, fn, "daemon_list_lock");
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        DaemonProcess* d = daemonTable[i];
        bool due = runnable[i] != 0;
        if (d && due) {
            int rc = d->validate();
            if (rc == 1)
                d->reconfigDaemon();
            else
                result = -1;
        } else if (d && !due) {
            d->terminateDaemon();
            stopList.push_back(d);
            // The slot is emptied without a rel_ref: the table's reference passes to stopList, and
            // moveDaemons releases it.
            daemonTable[i] = nullptr;
        } else if (!d && due) {
            d = DaemonProcess::allocateDaemonProcess(i);
            if (!d) continue;
            // This reference belongs to the table once the daemon is stored; a daemon that fails
            // validation gives it back below.
            d->get_ref("Master::startStopReconfig");
            if (d->validate() == 1) {
                daemonTable[i] = d;
                d->startDaemonThread();
            } else {
                d->rel_ref("Master::startStopReconfig");
                result = -1;
            }
        }
    }
    brev::unlock(daemon_list_lock, fn, "daemon_list_lock");
    return result;
}

void Master::moveDaemons() {
    std::vector<DaemonProcess*> stopList;
    int result = 1;
    // Held across the whole change: sigShutdown needs this lock to set the flag, so a shutdown
    // cannot begin while daemons are being started. If the flag is already set, nothing is
    // touched.
    brev::lockRead(shutting_down_lock, __PRETTY_FUNCTION__, "shutting_down_lock");
    if (!shuttingDownFlag) {
        SimpleVector<int> runnable(0, 5);
        runnableDaemons(runnable);
        result = startStopReconfig(runnable, stopList);
    }
    brev::unlock(shutting_down_lock, __PRETTY_FUNCTION__, "shutting_down_lock");
    for (DaemonProcess* d : stopList) {
        // The wait happens with both locks released, so a slow exit holds up neither daemonIn nor
        // a shutdown.
        d->exitEvent.wait();
        // Copied because rel_ref may free the daemon, and the name is still logged after it.
        string name = d->name;
        int n = d->rel_ref("Master::moveDaemons");
        dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, name.c_str(), n);
    }
    if (result == -1) {
        dprintfx(D_ALWAYS, "Brevane will be terminated.\n");
        // Called only after the unlock above, because sigShutdown takes shutting_down_lock itself.
        sigShutdown(1);
    }
}

string Master::adminRecipients() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return string();
    std::vector<string> admins = c->admins();
    // An empty first entry counts as no administrators, and the senders then mail nothing.
    if (admins.empty() || admins[0].empty()) return string();
    string to;
    for (const string& a : admins) {
        to += a;
        to += " ";
    }
    return to;
}

void Master::obituary(int status, const string& name, const string& program, const string& log) {
    dprintfx(D_ALWAYS, "Entering Master::obituary\n");
    string to = adminRecipients();
    if (!publishObituaries || to.empty()) return;
    dprintfx(D_ALWAYS, "Sending obituary to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, string(), string("Brevane Problem\n"));
    string here = BvConfig::localHostName();
    // The low seven bits hold the signal and the next byte the exit status: 768 (0x300) gives
    // signal 0 and exit status 3, while 139 (0x8b) gives signal 11 with the core-dump bit masked
    // out.
    if ((status & 0x7f) == 0)
        mail.append_line("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                         program.c_str(), here.c_str(), (status >> 8) & 0xff);
    else
        mail.append_line("\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(), here.c_str(), status & 0x7f);
    mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", obituaryLines, name.c_str());
    appendTail(mail, log, obituaryLines);
    mail.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", obituaryLines,
                     name.c_str());
    mail.send();
    dprintfx(D_ALWAYS, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(D_ALWAYS, "Entering Master::mail_exceeded_restarts_per_hour\n");
    string to = adminRecipients();
    if (to.empty()) return;
    dprintfx(D_ALWAYS, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, string(), string("Brevane Problem\n"));
    mail.append_line("HELP!\n\n");
    mail.append_line("The Brev_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                     BvConfig::localHostName().c_str(), restartsPerHour, name);
    mail.append_line("Brevane will be terminated.\n");
    mail.send();
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    dprintfx(D_ALWAYS, "Brevane will be terminated.\n");
    dprintfx(D_ALWAYS, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void Master::mail_to_admin(const char* subject, const char* text, int lines) {
    dprintfx(D_ALWAYS, "Entering Master::mail_to_admin\n");
    string to = adminRecipients();
    if (to.empty()) return;
    dprintfx(D_ALWAYS, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, string(), string(subject));
    mail.append_line("%s\n\n", text);
    // With lines of 0 or less the mail carries the text alone.
    if (lines > 0) {
        mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, masterLog.c_str());
        appendTail(mail, masterLog, lines);
        mail.append_line("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines, masterLog.c_str());
    }
    mail.send();
    dprintfx(D_ALWAYS, "Leaving Master::mail_to_admin\n");
}
