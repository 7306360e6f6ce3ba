/*
 * Polls for recent keyboard or mouse input and sends the local execution daemon a datagram notice
 * when there is some. config() loads the settings, makes the probe, arms the timer and creates the
 * queue, all under the configuration write lock. Each tick then runs the probe under the read
 * lock, and the probe calls back update_startd() when it sees input. SIGHUP takes the write lock
 * again to reload the settings.
 */
#include "kbdd/Kbdd.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/DaemonLog.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "daemon/ListenInfo.h"
#include "kbdd/KbddLinux.h"
#include "model/Machine.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"

using brev::DaemonKind;

Kbdd* Kbdd::theKbdd = nullptr;
KbddGeneric* (*Kbdd::allocProbe)(Kbdd*) = &allocKbddLinux;

// Global thread control is given up while the tick waits for the configuration lock and the X
// server, so a slow display does not hold up threads that need that control. checkKeyboard() drops
// the read lock for its X calls but returns with it held, and v() here releases it.
void KeyboardTimer::IntervalAction() {
    kbdd_->check_orphan();
    Thread::loseControl();
    SemaphoreConfig::pr();
    if (KbddGeneric* p = kbdd_->probe()) p->checkKeyboard();
    SemaphoreConfig::v();
    Thread::gainControl();
}

XEventCommand::XEventCommand() : OutboundTransAction(Trans::XEvent, BV_SOCK_DGRAM) {
    senderKind = BV_API_PROCESS;
    receiverKind = BV_STARTD;
}

// There is no body to write, so ending the record is the whole job; status becomes 1 on success
// and 0 on failure.
void XEventCommand::do_command() { status = stream->endofrecord(TRUE) ? 1 : 0; }

Kbdd::Kbdd() : BvNetProcess(1) { theKbdd = this; }

Kbdd::~Kbdd() {
    // The timer must be inactive before the queue and probe are released, since a tick uses both.
    timer_.update_interval(0);
    timer_.wait_till_inactive();
    if (queue_) {
        string name = queue_->queueName();
        int n = queue_->rel_ref("virtual Kbdd::~Kbdd()");
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n", "virtual Kbdd::~Kbdd()",
                 name.c_str(), n);
        queue_ = nullptr;
    }
    delete probe_;
    probe_ = nullptr;
    if (theKbdd == this) theKbdd = nullptr;
}

int Kbdd::initialize(int argc, char** argv) { return BvNetProcess::initialize(argc, argv); }

void Kbdd::config() {
    dprintf_init("Brev_kbdd");
    string error;
    SemaphoreConfig::p();
    if (BvConfig::readConfiguration(error) != 0 || !BvConfig::this_cluster) {
        SemaphoreConfig::v();
        std::fprintf(stderr, "Brev_kbdd: %s\n", error.c_str());
        std::exit(1);
    }
    string unknown;
    brev::openDaemonLog(DaemonKind::Kbdd, true, &unknown);
    if (!unknown.empty()) dprintfx(D_ALWAYS, "Unknown debug flags in KBDD_DEBUG: %s\n", unknown.c_str());
    init_platform();
    // Needs the probe from init_platform() to pass it its settings. The timer is armed here,
    // before queue_ is set, but an early tick waits for its read lock until config() gives up the
    // write lock.
    init_params();
    string path = commDirectory() + "/" + StartdUnixDgramFileName;
    queue_ = new MachineDgramQueue(path.c_str());
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "***          BREV_KBDD STARTING UP          ***\n");
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    SemaphoreConfig::v();
}

void Kbdd::init_platform() {
    delete probe_;
    probe_ = allocProbe(this);
}

void Kbdd::init_params() {
    BvNetProcess::init_params();
    if (probe_) probe_->init_x_kbdd();
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    BvCluster* c = BvConfig::this_cluster;
    long long f = c ? c->intValue("POLLING_FREQUENCY", 5) : 5;
    if (f == 0) f = 5;
    // The interval is kept in milliseconds in a 32-bit word.
    f = std::clamp(f, -2147483LL, 2147483LL);
    // After the clamp the product fits an int: 2147483 * 1000 is 2147483000, just under
    // 2147483647. A setting of 10 gives 10000 ms.
    pollingFrequency_ = (int)f;
    pollingInterval_ = (int)f * 1000;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", pollingInterval_.load() / 1000);
    timer_.update_interval(pollingInterval_);
}

void Kbdd::update_startd() {
    if (!queue_) return;
    BvMachine* self = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName().c_str()));
    queue_->enQueue(new XEventCommand(), self);
}

void Kbdd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    // A write to a closed connection then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
}

// A parent id of 1 means the starting process has ended and init has adopted this one. The tick
// ignores the result.
int Kbdd::check_orphan() {
    if (getppid() != 1) return 0;
    dprintfx(D_ALWAYS, "%s has been orphaned! kbdd will shut down.\n", "Brev_kbdd");
    stop(0);
    return 1;
}

void Kbdd::leave(const char* signalName) {
    dprintfx(D_ALWAYS, "Received %s. Exiting Keybdd.\n", signalName);
    // The process ends here, not after the main thread has waited for the polling tick: a tick
    // can sit inside the X library for good (a server that took the connection and stopped
    // answering), and the daemon would then never end.
    exit(0);
}

void Kbdd::handleSigquit() { leave("SIGQUIT"); }
void Kbdd::handleSigint() { leave("SIGINT"); }
void Kbdd::handleSigterm() { leave("SIGTERM"); }

void Kbdd::handleSighup() {
    const char* fn = "virtual void Kbdd::handleSighup()";
    dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             SemaphoreConfig::state());
    SemaphoreConfig::p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn, SemaphoreConfig::state());
    string error;
    if (BvConfig::readConfiguration(error) != 0)
        dprintfx(D_ALWAYS, "Brev_kbdd: %s; the configuration in force is kept.\n", error.c_str());
    else
        brev::openDaemonLog(DaemonKind::Kbdd, false);
    // Runs after a failed read as well, so the timer is rearmed from whichever configuration is in
    // force. The probe is kept, and with it any open display connection.
    init_params();
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             SemaphoreConfig::state(), SemaphoreConfig::sharedCount());
}
