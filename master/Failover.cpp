/*
 * Connects the three failover engines to the running master and to the network. An inbound
 * transaction's do_command works out the role from the transaction number and calls
 * MasterFailover, which takes the configuration lock for write and hands the event to that role's
 * engine; a timer tick enters at the same place. The engine acts through its Host, which starts
 * and stops the daemon, queues transactions, rewrites the record file and arms the timer. The
 * engines share one flags word. configure runs init before setTimes, because the timer period
 * depends on what init found.
 */
#include "master/Failover.h"

#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvStanza.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "daemon/MachineQueue.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterCommands.h"
#include "model/Machine.h"
#include "model/MachineName.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"

using failover::Role;
using brev::DaemonKind;

namespace {
constexpr uint64_t kTrans = D_TRANSACTION;

struct RoleNumbers {
    Trans timeout, notice, heartbeat, request, retiring;
    int slot;
    DaemonKind kind;
    const char* record;  // the record file naming the current manager
};
// The rows stand in the order of the Role values, because numbersOf casts a role to an index and
// failoverRoleOf casts the row index back to a role. A row in another place would send one
// manager's traffic to another manager's engine.
const RoleNumbers kNumbers[] = {
    {Trans::CMtimeout, Trans::CM_Notify, Trans::CMheartbeat, Trans::CMrequest, Trans::CMretiring, Master::CM,
     DaemonKind::Negotiator, BvCluster::kCentralManagerRecord},
    {Trans::RESDtimeout, Trans::RESD_Notify, Trans::RESDheartbeat, Trans::RESDrequest, Trans::RESDretiring,
     Master::RESMGR, DaemonKind::ResourceMgr, BvCluster::kResourceManagerRecord},
    {Trans::RegMgrTimeout, Trans::RegMgrNotify, Trans::RegMgrHeartbeat, Trans::RegMgrRequest, Trans::RegMgrRetiring,
     Master::REGMGR, DaemonKind::RegionMgr, BvCluster::kRegionManagerRecord},
};
const RoleNumbers& numbersOf(Role r) { return kNumbers[(int)r]; }

// Two empty names do not match, so an unset local host name cannot make this machine look like an
// empty entry of a candidate list. Other names are left to machineNameCompare, not to a plain
// string comparison.
bool sameName(const string& a, const string& b) {
    return !a.empty() && !b.empty() && brev::machineNameCompare(a.str(), b.str()) == 0;
}

BvMachine* machineNamed(const string& name) { return dynamic_cast<BvMachine*>(Machine::get_machine(name)); }

const char* peerName(Machine* m) { return m ? m->name().c_str() : "unknown"; }

// "CM", "RESD", "RegMgr": the words of the handlers' lines.
const char* handlerWord(Role r) { return r == Role::Central ? "CM" : r == Role::Resource ? "RESD" : "RegMgr"; }

// The configuration lock for write around one operation of the engines.
struct ConfigWrite {
    ConfigWrite() { SemaphoreConfig::p(); }
    ~ConfigWrite() { SemaphoreConfig::v(); }
};
}  // namespace

// Searches the five numbers of each row: 193, for instance, is the notice number of the second row
// and gives Role::Resource. A number found in no row falls through to Central, so callers must
// pass failover numbers only.
failover::Role failoverRoleOf(int number) {
    for (int i = 0; i < 3; ++i) {
        const RoleNumbers& n = kNumbers[i];
        for (Trans t : {n.timeout, n.notice, n.heartbeat, n.request, n.retiring})
            if (transNumber(t) == number) return (Role)i;
    }
    return Role::Central;
}

// ---------------------------------------------------------------- what the engines do through the master

class MasterFailover::Host : public failover::FailoverHost {
public:
    Host(Master& m, Role r) : m_(m), role_(r), n_(numbersOf(r)) {}
    FailoverTimer* timer = nullptr;

    time_t now() override { return time(nullptr); }
    string localName() override { return BvConfig::localHostName(); }
    bool isThisMachine(const string& name) override { return sameName(name, localName()); }
    bool sameMachine(const string& a, const string& b) override { return sameName(a, b); }

    // A trial on a record of its own, which is not entered in daemonTable, so a daemon already
    // running in the slot is not touched. Returns what validate returns, or -1 when there is no
    // kind for the slot; the engine takes 1 as fit to serve.
    int validateDaemon() override {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(n_.slot);
        if (!d) return -1;
        d->get_ref("MasterFailover::validateDaemon");
        int rc = d->validate();
        d->rel_ref("MasterFailover::validateDaemon");
        return rc;
    }

    // Starts the daemon or, when the slot is already filled, sends the running one SIGHUP through
    // reconfigDaemon, so that a second call makes no second process. The lock order is
    // shutting_down_lock, then daemon_list_lock. The first is held until the start is done, so
    // that the flag cannot be written between the test and the new daemon.
    void startDaemon() override {
        const char* fn = "MasterFailover::startDaemon";
        brev::lockRead(m_.shutting_down_lock, fn, "shutting_down_lock");
        if (!m_.shuttingDownFlag) {
            brev::lockWrite(m_.daemon_list_lock, fn, "daemon_list_lock");
            DaemonProcess* d = m_.daemonTable[n_.slot];
            if (!d) {
                d = DaemonProcess::allocateDaemonProcess(n_.slot);
                if (d) {
                    // This reference belongs to the table entry, and stopDaemon gives it back
                    // after emptying the slot. A record that fails validation loses it at once and
                    // does not reach the table.
                    d->get_ref(fn);
                    if (d->validate() == 1) {
                        m_.daemonTable[n_.slot] = d;
                        d->startDaemonThread();
                    } else {
                        d->rel_ref(fn);
                    }
                }
            } else if (d->validate() == 1) {
                d->reconfigDaemon();
            }
            brev::unlock(m_.daemon_list_lock, fn, "daemon_list_lock");
        }
        brev::unlock(m_.shutting_down_lock, fn, "shutting_down_lock");
    }

    // The daemon gets SIGTERM; one that has not ended within kStopWaitSec is killed, so that a
    // daemon ignoring the signal cannot hold the master (and the configuration lock) forever.
    void stopDaemon() override {
        const char* fn = "MasterFailover::stopDaemon";
        brev::lockWrite(m_.daemon_list_lock, fn, "daemon_list_lock");
        DaemonProcess* d = m_.daemonTable[n_.slot];
        if (d) {
            d->terminateDaemon();
            // The slot is emptied and the list lock released before the wait, so that other users
            // of the table are not held up for two waits of 30 seconds each. The pointer d stays
            // usable meanwhile through the table's reference, which is dropped at the end.
            m_.daemonTable[n_.slot] = nullptr;
        }
        brev::unlock(m_.daemon_list_lock, fn, "daemon_list_lock");
        if (!d) return;
        int code = 0;
        if (!d->exitEvent.wait_for(kStopWaitSec * 1000, code)) {
            dprintfx(D_ALWAYS, "%s did not end within %d seconds of SIGTERM; it is killed.\n", d->name.c_str(),
                     kStopWaitSec);
            {
                // The pid is checked and signalled under the record lock, because the system may
                // give the pid of a process that is gone to another one.
                WriteLock g(d->recordLock, fn, d->name.c_str());
                if (d->pid() >= 0 && !d->ended()) ::kill(d->pid(), SIGKILL);
            }
            if (!d->exitEvent.wait_for(kStopWaitSec * 1000, code)) {
                // Its record stays referenced by its own thread, which ends it once it exits.
                dprintfx(D_ALWAYS, "%s did not end after SIGKILL either; the role goes on without waiting.\n",
                         d->name.c_str());
            }
        }
        d->rel_ref(fn);
    }

    // Tells whether daemonIn finds a record for the slot; the process itself is not probed. The
    // record comes with a reference, which has to be given back here.
    bool daemonRunning() override {
        DaemonProcess* d = m_.daemonIn(n_.slot);
        if (d) d->rel_ref("MasterFailover::daemonRunning");
        return d != nullptr;
    }
    bool shuttingDown() override { return m_.shuttingDown(); }

    void sendHeartbeat(const string& to) override {
        BvMachine* mm = machineNamed(to);
        BvCluster* c = BvConfig::this_cluster;
        int port = c ? c->dgramPort(DaemonKind::Master, c->machine(to)) : 0;
        if (port <= 0) port = 9617;
        if (mm)
            queueTransaction(mm, "master", port, new FailoverSignalOut(n_.heartbeat, BV_SOCK_DGRAM, to),
                             BV_SOCK_DGRAM);
    }
    void sendRequest(const string& to) override {
        if (BvMachine* mm = machineNamed(to)) queueStreamMaster(mm, new FailoverSignalOut(n_.request, BV_SOCK_STREAM, to));
    }
    void sendRetiring(const string& to) override {
        if (BvMachine* mm = machineNamed(to))
            queueStreamMaster(mm, new FailoverSignalOut(n_.retiring, BV_SOCK_STREAM, to));
    }
    void sendNotice(const string& to, const string& manager) override {
        if (BvMachine* mm = machineNamed(to)) queueStreamMaster(mm, new ManagerNotifyOut(n_.notice, BV_MASTER, manager));
    }

    // The central and resource calls pass no name along, so after a change of manager
    // switchManager has to run first. The region case sends the manager argument itself, provided
    // the STARTD slot is filled, and holds the list lock while it queues so that the entry cannot
    // be taken away in between.
    void tellLocalDaemons(const string& manager) override {
        switch (role_) {
            case Role::Central: m_.sendLocalCMnotifications(); break;
            case Role::Resource: m_.sendLocalRESDnotifications(); break;
            case Role::Region: {
                const char* fn = "Master::sendLocalRegMgrnotifications";
                brev::lockRead(m_.daemon_list_lock, fn, "daemon_list_lock");
                if (m_.daemonTable[Master::STARTD])
                    m_.queueLocal(Master::STARTD, new ManagerNotifyOut(Trans::RegMgrNotify, BV_STARTD, manager));
                brev::unlock(m_.daemon_list_lock, fn, "daemon_list_lock");
                break;
            }
        }
    }

    // Updates the master's own idea of the manager first and the record file last. configure calls
    // the change functions directly instead, so a configuration read writes no record; one is
    // written when a notice, a heartbeat or a take-over moves the role.
    void switchManager(const string& name) override {
        switch (role_) {
            case Role::Central:
                m_.cmChange(name);
                m_.currentCM = name;
                break;
            case Role::Resource:
                m_.resdChange(name);
                m_.currentRESD = name;
                break;
            case Role::Region: m_.regmgrChange(name); break;
        }
        writeRecord(name);
    }

    // The record of the current manager: one line with its name, in the master's spool
    // directory, written under a temporary name and renamed.
    string recordPath() {
        BvCluster* c = BvConfig::this_cluster;
        return c ? c->managerRecordPath(n_.record) : string();
    }
    void writeRecord(const string& name) {
        // A fresh record makes a pending removal void; removeDeferredRecords would otherwise
        // delete the file written here.
        removalDeferred = false;
        string path = recordPath();
        if (path.empty()) return;
        string tmp = path + ".new";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;
        string line = name + "\n";
        // A short write counts as a failure. The rename replaces the old record in one step, so a
        // reader sees either the old line or the new one; on failure the temporary file is deleted
        // and the old record stays.
        bool ok = ::write(fd, line.c_str(), (size_t)line.length()) == (ssize_t)line.length();
        ::close(fd);
        if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
    }
    // A master started while another runs on the machine reads the configuration before it
    // finds the other's ports in use and ends: it must not take away the running one's record.
    void removeRecord() override {
        if (!m_.ownsMachine) {
            removalDeferred = true;
            return;
        }
        removalDeferred = false;
        string path = recordPath();
        if (!path.empty()) ::unlink(path.c_str());
    }
    // Atomic because removeDeferredRecords reads it without taking the configuration lock itself,
    // unlike the engine calls that lead to writeRecord.
    std::atomic<bool> removalDeferred{false};

    void mail(const char* subject, const string& text, int lines) override {
        m_.mail_to_admin(subject, text.c_str(), lines);
    }
    void errorLog(unsigned event, const string& text) override {
        dprintfx(D_FULLDEBUG, "Error log entry %08X: %s\n", event, text.c_str());
        syslog(LOG_DAEMON | LOG_ERR, "%08X %s", event, text.c_str());
    }
    // The engine counts in seconds and the timer in milliseconds, so 6 becomes 6000. Zero or a
    // negative period stops the ticks. The pointer is null until the MasterFailover constructor
    // has made the timer.
    void armTimer(int seconds) override {
        if (timer) timer->update_interval(seconds > 0 ? seconds * 1000 : 0);
    }
    void armScheddTimer(int ms) override { m_.scheddHostTimer.update_interval(ms); }

    std::vector<string> announcementScope() override {
        std::vector<string> out;
        BvCluster* c = BvConfig::this_cluster;
        if (!c) return out;
        string region = role_ == Role::Region ? regionName() : string();
        for (BvMachineStanza* s : c->machines())
            if (role_ != Role::Region || s->region() == region) out.push_back(s->name());
        return out;
    }
    string regionName() override {
        BvCluster* c = BvConfig::this_cluster;
        BvMachineStanza* self = c ? c->localMachine() : nullptr;
        return self ? self->region() : string();
    }
    string daemonProgram() override {
        BvCluster* c = BvConfig::this_cluster;
        return c ? c->program(n_.kind) : string();
    }
    void trace(const string& line) override { m_.trace("%s", line.c_str()); }

private:
    Master& m_;
    Role role_;
    const RoleNumbers& n_;
};

// ---------------------------------------------------------------- the engines

FailoverTimer::~FailoverTimer() {
    // Stopping and waiting belong in this destructor and not in the base class: IntervalAction is
    // overridden here and uses f_ and role_, so no tick may still be running when they go.
    update_interval(0);
    wait_till_inactive();
}

void FailoverTimer::IntervalAction() { f_.tick(role_); }

// Each engine keeps a reference to its host and to the common flags word, so the hosts are made
// first; the timers come last and are then made known to their hosts. Members are destroyed in
// reverse order of declaration, timers before engines before hosts, so a last tick still finds its
// engine.
MasterFailover::MasterFailover(Master& m) : m_(m) {
    for (int i = 0; i < 3; ++i) {
        hosts_[i].reset(new Host(m, (Role)i));
        engines_[i].reset(new failover::FailoverEngine((Role)i, *hosts_[i], flags));
        timers_[i].reset(new FailoverTimer(*this, (Role)i));
        hosts_[i]->timer = timers_[i].get();
    }
}

MasterFailover::~MasterFailover() { stopTimers(); }

// Has an effect once ownsMachine is set; before that removeRecord just defers again. A record
// written in the meantime has cleared its flag and is kept.
void MasterFailover::removeDeferredRecords() {
    for (auto& h : hosts_)
        if (h->removalDeferred) h->removeRecord();
}

void MasterFailover::stopTimers() {
    for (auto& t : timers_)
        if (t) t->update_interval(0);
}

int MasterFailover::state(Role r) { return engines_[(int)r]->state; }

void MasterFailover::configure(BvCluster* c) {
    // Each init clears just its own role's two bits and noRegion clears none, so the common word
    // is emptied here for a role that has lost its definition.
    flags = 0;
    if (!c) return;
    failover::FailoverEngine& cm = engine(Role::Central);
    cm.init(c->centralManagers());
    cm.setTimes(c->intValue("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300), c->intValue("CENTRAL_MANAGER_TIMEOUT", 6));
    failover::FailoverEngine& rm = engine(Role::Resource);
    rm.init(c->resourceManagers());
    rm.setTimes(c->intValue("RESOURCE_MANAGER_HEARTBEAT_INTERVAL", 300), c->intValue("RESOURCE_MANAGER_TIMEOUT", 6));
    // The region of this machine: a region without a list, or whose list names a machine that
    // is not configured, is no region definition.
    failover::FailoverEngine& rg = engine(Role::Region);
    BvMachineStanza* self = c->localMachine();
    BvRegion* region = self && !self->region().empty() ? c->getRegion(self->region()) : nullptr;
    std::vector<string> list;
    if (region) {
        region->get_region_mgr_list(list);
        region->rel_ref("MasterFailover::configure");
    }
    // The region's reference was given back once its names had been copied, so the pointer serves
    // here merely as found or not found and must not be followed any more.
    bool defined = region && !list.empty();
    for (const string& n : list)
        if (n.empty() || !c->machine(n)) defined = false;
    if (defined) {
        rg.init(list);
        m_.regmgrChange(rg.current);
    } else {
        rg.noRegion();
    }
    rg.setTimes(c->intValue("FAILOVER_HEARTBEAT_INTERVAL", 300), c->intValue("FAILOVER_HEARTBEAT_RETRIES", 6));
    // The master's fields are brought in line with what init chose, the first candidate of each
    // list. With an empty list the field becomes empty and the change function is not called.
    m_.currentCM = cm.current;
    if (!cm.current.empty()) m_.cmChange(cm.current);
    m_.currentRESD = rm.current;
    if (!rm.current.empty()) m_.resdChange(rm.current);
    m_.cmFailoverState = cm.state;
}

// One lock is held over all three roles, and an alternate that steps down waits for its daemon to
// end, so the call can block for about a minute per role in the worst case.
void MasterFailover::stepDownForReconfig() {
    ConfigWrite g;
    for (auto& e : engines_) e->stepDownForReconfig();
    m_.cmFailoverState = engine(Role::Central).state;
}

// A tick may take the central role over or find this machine unable to serve, so the engine's
// state is copied to the master before the lock is released. Heartbeats and notices, which can end
// a take-over, do the same.
void MasterFailover::tick(Role r) {
    ConfigWrite g;
    engine(r).tick();
    m_.cmFailoverState = engine(Role::Central).state;
}

void MasterFailover::heartbeatFrom(Role r, const string& sender) {
    ConfigWrite g;
    engine(r).heartbeat(sender);
    m_.cmFailoverState = engine(Role::Central).state;
}

// The central state is not copied here, nor in requestFrom, retiringFrom and timeoutReport,
// because the engine calls behind these four leave the state as it was.
void MasterFailover::announcedHere(Role r) {
    ConfigWrite g;
    engine(r).announceLocal();
}

void MasterFailover::noticeNaming(Role r, const string& name) {
    ConfigWrite g;
    engine(r).noticeFrom(name);
    m_.cmFailoverState = engine(Role::Central).state;
}

void MasterFailover::requestFrom(Role r, const string& requester) {
    ConfigWrite g;
    engine(r).request(requester);
}

void MasterFailover::retiringFrom(Role r, const string& sender) {
    ConfigWrite g;
    engine(r).retiring(sender);
}

void MasterFailover::timeoutReport(Role r, const string& name) {
    ConfigWrite g;
    engine(r).timeout(name);
}

// A region is looked up once, at its first machine, and machines without a region are skipped.
// With machines in regions r1, r1 and r2, the lists of r1 and r2 are joined once each; a name
// standing in both comes out twice.
std::vector<string> MasterFailover::allRegionManagers(BvCluster* c) {
    std::vector<string> out;
    if (!c) return out;
    std::vector<string> seen;
    for (BvMachineStanza* s : c->machines()) {
        string region = s->region();
        if (region.empty() || std::find(seen.begin(), seen.end(), region) != seen.end()) continue;
        seen.push_back(region);
        if (BvRegion* r = c->getRegion(region)) {
            std::vector<string> list;
            r->get_region_mgr_list(list);
            r->rel_ref("MasterFailover::allRegionManagers");
            out.insert(out.end(), list.begin(), list.end());
        }
    }
    return out;
}

// ---------------------------------------------------------------- transactions

FailoverSignalOut::FailoverSignalOut(Trans number, SocketType type, const string& to)
    : OutboundTransAction(number, type), to_(to) {
    senderKind = BV_MASTER;
    receiverKind = BV_MASTER;
}

void FailoverSignalOut::do_command() {
    stream->encode();
    Role r = failoverRoleOf(number);
    bool heartbeat = number == transNumber(numbersOf(r).heartbeat);
    if (heartbeat) dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", to_.c_str());
    int ok = brev::wire::FailoverSignal{}.encode(*stream) && stream->endofrecord(TRUE);
    status = ok ? 1 : 0;
}

OutboundTransAction::_reinit_rc FailoverSignalOut::reInit(int) {
    const RoleNumbers& n = numbersOf(failoverRoleOf(number));
    if (number == transNumber(n.retiring)) return REINIT_RETRY;
    // The copy is a new transaction of type BV_SOCK_STREAM, so if that one fails too this test is
    // false and it is given up. A lost heartbeat therefore leads to one further transaction and
    // cannot multiply.
    if (number == transNumber(n.heartbeat) && socketType == BV_SOCK_DGRAM)
        if (BvMachine* mm = machineNamed(to_)) queueStreamMaster(mm, new FailoverSignalOut(n.heartbeat, BV_SOCK_STREAM, to_));
    return REINIT_GIVE_UP;
}

namespace {
MasterFailover* failoverOf() { return Master::theMaster ? Master::theMaster->failover.get() : nullptr; }
}  // namespace

void FailoverHeartbeatIn::do_command() {
    Role r = failoverRoleOf(routeNumber(stream.routeWord()));
    const char* w = handlerWord(r);
    string sender = peerName(peer);
    dprintfx(D_FULLDEBUG, "%sheartbeatCommandIn::do_command: Received %sheartbeat from machine = %s\n", w, w,
             sender.c_str());
    dprintfx(kTrans, "@@@ %sheartbeat machine %s\n", w, sender.c_str());
    MasterFailover* f = failoverOf();
    // A sender without a machine record is logged as unknown but not passed on, since the engine
    // looks its candidates up by name.
    if (!f || !peer) return;
    f->heartbeatFrom(r, sender);
}

void FailoverRequestIn::do_command() {
    Role r = failoverRoleOf(routeNumber(stream.routeWord()));
    const char* w = handlerWord(r);
    string sender = peerName(peer);
    if (r == Role::Region)
        dprintfx(D_FULLDEBUG, "RegMgrrequestCommandIn::do_command: Received region manager request from machine = %s\n",
                 sender.c_str());
    else
        dprintfx(D_FULLDEBUG, "%srequestCommandIn::do_command: Received %s_request from machine = %s\n", w, w,
                 sender.c_str());
    dprintfx(kTrans, "@@@ %srequest machine %s\n", w, sender.c_str());
    if (MasterFailover* f = failoverOf())
        if (peer) f->requestFrom(r, sender);
}

void FailoverRetiringIn::do_command() {
    Role r = failoverRoleOf(routeNumber(stream.routeWord()));
    const char* w = handlerWord(r);
    string sender = peerName(peer);
    dprintfx(D_FULLDEBUG, "%sretiringCommand::do_command:Received %sretiring from machine = %s\n", w, w, sender.c_str());
    dprintfx(kTrans, "@@@ %sretiring machine %s\n", w, sender.c_str());
    if (MasterFailover* f = failoverOf())
        if (peer) f->retiringFrom(r, sender);
}

void FailoverNoticeIn::do_command() {
    Role r = failoverRoleOf(routeNumber(stream.routeWord()));
    const char* w = handlerWord(r);
    string sender = peerName(peer);
    dprintfx(D_FULLDEBUG, "%snotifyCommandIn::do_command: Received %snotify from machine = %s\n", w, w, sender.c_str());
    dprintfx(kTrans, "@@@ %snotify machine %s\n", w, sender.c_str());
    MasterFailover* f = failoverOf();
    if (!f || !peer) return;
    if (sender == BvConfig::localHostName()) {
        // A master's notice from this machine is this master's own announcement come back to
        // it (a configured machine whose address leads here): it names the manager this
        // master has just told its daemons of, and forwarding it again would only send it
        // round once more. The local manager's own announcement comes from the manager.
        if (routeSender(stream.routeWord()) == BV_MASTER) {
            dprintfx(D_ALWAYS,
                     "%s: Notice from the master of this machine ignored: it is this master's own announcement, "
                     "which reached it through the address of another configured machine.\n",
                     r == Role::Central ? "CM_NOTIFY" : r == Role::Resource ? "RESD_NOTIFY" : "REGMGR_NOTIFY");
            return;
        }
        if (r == Role::Region)
            dprintfx(D_ALWAYS,
                     "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n");
        else
            dprintfx(D_FULLDEBUG,
                     "%snotifyCommandIn::do_command: Notification received from local %s. Forwarding notifications to "
                     "the cluster.\n",
                     w, w);
        f->announcedHere(r);
        return;
    }
    brev::wire::ManagerNotice notice;
    stream.decode();
    if (!notice.decode(stream)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive %s name.\n",
                 r == Role::Central ? "CM_NOTIFY" : r == Role::Resource ? "RESD_NOTIFY" : "REGMGR_NOTIFY",
                 failover::roleTraits(r).roleText);
        status = 0;
        return;
    }
    // What counts from here on is the manager named in the body, which the engine checks against
    // its candidates; it need not be the machine that sent the notice.
    f->noticeNaming(r, notice.manager);
}

void FailoverTimeoutIn::do_command() {
    Role r = failoverRoleOf(routeNumber(stream.routeWord()));
    const char* w = handlerWord(r);
    string sender = peerName(peer);
    dprintfx(D_FULLDEBUG, "%stimeoutCommand::do_command: Received %stimeout from machine = %s\n", w, w, sender.c_str());
    dprintfx(kTrans, "@@@ %stimeout machine %s\n", w, sender.c_str());
    const char* word = r == Role::Central ? "CM_TIMEOUT" : r == Role::Resource ? "RESD_TIMEOUT" : "RegMgr_TIMEOUT";
    const char* text = failover::roleTraits(r).roleText;
    brev::wire::ManagerTimeoutReport report;
    stream.decode();
    if (!report.decode(stream)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive %s name.\n", word, text);
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Received timeout on %s \"%s\"\n", word, text, report.manager.c_str());
    // No peer is needed here, unlike in the other handlers: the engine works on the manager named
    // in the report, and the sender appears in the log lines alone.
    if (MasterFailover* f = failoverOf()) f->timeoutReport(r, report.manager);
}
