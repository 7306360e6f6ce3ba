// Signals, shutdown, recycle and reconfiguration of the master.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/FileSystemMonitor.h"
#include "master/Failover.h"
#include "thread/Thread.h"

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 0,
                           "Master::sigintShutdownRestart");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        fflush(nullptr);
        _exit(1);
    }
}

void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    reconfigCmd();
}

void Master::sigShutdown(int code) {
    shutting_down_lock.p();
    int was = shuttingDownFlag;
    if (!was) {
        exitCode = code;
        shuttingDownFlag = 1;
    }
    shutting_down_lock.v();
    if (was) return;
    int rc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, 0, "Master::startShutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        fflush(nullptr);
        _exit(1);
    }
}

bool Master::shuttingDown() {
    shutting_down_lock.pr();
    bool s = shuttingDownFlag == 1;
    shutting_down_lock.v();
    return s;
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown();
}

void Master::startShutdown(void* arg) {
    Master* m = static_cast<Master*>(arg);
    m->stopTimers();
    // A threshold that asked for this shutdown lets its pass finish first: the thresholds
    // after it still log and mail what they found.
    FileSystemIntervalTimer::waitForPass();
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->shutdown();
}

void Master::sigintShutdownRestart(void* arg) {
    Master* m = static_cast<Master*>(arg);
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->moveDaemons();
}

void Master::stopTimers() {
    restartTimer.update_interval(0);
    scheddHostTimer.update_interval(0);
    if (fsTimer) fsTimer->update_interval(0);
    if (failover) failover->stopTimers();
}

void Master::terminateDaemons() {
    std::vector<DaemonProcess*> stopList;
    brev::lockWrite(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    for (int i = 0; i < DAEMON_SLOTS; ++i) {
        DaemonProcess* d = daemonTable[i];
        if (!d) continue;
        d->terminateDaemon();
        stopList.push_back(d);
        daemonTable[i] = nullptr;
    }
    brev::unlock(daemon_list_lock, __PRETTY_FUNCTION__, "daemon_list_lock");
    for (DaemonProcess* d : stopList) {
        d->exitEvent.wait();
        d->rel_ref("Master::terminateDaemons");
    }
}

// The master runs no user processes of its own yet (checkpoint helpers come with the
// checkpoint service).
void Master::terminateUserProcesses() { userProcesses.terminateAll(); }

void Master::shutdown() {
    BvNetProcess::shutdown();
    int code = exitCode == 0 && startupFailed ? 1 : exitCode;
    dprintfx(D_ALWAYS, "%s: exiting with code %d.\n", myName(), code);
    fflush(nullptr);
    _exit(code);
}

void Master::restart_master() {
    shutting_down_lock.p();
    int was = shuttingDownFlag;
    shuttingDownFlag = 1;
    shutting_down_lock.v();
    if (was) return;
    BvNetProcess::shutdown();
    terminateDaemons();
    terminateUserProcesses();
    NetProcess::setEuid(0);
    fflush(nullptr);
    // The listening sockets are close-on-exec, so the new image can open them again.
    execl(masterProgram.c_str(), programName_.c_str(), "-r", (char*)nullptr);
    int e = errno;
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Brevane will be terminated.\n",
             myName(), BvConfig::localHostName().c_str(), e);
    shutting_down_lock.p();
    shuttingDownFlag = 0;
    shutting_down_lock.v();
    sigShutdown();
}

void Master::reconfigCmd() {
    ++reconfigCount;
    savelogNotice = 1;
    if (failover) failover->stepDownForReconfig();
    SemaphoreConfig::p();
    rereadFailed = false;
    init_params();
    const bool failed = rereadFailed;
    SemaphoreConfig::v();
    // A daemon told to reread a configuration that cannot be read, or that lacks what a daemon
    // needs, would end and be restarted against it until its restarts are spent, which ends
    // every daemon here.
    if (failed)
        dprintfx(D_ALWAYS, "The daemons are not told to reread the configuration; they keep the one they run with.\n");
    else
        moveDaemons();
    scheddHostTimer.update_interval(cmFailoverState == 2 ? 5000 : 0);
}
