/*
 * Carries the execution daemon's traffic with its managers: outbound transactions are built here
 * and queued to the central, resource or region manager, and inbound commands are passed to the
 * Startd object. StartdProcess chooses the managers at start-up, and managerNamed replaces one
 * when a notice names another. A change first updates the recorded name and then redirects the
 * role's queue under queueMu_, since address and port are derived from that name. The adapter list
 * and the forced report follow the change so that they reach the new manager. Shutdown notices are
 * the one kind whose sender waits for the outcome.
 */
#include "startd/StartdNet.h"


#include "config/BvAdapterConfig.h"
#include "config/BvCluster.h"
#include "model/BvAdapter.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "daemon/ManagerNotice.h"
#include "startd/steps/StepTransactions.h"
#include <csignal>
#include <unistd.h>
#include "core/Log.h"
#include "core/Printer.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "startd/StartdLog.h"
#include "thread/Semaphore.h"
#include "daemon/MachineQueue.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace startd;

// ---------------------------------------------------------------------------------------------
// Outbound: machine report (20), adapter list (120), shutdown notice (27)

namespace {

// The report is encoded when it is built, so it carries the values of that moment.
class SendContextOutboundTransaction : public OutboundTransAction {
public:
    // Copies the body and shares the in-flight token, so the caller's report may be gone when the
    // queue runs do_command. Target 0 means the central manager and other values the resource
    // manager; sendMachineReport picks the queue by the same test.
    explicit SendContextOutboundTransaction(const MachineReport& r)
        : OutboundTransAction(Trans::StartdInfo, BV_SOCK_STREAM), report_(r.body), inFlight_(r.inFlight) {
        senderKind = BV_STARTD;
        receiverKind = r.target == 0 ? BV_NEGOTIATOR : BV_RESOURCE_MGR;
        dprintfx(D_JOB, "SEND_CONTEXT: Preparing machine context buffer to send to %s.\n",
                 r.target == 0 ? "central manager" : "resource manager");
    }
    void do_command() override {
        // The record end is sent only after a good encode, and status is 1 only if both worked.
        // The token is dropped on either outcome, which lets the next forced report go.
        int ok = report_.encode(*stream);
        if (!ok) dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context.\n");
        if (ok && !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord.\n");
            ok = 0;
        }
        status = ok;
        inFlight_.reset();
    }
    // A report whose attempt failed no longer holds the next forced report back: that one
    // may go to another manager, and the retries here wait seconds apart.
    _reinit_rc reInit(int) override {
        inFlight_.reset();
        // The decrement comes after the test: calls with a budget of 3, 2 and 1 retry and the
        // fourth gives up, so a report gets at most four attempts.
        return budget_-- > 0 ? REINIT_RETRY : REINIT_GIVE_UP;
    }

private:
    brev::wire::MachineReport report_;
    std::shared_ptr<void> inFlight_;  // the report counts as on its way until its first attempt ends
    int budget_ = 3;
};

// The machine record with its adapters (addresses, netmasks, states), encoded when the
// transaction is built; sent as one counted buffer, with up to three retries.
class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
public:
    SendAllAdaptersOutboundTransaction(unsigned destination, const std::string& host)
        : OutboundTransAction(Trans::SendAllAdapters, BV_SOCK_STREAM) {
        senderKind = BV_STARTD;
        receiverKind = (int)destination;
        dprintfx(D_JOB, "SendAllAdapters: Preparing machine object buffer with adapter list.\n");
        // A machine object made for this report alone; the reference is held while it is filled
        // and encoded, and released once report_ has what is sent.
        BvMachine* m = new BvMachine(string(host.c_str()));
        m->get_ref("SendAllAdapters");
        // A failed harvest is logged and the record is still built with whatever adapters the
        // machine has by then.
        if (BvAdapterConfig::buildLocalAdapters(BvConfig::this_cluster, m) != 0)
            dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
        if (dprintf_flag_is_set(D_FULLDEBUG))
            for (BvAdapter* a : m->interfaceAdapters())
                dprintfx(D_ACCOUNT,
                         "HB: Sending adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t connection "
                         "state(%s)\n",
                         m->name().c_str(), a->interfaceName().c_str(), a->interfaceAddress().c_str(),
                         a->interfaceNetmask().c_str(), adapterStateName(a->adapterConnectionStateValue()));
        // receiverKind must be set before this call because the encoding takes it as an argument.
        filled_ = report_.fill(m, receiverKind) != 0;
        if (!filled_) dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
        m->rel_ref("SendAllAdapters");
    }
    void do_command() override {
        const char* to = receiverKind == BV_REGION_MGR ? "Region Manager"
                         : receiverKind == BV_RESOURCE_MGR ? "Resource Manager" : "Central Manager";
        dprintfx(D_JOB, "SendAllAdapters: Sending machine object buffer with adapter list to %s.\n", to);
        // A machine record that could not be buffered is not sent in part.
        if (!filled_) {
            dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n", to);
            status = 0;
            return;
        }
        // The stream is switched to sending before the buffer goes out; each failure below leaves
        // status 0, and 1 is set after the record end has been accepted.
        stream->encode();
        if (!report_.encode(*stream)) {
            dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n", to);
            status = 0;
            return;
        }
        if (!stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to %s.\n", to);
            status = 0;
            return;
        }
        status = 1;
    }
    // Attempts 1 to 3 are retried. An unfilled record gives up at once, since a retry would meet
    // the same empty buffer and not build it again.
    _reinit_rc reInit(int attempt) override { return filled_ && attempt <= 3 ? REINIT_RETRY : REINIT_GIVE_UP; }

private:
    brev::wire::AdapterReport report_;
    bool filled_ = false;
};

// 201 to the old region manager: no field; it knows the sender from the connection.
class RemoveStartdMonitoringOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoveStartdMonitoringOutboundTransaction(const string& old)
        : OutboundTransAction(Trans::RemoveStartdMonitoring, BV_SOCK_STREAM), old_(old) {
        senderKind = BV_STARTD;
        receiverKind = BV_REGION_MGR;
    }
    // The empty record is the whole message, so the result of ending it is the status.
    void do_command() override { status = stream->endofrecord(TRUE); }

private:
    string old_;
};

// The daemon waits for a shutdown notice to be done with, but only for a while: a manager
// that cannot be reached must not keep the daemon from ending.
struct ShutdownNoticeWait {
    // Shared by the waiting thread and the transaction through a shared_ptr; whichever finishes
    // last frees it. The waiter can therefore time out and leave while the transaction is still
    // queued. The lock guards done.
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
};

// Holds one end of the wait and lets the daemon go at the first of three events: a successful
// send, the queue being done with it, or its destruction.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    StartdShutdownOutboundTransaction(std::shared_ptr<ShutdownNoticeWait> wait, int target)
        : OutboundTransAction(Trans::StartdShutdown, BV_SOCK_STREAM), wait_(std::move(wait)) {
        senderKind = BV_STARTD;
        receiverKind = target == 0 ? BV_NEGOTIATOR : BV_RESOURCE_MGR;
    }
    // Covers a transaction that is deleted without having been sent or dequeued, so the waiter
    // does not sit out the full time.
    ~StartdShutdownOutboundTransaction() override { release(); }
    void do_command() override {
        status = stream->endofrecord(TRUE);
        // A failed send does not wake the daemon here; that is left to dequeued() or the
        // destructor.
        if (status) {
            dprintfx(D_ALWAYS, "Shutdown notice sent to the %s.\n",
                     receiverKind == BV_NEGOTIATOR ? "central manager" : "resource manager");
            release();
        }
    }
    // Given up: the daemon is let go only when the queue is done with the notice, after
    // it has logged the attempt and the giving up; a daemon woken here could end first.
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    void dequeued() override { release(); }

private:
    void release() {
        // Later calls find wait_ empty and do nothing, so the three callers need not know of one
        // another.
        if (!wait_) return;
        {
            // Setting done under the lock closes the gap between the waiter's test and its sleep;
            // without it the notification could fall in between and be lost.
            std::lock_guard<std::mutex> g(wait_->lock);
            wait_->done = true;
        }
        wait_->cv.notify_all();
        wait_.reset();
    }
    std::shared_ptr<ShutdownNoticeWait> wait_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inbound handlers

Startd* startdOf(void* process) {
    // The void pointer has to be made from a BvNetProcess pointer, as the static cast takes it for
    // one. The dynamic cast then gives null for a process of another kind.
    auto* p = dynamic_cast<StartdProcess*>(static_cast<BvNetProcess*>(process));
    return p ? p->daemon() : nullptr;
}

// The address points into the Startd object, so it is good for as long as the daemon lives.
const startd::StartdServices* startdServicesOf(void* process) {
    Startd* d = startdOf(process);
    return d ? &d->services : nullptr;
}

// Gives 1 once shutdown has begun and 0 otherwise, also when the process has no daemon.
int InboundStartd::commandFilter() {
    Startd* d = daemon();
    return d && d->shuttingDown ? 1 : 0;
}

// One body serves the four machine commands, and the template argument chooses the case. A further
// command needs its case here and its own instantiation below.
template <Trans N>
void MachineCommand<N>::do_command() {
    Startd* d = daemon();
    dprintfx(D_TRANSACTION, "@@@ %s\n", transaction_name(N));
    switch (N) {
        case Trans::DrainSchedd: d->drain(0); break;
        case Trans::ResumeSchedd: d->resume(); break;
        case Trans::FlushSchedd: d->flush(); break;
        case Trans::SuspendStartd: d->suspend(); break;
        default: break;
    }
}
// The body is defined in this source file and not in a header, so other sources can link to these
// instantiations alone.
template class MachineCommand<Trans::DrainSchedd>;
template class MachineCommand<Trans::ResumeSchedd>;
template class MachineCommand<Trans::FlushSchedd>;
template class MachineCommand<Trans::SuspendStartd>;

void RequestUpdateInboundTransaction::do_command() {
    Startd* d = daemon();
    dprintfx(D_TRANSACTION, "@@@ SendContextCmd\n");
    {
        // The change bits are set under the machine lock, and the block ends the lock before
        // forceUpdate runs, so the update is not started with it held.
        std::lock_guard<std::mutex> g(d->machine.lock);
        d->machine.setChangebits();
    }
    d->forceUpdate();
}

void XEventCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ XEvent\n");
    dprintfx(D_JOB, "X_EVENT_NOTIFICATION: Starting.\n");
    daemon()->xEvent();
    dprintfx(D_JOB, "X_EVENT_NOTIFICATION: Completed.\n");
}

// Decodes a query and answers with a single code. The paths after the allocation release the
// reference taken on q.
void ZorgStatCommand::do_command() {
    dprintfx(D_FULLDEBUG, "ZORG(ZorgStatCommand): Processing ZorgStatCommand.\n");
    dprintfx(D_TRANSACTION, "@@@ QueryZorgStatCmd\n");
    QueryParms* q = new QueryParms();
    q->get_ref("ZorgStatCommand");
    Element* e = q;
    if (!Element::route_decode(stream, e)) {
        dprintfx(D_ALWAYS, "ZORG(ZorgStatCommand): Failure routing QueryParms.\n");
        // A query that cannot be decoded gets no answer; only the reference is given back.
        q->rel_ref("ZorgStatCommand");
        return;
    }
    int code;
    // Bit 4 of the flags must be set: flags 6 contain it and lead to code 3, flags 3 do not and
    // lead to code 1. Both codes are sent back the same way.
    if (!(q->flags & 4)) {
        dprintfx(D_ALWAYS, "ZORG(ZorgStatCommand): The query flag specified for this transaction is not valid.\n");
        dprintfx(D_ALWAYS, "ZORG(ZorgStatCommand): Transaction not performed.\n");
        code = 1;
    } else {
        dprintfx(D_FULLDEBUG, "ZORG(ZorgStatCommand): Resources are not enforced for this machine.\n");
        code = 3;
    }
    // The rest of the request is skipped before the stream is turned round for the answer;
    // otherwise unread input would be left on it.
    stream.skiprecord();
    stream.encode();
    // The answer is the code followed by two record ends, in that order. The chain stops at the
    // first step that fails.
    if (!stream.route(code) || !stream.endofrecord(TRUE) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "ZORG(ZorgStatCommand): Cannot send ack.\n");
    q->rel_ref("ZorgStatCommand");
}

// ---------------------------------------------------------------------------------------------
// The net-process object

StartdProcess::StartdProcess(Startd* d) : BvNetProcess(1), d_(d) { d->peers.reset(this); }

// Central and resource managers come in configured order. The region role has no list in params,
// so its pointer stays null and the names come from the cluster.
std::vector<string> StartdProcess::managerCandidates(ManagerRole role) {
    const std::vector<std::string>* list = role == ManagerRole::Central    ? &d_->params.centralManagers
                                           : role == ManagerRole::Resource ? &d_->params.resourceManagers
                                                                           : nullptr;
    std::vector<string> names;
    if (list)
        for (const auto& n : *list) names.push_back(string(n.c_str()));
    // The region managers are those of this machine's region.
    BvCluster* c = BvConfig::this_cluster;
    // Without a loaded cluster, a region name or a matching region the result stays empty.
    if (role == ManagerRole::Region && c && !d_->params.region.empty()) {
        if (BvRegion* r = c->getRegion(string(d_->params.region.c_str()))) {
            r->get_region_mgr_list(names);
            r->rel_ref("BvCluster::getRegion");
        }
    }
    return names;
}

void StartdProcess::managerNamed(ManagerRole role, const string& name, Machine*) {
    // A notice during shutdown must not redirect queues or start new reports, so it is logged and
    // dropped.
    if (d_->shuttingDown) {
        dprintfx(D_ALWAYS, "%s: the daemon is shutting down; the notice naming %s is ignored.\n", managerNoticeWord(role),
                 name.c_str());
        return;
    }
    switch (role) {
        case ManagerRole::Central:
            dprintfx(D_TRANSACTION, "@@@ CMnotifyStartd cm %s\n", name.c_str());
            // The change comes first: the two sends after it use the current name to find address
            // and port. Reversed, they would be queued for the former manager.
            cmChange(name);
            sendAllAdapters(BV_NEGOTIATOR);
            d_->forceUpdate();
            break;
        case ManagerRole::Resource:
            dprintfx(D_TRANSACTION, "@@@ RESDnotifyStartd resmgr %s\n", name.c_str());
            resdChange(name);
            sendAllAdapters(BV_RESOURCE_MGR);
            d_->forceUpdate();
            break;
        case ManagerRole::Region:
            dprintfx(D_TRANSACTION, "@@@ REGION_MGR Notification from %s\n", name.c_str());
            // No forced report follows here, since machine reports have just the central and the
            // resource manager as targets.
            regmgrChange(name);
            sendAllAdapters(BV_REGION_MGR);
            break;
    }
}

namespace {
void reportTimeout(StartdProcess* p, Trans number, const string& name, int seconds) {
    bool central = number == Trans::CMtimeout;
    // A silence is reported once it exceeds the limit: with a limit of 60, 60 seconds return here
    // and 61 go on. Any number other than CMtimeout is treated as the region manager's.
    if (p->managerTimeoutLimit(central ? ManagerRole::Central : ManagerRole::Region) >= seconds) return;
    dprintfx(D_ALWAYS, central ? "cmRecovery: CM \"%s\" timed out after %d seconds.\n"
                               : "regmgrRecovery: Region Manager \"%s\" timed out after %d seconds.\n",
             name.c_str(), seconds);
    string here = BvConfig::localHostName();
    // The notice travels through this machine's own master, so the local machine record is needed
    // to address it. The cast gives null if there is none or it is not a BvMachine.
    BvMachine* own = dynamic_cast<BvMachine*>(Machine::get_machine(here));
    if (!own) {
        dprintfx(D_ALWAYS, central ? "cmRecovery: Unable to queue CMtimeout to %s.\n"
                                   : "regmgrRecovery: Unable to queue RegMgrTimeout to %s.\n",
                 here.c_str());
        return;
    }
    queueStreamMaster(own, new ManagerTimeoutOut(number, BV_STARTD, name));
}

// The manager of a role the daemon addresses when it starts: the current one this machine's
// master recorded, when it is one of `names`; else the first of them.
string currentOf(const char* record, const std::vector<string>& names) {
    // Without a cluster no record can be consulted, so the first name is taken; an empty list
    // gives an empty name.
    BvCluster* c = BvConfig::this_cluster;
    if (c) return c->currentManager(record, names);
    return names.empty() ? string() : names[0];
}
// Converts the names one by one through the vector's range constructor and keeps their order.
std::vector<string> namesOf(const std::vector<std::string>& list) { return {list.begin(), list.end()}; }
}  // namespace

void StartdProcess::cmRecovery(const string& name, int seconds) { reportTimeout(this, Trans::CMtimeout, name, seconds); }

void StartdProcess::regmgrRecovery(const string& name, int seconds) {
    reportTimeout(this, Trans::RegMgrTimeout, name, seconds);
}

// The default counts only while no cluster is loaded. With one, the port comes from the cluster
// for that daemon kind, with a null stanza if the host is empty.
static int portOn(brev::DaemonKind k, const string& host, int dflt) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return dflt;
    BvMachineStanza* m = host.empty() ? nullptr : c->machine(host);
    return c->streamPort(k, m);
}

// The port depends on cmName(), so it has to be asked for after a change of manager, not before.
int StartdProcess::negotiatorPort() { return portOn(brev::DaemonKind::Negotiator, cmName(), d_->params.negotiatorPort); }
int StartdProcess::resourceManagerPort() {
    return portOn(brev::DaemonKind::ResourceMgr, resdName(), d_->params.resourceMgrPort);
}

// The configured address of a machine (machines of one test host differ by address only).
static string addressFor(const string& name) {
    // Falls back to the name itself when there is no cluster, no stanza or no address in it, so
    // the result is empty only for an empty name.
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* m = c && !name.empty() ? c->machine(name) : nullptr;
    if (m && !m->address().empty()) return m->address();
    return name;
}

// Address and port are worked out on each call from the manager current at that moment. A zero
// result means that the transaction was not queued, which sendShutdown relies on.
int StartdProcess::queueCollector(OutboundTransAction* tx) {
    return queueTo(cmQueue_, addressFor(cmName()), negotiatorPort(), tx, "central manager");
}

int StartdProcess::queueResourceManager(OutboundTransAction* tx) {
    return queueTo(resdQueue_, addressFor(resdName()), resourceManagerPort(), tx, "resource manager");
}

void StartdProcess::cmChange(const string& name) {
    // The base class records the name first because negotiatorPort() below reads it back; the
    // other order would pair the new address with the old port.
    BvNetProcess::cmChange(name);
    std::lock_guard<std::mutex> g(queueMu_);
    // Before the first transaction there may be no queue yet; then nothing needs redirecting, as
    // queueCollector passes the current address itself.
    if (cmQueue_) cmQueue_->setQueueParameters(addressFor(name).c_str(), negotiatorPort(), BV_SOCK_STREAM);
}

void StartdProcess::resdChange(const string& name) {
    // Same order as in cmChange: the name first, then the queue, whose port is looked up by that
    // name.
    BvNetProcess::resdChange(name);
    std::lock_guard<std::mutex> g(queueMu_);
    if (resdQueue_) resdQueue_->setQueueParameters(addressFor(name).c_str(), resourceManagerPort(), BV_SOCK_STREAM);
}

int StartdProcess::regionManagerPort() {
    // 9680 is used when no cluster is loaded.
    return portOn(brev::DaemonKind::RegionMgr, regmgrName(), 9680);
}

int StartdProcess::queueRegionalManager(OutboundTransAction* tx) {
    return queueTo(regmgrQueue_, addressFor(regmgrName()), regionManagerPort(), tx, "region manager");
}

// Moves the region role in three steps. From A to B, a notice still queued for B is dropped, a
// RemoveStartdMonitoring is queued to A, and then the name and the role's queue switch to B. If
// the name is unchanged the first two steps are skipped and the queue is merely set again.
void StartdProcess::regmgrChange(const string& name) {
    // Copied before anything changes, as the notice below needs the former name after the
    // comparison.
    string old = regmgrName();
    dprintfx(D_JOB, "%s: old region manager is %s, new region manager is %s\n", "virtual void Startd::regmgrChange(string)",
             old.c_str(), name.c_str());
    if (old != name) {
        // A RemoveStartdMonitoring still waiting for the new region manager (queued when the
        // role left it, while it could not be reached) must not reach it now: it would come
        // after the adapter list this machine is about to send it and end its watch of this
        // machine. It is dropped with its queue.
        BvCluster* cfg = BvConfig::this_cluster;
        BvMachine* back = cfg && cfg->machine(name) ? dynamic_cast<BvMachine*>(Machine::get_machine(name)) : nullptr;
        if (back) {
            // The port is worked out for the new name, because regionManagerPort() still answers
            // for the old one here. Name, port and socket type together must match those the
            // notice was queued with, or the queue is not found.
            const int port = portOn(brev::DaemonKind::RegionMgr, name, 9680);
            if (MachineQueue* q = findQueue(back, "regmgr", port, BV_SOCK_STREAM)) {
                // The length matters for the log line alone; the queue is removed even when it is
                // empty.
                if (q->queueLength() > 0)
                    dprintfx(D_ALWAYS, "%s: the RemoveStartdMonitoring still queued to %s, the region manager again, "
                             "is dropped.\n", "virtual void Startd::regmgrChange(string)", name.c_str());
                deleteQueue(back, "regmgr", port, BV_SOCK_STREAM);
            }
        }
        dprintfx(D_JOB, "%s: the old region manager will be notified.\n", "virtual void Startd::regmgrChange(string)");
        if (old.empty())
            dprintfx(D_FULLDEBUG,
                     "%s: No previous region manager found; therefore, do not need to stop previous region manager "
                     "from monitoring. \n",
                     "virtual void Startd::regmgrChange(string)");
        else if (BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(old)))
            // On the old machine's own queue, so that it reaches the old region manager
            // whatever the region-manager queue leads to next.
            queueTransaction(m, "regmgr", regionManagerPort(), new RemoveStartdMonitoringOutboundTransaction(old),
                                BV_SOCK_STREAM);
    }
    BvCluster* c = BvConfig::this_cluster;
    // A name without a stanza in the cluster is not taken over, so the recorded manager and its
    // queue stay as they are.
    if (!c || !c->machine(name)) {
        dprintfx(D_ALWAYS, "%s: Verify configuration files and reconfigure this daemon.\n", dprintf_command());
        return;
    }
    // From here on regmgrName() and regionManagerPort() speak of the new manager, which the
    // redirection below depends on.
    BvNetProcess::regmgrChange(name);
    std::lock_guard<std::mutex> g(queueMu_);
    if (regmgrQueue_) regmgrQueue_->setQueueParameters(addressFor(name).c_str(), regionManagerPort(), BV_SOCK_STREAM);
}

// Chooses the region manager at start-up. Without a cluster, a region or a matching region entry
// it returns quietly, and the role stays unset.
void StartdProcess::init_regional_manager() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c || d_->params.region.empty()) return;
    BvRegion* r = c->getRegion(string(d_->params.region.c_str()));
    if (!r) return;
    std::vector<string> list;
    r->get_region_mgr_list(list);
    // An empty first entry is treated like an empty list.
    if (list.empty() || list[0].empty()) {
        dprintfx(D_ALWAYS, "%s: 2512-644 No region manager was defined for region %s. The region is ignored.\n",
                 dprintf_command(), d_->params.region.c_str());
        return;
    }
    const string name = currentOf(BvCluster::kRegionManagerRecord, list);
    dprintfx(D_ALWAYS, "region manager will run on %s\n", name.c_str());
    if (!c->machine(name)) {
        dprintfx(D_ALWAYS, "Error: cannot find machine %s, Ignored!\n", name.c_str());
        dprintfx(D_ALWAYS, "%s: Verify configuration files and reconfigure this daemon.\n", dprintf_command());
        return;
    }
    // Calls the base class directly and so passes by the override above: at start-up there is no
    // former manager to notify.
    BvNetProcess::regmgrChange(name);
    r->set_activeRegMgr(name);
}

void StartdProcess::config() {
    installStepHooks();
    // The daemon's log: the configured file and debug flags.
    {
        string err;
        // A configuration that cannot be read is not fatal at this point; the log setup is skipped
        // and d_->config() below decides whether the daemon goes on.
        if (BvConfig::readConfiguration(err) == 0 && BvConfig::this_cluster) {
            BvCluster* c = BvConfig::this_cluster;
            string path = c->logFile(brev::DaemonKind::Startd);
            uint64_t mask = dprintf_parse_flags(c->debugFlags(brev::DaemonKind::Startd).c_str());
            // The mask is set even if no log file is configured, so the debug flags still apply to
            // the present output.
            dprintf_set_mask(mask);
            if (!path.empty()) {
                Printer* pr = new Printer(nullptr, mask);
                // The printer becomes the default one only after its file has opened. If that
                // fails it is deleted and the former printer stays in use.
                if (pr->openLog(path.c_str(), c->maxLogSize(brev::DaemonKind::Startd),
                                c->truncLogOnOpen(brev::DaemonKind::Startd)) == 0) {
                    pr->setSaveDirectory(c->savelogsDir(c->localMachine()).c_str());
                    Printer::setDefPrinter(pr);
                } else {
                    delete pr;
                }
            }
        }
    }
    // The log is set up before this call so that its messages can reach the file. On failure _exit
    // skips exit handlers and static destructors, and also the flushing of streams, hence the
    // fflush.
    if (d_->config() != 0) {
        std::fflush(nullptr);
        _exit(1);
    }
}

void StartdProcess::set_sigs() {
    for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR2}) registerSignal(s);
    // With SIGPIPE ignored, writing to a connection the peer has closed returns an error to the
    // transaction instead of killing the daemon.
    signal(SIGPIPE, SIG_IGN);
}

// Ends the process at once with code 1, without the orderly shutdown that SIGTERM starts. The
// streams are flushed by hand because _exit does not do it.
void StartdProcess::handleSigquit() {
    dprintfx(D_JOB, "SIGQUIT occurred, shutting down startd.\n");
    std::fflush(nullptr);
    _exit(1);
}

void StartdProcess::handleSigint() {
    dprintfx(D_JOB, "Received SIGINT.\n");
    std::fflush(nullptr);
    _exit(1);
}

void StartdProcess::masterGone() { d_->orphaned(); }

void StartdProcess::handleSigterm() {
    dprintfx(D_JOB, "Received SIGTERM, killing child processes.\n");
    // The orderly way out: the daemon object runs the shutdown, and this handler does not end the
    // process itself.
    d_->sigShutdown();
}

void StartdProcess::handleSighup() { d_->handleSighup(); }

void StartdProcess::handleSigusr2() { dprintfx(D_JOB, "SIGUSR2 received .\n"); }

const char* StartdProcess::netprocessUnixPath() {
    // Built on the first call and kept in the member, so the returned pointer stays good. commDir
    // must be set by then; a later change of it has no effect. A commDir of "/x" gives
    // "/x/startd_sun".
    if (unixPath_.empty()) unixPath_ = string((d_->params.commDir + "/startd_sun").c_str());
    return unixPath_.c_str();
}

const char* StartdProcess::netprocessUnixDgramPath() {
    // Kept after the first call in the same way as the stream socket's path.
    if (unixDgramPath_.empty()) unixDgramPath_ = string((d_->params.commDir + "/" + StartdUnixDgramFileName).c_str());
    return unixDgramPath_.c_str();
}

// The managers are chosen before any thread is started, so the first transactions already have a
// destination. A role with an empty list is left unset.
void StartdProcess::startThreads() {
    if (!d_->params.centralManagers.empty())
        cmChange(currentOf(BvCluster::kCentralManagerRecord, namesOf(d_->params.centralManagers)));
    if (!d_->params.resourceManagers.empty())
        resdChange(currentOf(BvCluster::kResourceManagerRecord, namesOf(d_->params.resourceManagers)));
    init_regional_manager();
    // The listeners first: the prestarted starters announce themselves on the Unix socket,
    // and the children asked again for the statuses of a step rebuilt at start-up answer on
    // the stream port.
    startStreamConnectionThread();
    startUnixConnectionThread();
    startUnixDgramConnectThread();
    // Comes last because the daemon's own threads may start work whose answers arrive at the
    // listeners above.
    d_->startThreads();
}

void StartdProcess::sendMachineReport(const MachineReport& r) {
    // The transaction is handed to the queue and not touched again here. Target 0 must lead to the
    // central manager's queue, as the constructor sets the receiver by the same rule.
    auto* tx = new SendContextOutboundTransaction(r);
    if (r.target == 0) queueCollector(tx);
    else queueResourceManager(tx);
}

void StartdProcess::sendAllAdapters(int kind) {
    // The adapters are harvested in the constructor, on the calling thread, so the list shows the
    // state at this call and not at sending. A kind that is neither of the two tested below goes
    // to the region manager.
    auto* tx = new SendAllAdaptersOutboundTransaction((unsigned)kind, d_->params.hostName);
    if (kind == BV_NEGOTIATOR) queueCollector(tx);
    else if (kind == BV_RESOURCE_MGR) queueResourceManager(tx);
    else queueRegionalManager(tx);
}

// True means that the queue finished with the notice in time, not that it arrived: a notice given
// up also sets done. False means that it was not queued or that the wait ran out.
bool StartdProcess::sendShutdown(int target) {
    auto wait = std::make_shared<ShutdownNoticeWait>();
    auto* tx = new StartdShutdownOutboundTransaction(wait, target);
    int queued = target == 0 ? queueCollector(tx) : queueResourceManager(tx);
    if (!queued) return false;
    std::unique_lock<std::mutex> g(wait->lock);
    // The condition is tested before sleeping and after each wake-up, so a notice finished before
    // this line returns at once and a spurious wake-up does no harm. After a timeout the
    // transaction keeps its own share of the wait object.
    if (!wait->cv.wait_for(g, std::chrono::seconds(kShutdownNoticeWaitSec), [&] { return wait->done; })) {
        dprintfx(D_ALWAYS, "Shutdown notice to the %s not sent within %d seconds; not waiting for it.\n",
                 target == 0 ? "central manager" : "resource manager", kShutdownNoticeWaitSec);
        return false;
    }
    return true;
}
