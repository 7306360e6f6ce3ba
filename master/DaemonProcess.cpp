#include "master/DaemonProcess.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "master/Master.h"
#include "daemon/BvNetProcess.h"
#include "thread/Thread.h"

using brev::DaemonKind;

namespace {
// The daemons' program names.
const char* const kNames[] = {"Brev_negotiator", "Brev_schedd",       "Brev_startd",
                              "Brev_kbdd",       "Brev_region_mgr",   "Brev_resource_mgr",
                              "Brev_starter"};
const DaemonKind kKinds[] = {DaemonKind::Negotiator, DaemonKind::Schedd,    DaemonKind::Startd,
                             DaemonKind::Kbdd,       DaemonKind::RegionMgr, DaemonKind::ResourceMgr,
                             DaemonKind::Starter};
constexpr int kStarterKind = 6;

string localName() { return BvConfig::localHostName(); }
}  // namespace

DaemonProcess::DaemonProcess() : recordLock(1, 0, "daemon record"), refLock_(1, 0, "daemon reference") {
    exitEvent.do_post(0);
}

DaemonProcess::~DaemonProcess() {
    if (!exitEvent.posted()) exitEvent.do_post(-1);
}

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
        case Master::CM: return new CMProcess;
        case Master::SCHEDD: return new ScheddProcess;
        case Master::STARTD: return new StartdProcess;
        case Master::KBDD: return new KbddProcess;
        case Master::REGMGR: return new RegMgrProcess;
        case Master::RESMGR: return new ResMgrProcess;
        default: return nullptr;
    }
}

int DaemonProcess::get_ref(const char*) {
    refLock_.p();
    int n = ++refCount_;
    refLock_.v();
    return n;
}

int DaemonProcess::rel_ref(const char*) {
    refLock_.p();
    int n = --refCount_;
    refLock_.v();
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

void DaemonProcess::exec_failure() {
    fprintf(stderr, "Error: exec of %s process failed, errno = %d.\n", name.c_str(), errno);
}

void DaemonProcess::configParms() {
    Master* m = Master::theMaster;
    if (m) {
        commDirectory = m->commDirectory();
        restartLimit = m->restartsPerHour;
    }
}

void DaemonProcess::kindSettings(int kind) {
    name = string(kNames[kind]);
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return;
    program = c->program(kKinds[kind]);
    log = c->logFile(kKinds[kind]);
    // The core-dump directory is "/tmp" unless the configuration sets one (an empty
    // setting leaves -C out).
    string kw = string(brev::daemonPrefix(kKinds[kind])) + "_ARGS";
    coreDirectory = c->isSet(kw.c_str()) ? c->args(kKinds[kind]) : string("/tmp");
}

void CMProcess::configParms() { DaemonProcess::configParms(); kindSettings(Master::CM); }
void ScheddProcess::configParms() { DaemonProcess::configParms(); kindSettings(Master::SCHEDD); }
void KbddProcess::configParms() { DaemonProcess::configParms(); kindSettings(Master::KBDD); }
void RegMgrProcess::configParms() { DaemonProcess::configParms(); kindSettings(Master::REGMGR); }
void ResMgrProcess::configParms() { DaemonProcess::configParms(); kindSettings(Master::RESMGR); }
void StarterProcess::configParms() { DaemonProcess::configParms(); kindSettings(kStarterKind); }
void StartdProcess::configParms() {
    DaemonProcess::configParms();
    kindSettings(Master::STARTD);
    debugFlag = Master::theMaster ? Master::theMaster->startdDebug : 0;
}

int DaemonProcess::validate() {
    configParms();
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", name.c_str());
        return -1;
    }
    if (access(program.c_str(), X_OK) != 0) {
        int e = errno;
        string msg = string::format("%s=%s: cannot execute.", name.c_str(), program.c_str());
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", msg.c_str(), -1, e);
        return -1;
    }
    if (log.empty()) {
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", name.c_str());
        return -1;
    }
    return 1;
}

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    StarterProcess* s = new StarterProcess;
    s->get_ref("StartdProcess::validate");
    rc = s->validate();
    s->rel_ref("StartdProcess::validate");
    return rc;
}

std::vector<string> DaemonProcess::arguments() const {
    std::vector<string> a{name, string("-f"), string("-c"), commDirectory};
    if (!coreDirectory.empty()) {
        a.push_back(string("-C"));
        a.push_back(coreDirectory);
    }
    return a;
}

std::vector<string> StartdProcess::arguments() const {
    std::vector<string> a{name, string("-f")};
    if (debugFlag) a.push_back(string("-d"));
    if (!coreDirectory.empty()) {
        a.push_back(string("-C"));
        a.push_back(coreDirectory);
    }
    a.push_back(string("-c"));
    a.push_back(commDirectory);
    return a;
}

int DaemonProcess::spawn() {
    std::vector<string> args = arguments();
    std::vector<char*> argv;
    for (string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    // The daemon learns which master started it, and ends when that master is gone.
    const std::string prefix = std::string(BvNetProcess::kMasterPidVariable) + "=";
    std::vector<std::string> env;
    extern char** environ;
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
    env.push_back(prefix + std::to_string((int)getpid()));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return spawnve(&exitEvent, -1, nullptr, program.c_str(), argv.data(), envp.data());
}

void DaemonProcess::decrementRestartCount() {
    WriteLock g(recordLock, __PRETTY_FUNCTION__, name.c_str());
    if (restartCount > 0) --restartCount;
}

void DaemonProcess::terminateDaemon() {
    WriteLock g(recordLock, __PRETTY_FUNCTION__, name.c_str());
    restartFlag = 0;
    kill(SIGTERM);
}

void DaemonProcess::reconfigDaemon() {
    WriteLock g(recordLock, __PRETTY_FUNCTION__, name.c_str());
    kill(SIGHUP);
}

void DaemonProcess::startDaemonThread() {
    Master* m = Master::theMaster;
    if (m && m->noDaemons) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", program.c_str());
        return;
    }
    int n = get_ref("DaemonProcess::startDaemonThread");
    dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n",
             __PRETTY_FUNCTION__, name.c_str(), n);
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 0, name.c_str());
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", name.c_str(), 1);
        rel_ref("DaemonProcess::startDaemonThread");
        if (m) m->exit(1);
        ::exit(1);
    }
}

void DaemonProcess::startDaemon(void* arg) {
    DaemonProcess* d = static_cast<DaemonProcess*>(arg);
    daemon_term_rc rc = d->runDaemon();
    if (rc == DAEMON_RESTARTS_EXCEEDED && Master::theMaster) {
        SemaphoreConfig::pr();
        Master::theMaster->mail_exceeded_restarts_per_hour(d->name.c_str());
        SemaphoreConfig::v();
    }
    d->endDaemon(rc);
    string name = d->name;
    int n = d->rel_ref("DaemonProcess::startDaemon");
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n",
             __PRETTY_FUNCTION__, name.c_str(), n);
}

daemon_term_rc DaemonProcess::runDaemon() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Entering %s\n", fn);
    daemon_term_rc result = DAEMON_STOPPED;
    brev::lockWrite(recordLock, fn, name.c_str());
    for (;;) {
        if (!restartFlag) {
            if (!exitEvent.posted()) exitEvent.do_post(0);
            result = DAEMON_STOPPED;
            break;
        }
        if (!exitEvent.posted()) exitEvent.do_post(0);
        exitEvent.clear();
        NetProcess::setEuid(0);
        int rc = spawn();
        NetProcess::unsetEuid();
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", name.c_str());
            if (!exitEvent.posted()) exitEvent.do_post(0);
            result = DAEMON_SPAWN_FAILED;
            break;
        }
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", name.c_str(), (int)pid());
        pid_t child = pid();
        brev::unlock(recordLock, fn, name.c_str());
        int status = exitEvent.wait();
        bool killed9 = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (restartFlag && !killed9 && restartCount == 0 && Master::theMaster) {
            SemaphoreConfig::pr();
            Master::theMaster->obituary(status, name, program, log);
            SemaphoreConfig::v();
        }
        brev::lockWrite(recordLock, fn, name.c_str());
        if (!restartFlag) {
            result = DAEMON_STOPPED;
            break;
        }
        if (WIFEXITED(status))
            dprintfx(D_ALWAYS,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     name.c_str(), program.c_str(), localName().c_str(), WEXITSTATUS(status));
        else
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", name.c_str(),
                     localName().c_str(), status & 0x7f);
        dprintfx(D_FULLDEBUG, "The %s (process %d) died.\n", name.c_str(),
                 (int)child);
        ++restartCount;
        if (restartCount > restartLimit) {
            result = DAEMON_RESTARTS_EXCEEDED;
            break;
        }
    }
    brev::unlock(recordLock, fn, name.c_str());
    dprintfx(D_FULLDEBUG, "Leaving %s\n", fn);
    return result;
}

// A daemon that could not be started or kept running takes the master down with it, and the
// master ends with a failure status, so that whoever supervises it (an init system) sees it.
void DaemonProcess::endDaemon(daemon_term_rc rc) {
    if (rc == DAEMON_STOPPED) return;
    if (Master::theMaster) Master::theMaster->sigShutdown(1);
}
