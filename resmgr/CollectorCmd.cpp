/*
 * Applies what the scheduler, execution and region manager daemons report to the resource
 * manager's machine records. Most requests take two steps: the inbound command reads the message
 * off the connection, setting status to 0 when that fails, and queues a local transaction on the
 * sender's local_queue, which later changes the record under the machine's lock. The schedd reset
 * and the region manager's 189 and 208 do their work directly on the connection instead. Where
 * both updateQueues and a machine's lock are needed, updateQueues is taken first. Records inside a
 * report are read into a scratch machine, and only chosen parts are copied over.
 */
#include "resmgr/CollectorCmd.h"

#include <cerrno>
#include <memory>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "core/Log.h"
#include "daemon/CommandDriver.h"
#include "model/BvAdapter.h"
#include "model/BvAdapterManager.h"
#include "wire/Element.h"
#include "wire/BvStream.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "wire/ManagerMessages.h"

namespace {

constexpr uint64_t kTrace = D_TRANSACTION;  // "@@@ " lines

// Accepts null, so that a failure line can still be written for a peer without a machine.
const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown machine"; }

// The text is itself the format, so it must hold exactly one %s, which is filled by where.
void traceLock(const char* text, const char* where) { dprintfx(D_LOCKING, text, where); }

}  // namespace

// Notes that the peer has talked to this manager. A peer without a machine record has nothing to
// mark and is passed over.
void InboundColTransAction::log_trans_start() {
    ResMgrMachine* m = machine();
    if (!m) return;
    WriteLock g(m->lock, "InboundColTransAction::log_trans_start");
    m->setFlag(ResMgrMachine::HAS_TALKED, true);
}

ResMgrMachine* InboundColTransAction::machine() { return ResMgrDaemon::machineOf(peer); }

// The transaction may wait in the queue long after its connection is gone, so it holds a reference
// of its own on the machine until it is destroyed.
LocalMachineTransaction::LocalMachineTransaction(ResMgrMachine* m) : machine(m) { m->get_ref("LocalMachineTransaction"); }

LocalMachineTransaction::~LocalMachineTransaction() { machine->rel_ref("LocalMachineTransaction"); }

// ---------------------------------------------------------------- 19

namespace {

// The scheduler daemon's record as it is read: a machine record that also keeps the
// daemon's state (25170) and job counts.
class ScheddRecord : public BvMachine {
public:
    enum { STATE_ID = 25170 };
    int state = -1;  // -1: not reported
    // Indexed by id minus SCHEDD_FIGURES_FIRST; a figure the record does not bring stays 0.
    int figures[ResMgrMachine::SCHEDD_FIGURES] = {};
    // Set by the first figure that arrives. One figure is enough for the whole set to be copied
    // later, with 0 for those left out.
    bool hasFigures = false;
    // Keeps the ids this class knows and hands the others to BvMachine. It returns 1 for its own
    // ids even when the value is missing or no integer: the earlier value then stays and the field
    // counts as handled.
    int insert(BV_Specification id, Element* e) override {
        int v = 0;
        if (id == STATE_ID || (id >= ResMgrMachine::SCHEDD_FIGURES_FIRST &&
                               id < ResMgrMachine::SCHEDD_FIGURES_FIRST + ResMgrMachine::SCHEDD_FIGURES)) {
            // The value is copied out before the element is disposed of, and the disposal comes
            // before the test of ok so that both outcomes release it.
            bool ok = e && e->to_int(v);
            if (e) disposeElement(e);
            if (!ok) return 1;
            if (id == STATE_ID) {
                state = v;
            } else {
                figures[id - ResMgrMachine::SCHEDD_FIGURES_FIRST] = v;
                hasFigures = true;
            }
            return 1;
        }
        return BvMachine::insert(id, e);
    }
};

// The record is read into a scratch machine, so that a report can never rename or
// overwrite the record of another machine; only what the daemon keeps is taken over.
void applyScheddRecord(ResMgrMachine* m, const brev::wire::ScheddReport& report) {
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", m->name().c_str());
    // Held by one reference from here to the rel_ref below. Everything needed later is copied into
    // locals first, because the scratch record may be gone after that.
    ScheddRecord* scratch = new ScheddRecord();
    scratch->get_ref("ScheddInfo");
    int ok = report.read(*scratch);
    string reported = scratch->name();
    int state = scratch->state;
    bool hasFigures = scratch->hasFigures;
    int figures[ResMgrMachine::SCHEDD_FIGURES];
    for (int i = 0; i < ResMgrMachine::SCHEDD_FIGURES; ++i) figures[i] = scratch->figures[i];
    scratch->rel_ref("ScheddInfo");
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        return;
    }
    // A record without a name is accepted as the sender's own; only a name that differs from the
    // sender's discards it.
    if (!reported.empty() && m->nameCompare(reported) != 0) {
        dprintfx(D_ALWAYS, "SCHEDD update from %s names machine %s; discarded.\n", m->name().c_str(),
                 reported.c_str());
        return;
    }
    ResMgrDaemon* daemon = ResMgrDaemon::theResMgr;
    {
        WriteLock g(m->lock, "ScheddInfo");
        // Tested under the lock and before the first change, so a fenced schedd does not even get
        // a new time stamp.
        if (m->fenced) {
            dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n",
                     m->name().c_str());
            return;
        }
        m->time_stamp = (int)time(nullptr);
        m->set_connected(1);
        // A record without the daemon's state leaves the state as it was.
        if (state >= 0) m->schedd_state = state;
        if (hasFigures)
            for (int i = 0; i < ResMgrMachine::SCHEDD_FIGURES; ++i) m->schedd_figures[i] = figures[i];
        bool up = m->flag(ResMgrMachine::SCHEDD_UP);
        // Leaves when the up flag already agrees with the state: available and up, or not
        // available and not up. Only a mismatch, such as a draining schedd still flagged up, needs
        // the queues lock below.
        if ((m->schedd_state == ResMgrMachine::SCHEDD_AVAIL) == up) return;
    }
    traceLock(" LOCK: Update Queues lock requested for %s\n", "ScheddInfo");
    // The machine's lock was given back at the end of the block above. Waiting for updateQueues
    // while still holding it could deadlock with scheddShutdown or ScheddResetCommand, which take
    // updateQueues first and then the machine's lock.
    daemon->updateQueues.p();
    {
        WriteLock g(m->lock, "ScheddInfo");
        // Read again, since the machine was unlocked for a moment: a ScheddResetCommand runs on
        // its own connection, not on the local queue, and may have brought the schedd up
        // meanwhile.
        bool up = m->flag(ResMgrMachine::SCHEDD_UP);
        if (m->schedd_state == ResMgrMachine::SCHEDD_AVAIL && !up)
            m->schedd_reset(Trans::ResetCM);
        else if (m->schedd_state != ResMgrMachine::SCHEDD_AVAIL && up) {
            // A daemon that drains or flushes leaves the available ones, but it is still
            // there: its record keeps the state it reported, which bvrstatus shows.
            int reported = m->schedd_state;
            m->schedd_down();
            m->schedd_state = reported;
        }
    }
    daemon->updateQueues.v();
    traceLock(" LOCK: Queues lock was released for %s\n", "ScheddInfo");
}

}  // namespace

void ScheddInfoInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    brev::wire::ScheddReport report;
    stream.decode();
    // Only the buffer is taken off the connection here. The record inside it is read in
    // applyScheddRecord, so a bad record is logged there and no longer affects this request's
    // status.
    if (!report.decode(stream)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", peerName(peer));
        status = 0;
        return;
    }
    dprintfx(kTrace, "@@@ ScheddInfo %s\n", peerName(peer));
    // The report is moved into the transaction, so it must not be used after this statement.
    m->local_queue.enqueue(std::make_unique<ScheddInfoLocalTransaction>(m, std::move(report)));
}

ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(ResMgrMachine* m, brev::wire::ScheddReport r)
    : LocalMachineTransaction(m), report(std::move(r)) {}

void ScheddInfoLocalTransaction::do_command() { applyScheddRecord(machine, report); }

// ---------------------------------------------------------------- 20

namespace {

// A reported value as the machine record takes it.
Element* elementOf(const brev::wire::MachineValue& v) {
    // Makes a new element for each value; a kind other than Number or Real is carried as text.
    switch (v.kind) {
        case brev::wire::MachineValue::Number: return Element::allocate_int64(v.number);
        case brev::wire::MachineValue::Real: return Element::allocate_float(v.real);
        default: return Element::allocate_string(v.text);
    }
}

// The execution daemon's requests come on connections made one after another, but are read
// side by side, so one may reach the machine's local queue after a later one: what came on an
// earlier connection than the last one taken is older, and is not taken. Runs on the local queue.
bool olderThanTaken(ResMgrMachine* m, unsigned long long order, const char* what) {
    // Updates and shutdown notices are measured against the same startd_order. If the request of
    // connection 7 was taken first, one from connection 5 is dropped, whichever of the two kinds
    // each of them is.
    if (!brev::olderThanTaken(m->startd_order, order)) return false;
    dprintfx(D_ALWAYS, "STARTD %s of %s came after a later one; it is not taken.\n", what, m->name().c_str());
    return true;
}

}  // namespace

void StartdInfoInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    stream.decode();
    brev::wire::MachineReport report;
    if (!report.decode(stream)) {
        // The decoder tells a refused machine group from an unreadable buffer, and only the
        // wording of the line depends on it; both end the request with nothing queued.
        dprintfx(D_ALWAYS,
                 report.groupRefused ? "Cannot receive BvMachineGroupInstance update info from startd at %s\n"
                                     : "Cannot receive context buffer from startd at %s\n",
                 peerName(peer));
        status = 0;
        return;
    }
    dprintfx(kTrace, "@@@ StartdInfo machine %s\n", peerName(peer));
    // The connection's order is asked for here, while the request is being served, and carried
    // along, because the comparison is made later on the local queue.
    m->local_queue.enqueue(
        std::make_unique<StartdInfoLocalTransaction>(m, std::move(report), brev::requestConnectionOrder()));
}

StartdInfoLocalTransaction::StartdInfoLocalTransaction(ResMgrMachine* m, brev::wire::MachineReport r,
                                                       unsigned long long order)
    : LocalMachineTransaction(m), report(std::move(r)), order(order) {}

// The checks run from the sender's name through the connection order to the machine group. Each of
// them returns before the values are applied, so a report that names another machine is dropped
// before it is compared with startd_order.
void StartdInfoLocalTransaction::do_command() {
    ResMgrMachine* m = machine;
    if (m->nameCompare(report.machine) != 0) {
        dprintfx(D_ALWAYS, "STARTD update from %s names machine %s; discarded.\n", m->name().c_str(),
                 report.machine.c_str());
        return;
    }
    if (olderThanTaken(m, order, "update")) return;
    dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", m->name().c_str());
    // The machine group instance first; when it is refused the machine record is not read.
    if (!m->receive_machine_group_instance(report.group)) return;
    bool config;
    bool wake;
    {
        WriteLock g(m->lock, "StartdInfo");
        // Remembered before the values are applied, because one of them may change it and the
        // comparison below needs the old one.
        int configtime = m->get_startd_configtime();
        for (const brev::wire::MachineValue& v : report.values) m->applyAttribute(v.id, elementOf(v));
        m->time_stamp = (int)time(nullptr);
        // Adapters the last adapter list did not bring back leave the record now.
        m->scrubAdapterList();
        // Evaluated after the new values are in and the stale adapters are out, so the status
        // rests on the record as it will stay.
        wake = m->evaluateMachineStatus() != 0;
        m->adjustConsumables();
        // True for the first report, and again for the first one after startdShutdown cleared the
        // flag. Such a report counts as a configuration change even if the config time is the
        // same.
        if (!m->flag(ResMgrMachine::STARTD_AVAILABLE)) {
            m->setFlag(ResMgrMachine::STARTD_AVAILABLE, true);
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", m->name().c_str());
            config = true;
        } else {
            // With the daemon already available, a config time of 100 before and after gives an
            // update event, while 100 before and 160 after gives a configuration event.
            config = m->get_startd_configtime() != configtime;
        }
        // The state stays as reported: the execution daemon reports "Drain" and "Flush"
        // for as long as they hold, and its next report after a resume brings the state
        // back, so the record shows what the machine is.
    }
    // The wakeup and the event come after the machine's lock is released; wake and config carry
    // the results out of the locked block.
    if (wake) ResMgrDaemon::theResMgr->monitor.wakeup();
    dprintfx(D_FULLDEBUG, config ? "Send BVR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n"
                            : "Send BVR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    ResMgrDaemon::theResMgr->raiseEvent(
        config ? ResMgrDaemon::MACHINE_CONFIG_EVENT : ResMgrDaemon::MACHINE_UPDATE_EVENT, m->name());
}

// ---------------------------------------------------------------- 120

void SendAllAdaptersInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    stream.decode();
    brev::wire::AdapterReport report;
    if (!report.decode(stream)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 peerName(peer));
        status = 0;
        return;
    }
    dprintfx(kTrace, "@@@ SendAllAdapters machine %s\n", peerName(peer));
    // As with the schedd's report, the adapter record is still unread at this point; the local
    // transaction reads it and checks the machine it names.
    m->local_queue.enqueue(std::make_unique<SendAllAdaptersLocalTransaction>(m, std::move(report)));
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(ResMgrMachine* m, brev::wire::AdapterReport r)
    : LocalMachineTransaction(m), report(std::move(r)) {}

// Handed to BvAdapterManager::traverse, so that the adapters a manager holds are marked together
// with the manager itself.
int NotCurrentAdapters::operator()(BvAdapter* switchAdapter) {
    switchAdapter->setCurrent(false);
    return 1;
}

void SendAllAdaptersLocalTransaction::do_command() {
    ResMgrMachine* m = machine;
    dprintfx(kTrace, "@@@ SendAllAdaptersLocalTransaction from %s\n", m->name().c_str());
    // The record is read into a scratch machine: only its adapters are taken over, and the
    // machine it names must be the sender.
    BvMachine* got = new BvMachine();
    got->get_ref("SendAllAdapters");
    int ok = report.read(*static_cast<Element*>(got));
    // A record that cannot be read does not end the transaction. The adapters are still marked not
    // current below, and only receiveAdapters is left out.
    if (!ok) {
        dprintfx(D_ALWAYS,
                 "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 m->name().c_str());
    } else if (m->nameCompare(got->name()) != 0) {
        dprintfx(D_ALWAYS, "SendAllAdapters from %s names machine %s; discarded.\n", m->name().c_str(),
                 got->name().c_str());
        // This early return has to give back the scratch machine's reference itself, as it never
        // reaches the release further down.
        got->rel_ref("SendAllAdapters");
        return;
    }
    bool wake;
    {
        WriteLock g(m->lock, "SendAllAdapters");
        // Every adapter is not current until the list brings it back.
        for (BvAdapter* a : m->adapters()) {
            // This is the marking half of a mark and sweep. If the record has eth0 and eth1 and
            // the list brings only eth0, eth1 stays not current until the next StartdInfo removes
            // it through scrubAdapterList.
            a->setCurrent(false);
            if (BvAdapterManager::isManager(*a)) {
                BvAdapterManager manager(*a);
                NotCurrentAdapters notCurrent;
                manager.traverse(notCurrent);
                manager.refresh();
            }
        }
        // The list read here belongs to the scratch machine, so its reference must be held until
        // this call is over.
        if (ok) m->receiveAdapters(got->adapters());
        wake = m->evaluateMachineStatus() != 0;
        for (BvAdapter* a : m->interfaceAdapters())
            dprintfx(D_FULLDEBUG, "SendAllAdapters: %s interface %s address %s netmask %s%s\n", m->name().c_str(),
                     a->interfaceName().c_str(), a->interfaceAddress().c_str(), a->interfaceNetmask().c_str(),
                     a->isCurrent() ? "" : " (not current)");
    }
    got->rel_ref("SendAllAdapters");
    if (wake) ResMgrDaemon::theResMgr->monitor.wakeup();
    dprintfx(D_FULLDEBUG,
             "Send BVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    ResMgrDaemon::theResMgr->raiseEvent(ResMgrDaemon::MACHINE_UPDATE_ADAPTER_EVENT, m->name());
}

// ---------------------------------------------------------------- 24, 27

namespace {

// A shutdown notice goes through the machine's local queue behind the reports that came
// before it, so a report still queued cannot bring the daemon back up after its notice.
class NoticeLocalTransaction : public LocalMachineTransaction {
public:
    // The base class keeps the machine referenced while the notice waits; apply is the change to
    // make once its turn comes.
    NoticeLocalTransaction(ResMgrMachine* m, std::function<void(ResMgrMachine*)> apply)
        : LocalMachineTransaction(m), apply_(std::move(apply)) {}
    void do_command() override { apply_(machine); }

private:
    std::function<void(ResMgrMachine*)> apply_;
};

void scheddShutdown(ResMgrMachine* m) {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // Taken before the machine's lock, in the same order as in applyScheddRecord and
    // ScheddResetCommand. It is needed because schedd_down is called below.
    d->updateQueues.p();
    {
        WriteLock g(m->lock, "ScheddShutdown");
        m->time_stamp = (int)time(nullptr);
        m->set_connected(0);
        // EVENT (inside schedd_down): JobMgrDownRmEvent.
        if (m->flag(ResMgrMachine::SCHEDD_UP)) m->schedd_down();
    }
    d->updateQueues.v();
}

void startdShutdown(ResMgrMachine* m) {
    {
        WriteLock g(m->lock, "StartdShutdown");
        m->time_stamp = (int)time(nullptr);
        m->set_startd_running(0);
        // Clearing this flag makes the next StartdInfo that is taken mark the daemon available
        // again and raise a configuration event.
        m->setFlag(ResMgrMachine::STARTD_AVAILABLE, false);
        m->set_startd_state(string("Down"));
    }
    dprintfx(D_FULLDEBUG, "Send BVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    // Raised once the block above has released the machine's lock and the record already reads
    // "Down".
    ResMgrDaemon::theResMgr->raiseEvent(ResMgrDaemon::MACHINE_DOWN_EVENT, m->name());
}

}  // namespace

void ScheddShutdownCommand::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(D_ALWAYS, "@@@ ScheddShutdown machine %s\n", m->name().c_str());
    // Nothing is changed on the connection itself; the shutdown takes effect when the queue
    // reaches it.
    m->local_queue.enqueue(std::make_unique<NoticeLocalTransaction>(m, &scheddShutdown));
}

void StartdShutdownCommand::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(D_ALWAYS, "@@@ StartdShutdown machine %s\n", m->name().c_str());
    // The order is captured when the notice is queued, but compared when it runs. If a notice from
    // connection 5 runs after a report from connection 8 was taken, it is dropped and the
    // restarted daemon stays available.
    m->local_queue.enqueue(std::make_unique<NoticeLocalTransaction>(
        m, [order = brev::requestConnectionOrder()](ResMgrMachine* on) {
            if (!olderThanTaken(on, order, "shutdown notice")) startdShutdown(on);
        }));
}

// ---------------------------------------------------------------- 22

void ScheddResetCommand::do_command() {
    // Handled on the connection rather than through the local queue, because the sender waits for
    // a job key range as its answer.
    ResMgrMachine* m = ResMgrDaemon::machineOf(peer);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", m->name().c_str());
    dprintfx(kTrace, "@@@ ScheddReset machine %s\n", m->name().c_str());
    // Takes the request off the stream before the answer is written; none of its contents are
    // used.
    brev::wire::ResetRequest().decode(stream);
    int fenced;
    {
        // The flag is copied out under a short read lock, so the machine is not locked while the
        // key range is fetched and sent.
        ReadLock g(m->lock, "ScheddResetCommand::do_command");
        fenced = m->fenced;
    }
    if (fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 m->name().c_str());
        status = 0;  // no answer: the connection is closed, so the sender does not wait
        return;
    }
    int start;
    {
        // The key table has a lock of its own, held just for this call and never together with the
        // machine's lock here. A negative result means there is no range to give.
        WriteLock g(d->jobKeys.lock, "virtual void ScheddResetCommand::do_command()", "job_keys");
        start = d->jobKeys.getJobKeySet(m->name());
    }
    if (start < 0) {
        dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", m->name().c_str());
        status = 0;  // no answer: the connection is closed, so the sender does not wait
        return;
    }
    stream.encode();
    // The answer goes out before updateQueues or the machine's lock is taken, so a slow peer holds
    // up neither. If sending fails, the schedd's state is left as it was.
    if (!brev::wire::JobKeyRange{start}.encode(stream) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n",
                 m->name().c_str(), errno);
        status = 0;
        return;
    }
    traceLock(" LOCK: Update Queues lock requested for %s\n", "ScheddResetCommand::do_command");
    d->updateQueues.p();
    traceLock(" LOCK: Update Queues lock was acquired for %s\n", "ScheddResetCommand::do_command");
    {
        WriteLock g(m->lock, "ScheddResetCommand::do_command");
        m->schedd_state = ResMgrMachine::SCHEDD_AVAIL;
        m->set_connected(1);
        // Called without looking at the up flag, unlike in applyScheddRecord: a schedd that asks
        // for a reset gets one even when it is already flagged up.
        m->schedd_reset(Trans::ResetCM);
        // Released while the machine's lock is still held to the end of the block; what the other
        // paths share is the order of taking the two, not of releasing them.
        d->updateQueues.v();
        traceLock(" LOCK: Queues lock was released for %s\n", "ScheddResetCommand::do_command");
    }
}

// ---------------------------------------------------------------- 189, 208, 206

// 189: the region manager's notice: its region, the adapter heartbeat interval and retries.
void RegMgrNotifyCommand::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(kTrace, "@@@ RegMgrNotifyCommand\n");
    stream.decode();
    brev::wire::RegionManagerNotice notice;
    if (!notice.decode(stream)) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 m->name().c_str());
        status = 0;
        return;
    }
    const string& region = notice.region;
    dprintfx(D_FULLDEBUG, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n",
             m->name().c_str(), region.c_str());
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // There are three outcomes. A known region with a candidate as sender is taken in full, a
    // known region with another sender changes nothing, and an unknown region only marks the
    // sender as a present region manager.
    bool known = false;
    for (const string& r : d->regionNames()) known = known || r == region;
    if (known && !ResMgrDaemon::isRegionMgrCandidate(m->name(), region)) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: %s is no region manager of region %s; ignored.\n",
                 m->name().c_str(), region.c_str());
        return;
    }
    {
        WriteLock g(m->lock, "RegMgrNotifyCommand");
        m->regmgr_time_stamp = (int)time(nullptr);
        // Notice 208 depends on this flag: until a 189 has set it, a 208 is logged as a bad state
        // and changes nothing.
        m->setFlag(ResMgrMachine::REGMGR_PRESENT, true);
    }
    if (!known) {
        dprintfx(D_ALWAYS,
                 "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there "
                 "is no region definition for %s on Resource Manager machine.\n",
                 m->name().c_str(), region.c_str());
        return;
    }
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries "
             "is %d.\n",
             region.c_str(), notice.interval, notice.retries);
    d->setRegionHeartbeat(region, notice.interval, notice.retries);
    d->setActiveRegMgr(region, m->name());
    // The region's adapters start again from an unknown heartbeat.
    for (Machine* mm : Machine::all_machines()) {
        ResMgrMachine* r = ResMgrDaemon::machineOf(mm);
        if (!r || !ResMgrDaemon::isCurrent(r) || ResMgrDaemon::regionOf(r->name()) != region) continue;
        // Machines are locked one at a time. The sender's own lock was released above, so the
        // sender can be locked again here when it belongs to the region itself.
        WriteLock g(r->lock, "RegMgrNotifyCommand");
        // Picks the adapters to reset; one whose address or netmask is empty keeps the heartbeat
        // state it has.
        r->setInterfaceHeartbeat(HB_UNKNOWN, [](const BvAdapter& a) {
            return !a.interfaceAddress().empty() && !a.interfaceNetmask().empty();
        });
    }
}

// 208: no fields.
void RegMgrInfoInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(kTrace, "@@@ RegMgrInfo machine %s\n", m->name().c_str());
    WriteLock g(m->lock, "RegMgrInfo");
    if (m->flag(ResMgrMachine::REGMGR_PRESENT)) {
        dprintfx(D_FULLDEBUG, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                 m->name().c_str());
        m->regmgr_time_stamp = (int)time(nullptr);
    } else {
        dprintfx(D_ALWAYS, "REGION_MGR_UPDATE: bad state! the machine %s is in REGMGR_DOWN now.\n",
                 m->name().c_str());
    }
}

// 206: one counted byte string holding int n, then n times a machine name and that
// machine's record; answered with int 1.
namespace {

// Only the machines of a region the sender manages are taken over.
void applyHeartbeatStates(ResMgrMachine* from, datum& d) {
    dprintfx(kTrace, "@@@ Heartbeat status local transaction %s\n", from->name().c_str());
    // Reads straight from the caller's buffer, which the caller still owns and frees.
    BvStream mem(&d, XDR_DECODE);
    int n = 0;
    // A count of 0 is valid and simply skips the loop; 65536 is the highest accepted, and 65537 or
    // a negative count rejects the whole buffer.
    if (!mem.route(n) || n < 0 || n > 65536) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional "
                 "manager at %s.\n",
                 from->name().c_str());
        return;
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             n, from->name().c_str());
    for (int i = 0; i < n; ++i) {
        string name;
        // Entries have no separators, so after a failed read the start of the next one is unknown
        // and the rest is given up. Machines handled before that keep their new states.
        if (!mem.route(name)) {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
            return;
        }
        // The record is read into a scratch machine (the entries that follow stay in
        // step whatever the name); only the heartbeat states are taken over.
        BvMachine* scratch = new BvMachine();
        scratch->get_ref("HeartbeatStatus");
        int ok = mem.route(*static_cast<Element*>(scratch));
        if (!ok) {
            scratch->rel_ref("HeartbeatStatus");
            dprintfx(D_ALWAYS,
                     "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional "
                     "manager %s. Number of machines %d\n",
                     i, from->name().c_str(), n);
            return;
        }
        dprintfx(kTrace, "@@@ Heartbeat status for machine %s\n", name.c_str());
        string region = ResMgrDaemon::regionOf(name);
        Machine* found = Machine::find_machine(name.c_str());
        ResMgrMachine* m = ResMgrDaemon::isCurrent(found) ? ResMgrDaemon::machineOf(found) : nullptr;
        // The entry is used only if the machine is current, has a region, and the sender is a
        // candidate manager of that same region.
        if (!m || region.empty() || !ResMgrDaemon::isRegionMgrCandidate(from->name(), region)) {
            scratch->rel_ref("HeartbeatStatus");
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: %s is no machine of a region %s manages; skipped.\n",
                     name.c_str(), from->name().c_str());
            // Going on is possible because the entry's record has already been read, which leaves
            // the stream at the next name.
            continue;
        }
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
        bool wake;
        {
            WriteLock g(m->lock, "HeartbeatStatus");
            // Each interface the region manager reports on takes its heartbeat state, and its
            // connection state follows; interfaces the record does not have are passed over.
            for (BvAdapter* r : scratch->interfaceAdapters()) {
                int hb = r->adapterHeartbeatStatusValue();
                m->setInterfaceHeartbeat(hb, [&](const BvAdapter& a) {
                    return a.interfaceName() == r->interfaceName() && a.interfaceAddress() == r->interfaceAddress();
                });
            }
            // Evaluated once, after all reported interfaces have been set, so the status does not
            // follow a half-applied report.
            wake = m->evaluateMachineStatus() != 0;
            // Looks at the state in the region manager's record, not at the one this manager
            // keeps. Both branches run with the machine's lock held.
            if (scratch->get_startd_state() == "Down") {
                // EVENT (inside machine_down): MachineDownRmEvent, JobMgrDownRmEvent.
                m->machine_down();
            } else {
                dprintfx(D_FULLDEBUG,
                         "Send BVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                         m->name().c_str());
                ResMgrDaemon::theResMgr->raiseEvent(ResMgrDaemon::MACHINE_UPDATE_ADAPTER_EVENT, m->name());
            }
        }
        scratch->rel_ref("HeartbeatStatus");
        if (wake) ResMgrDaemon::theResMgr->monitor.wakeup();
    }
}

}  // namespace

void HeartbeatStatusInboundTransaction::do_command() {
    ResMgrMachine* m = machine();
    dprintfx(kTrace, "@@@ Heartbeat status from regional manager %s\n", m->name().c_str());
    // Starts empty; once route has filled it, the buffer belongs to this function until the
    // transaction takes it over.
    datum d{nullptr, 0};
    stream.decode();
    if (!stream.route(d)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional "
                 "manager at %s\n",
                 m->name().c_str());
        status = 0;
        return;
    }
    stream.encode();
    int ack = 1;
    // The ack confirms that the buffer arrived, not that its states were applied: that happens
    // later on the local queue, and failures there are only logged.
    if (!stream.route(ack) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        // No transaction owns the buffer yet on this path, so it is freed here.
        free(d.dptr);
        status = 0;
        return;
    }
    // From here on the transaction owns the buffer and this function must not free it.
    m->local_queue.enqueue(std::make_unique<HeartbeatStatusLocalTransaction>(m, d));
}

HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(ResMgrMachine* m, datum d)
    : LocalMachineTransaction(m), buffer(d) {}

// Covers a transaction destroyed without having run. After a run the pointer is null, and free
// does nothing with null.
HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() { free(buffer.dptr); }

void HeartbeatStatusLocalTransaction::do_command() {
    applyHeartbeatStates(machine, buffer);
    free(buffer.dptr);
    // Clears the pointer just freed, so that the destructor does not free the same buffer a second
    // time.
    buffer = datum{nullptr, 0};
}
