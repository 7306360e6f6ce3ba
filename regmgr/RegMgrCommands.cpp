/*
 * Carries the region manager's messages between the wire and RegMgrDaemon. The handlers of the
 * region's machines pass the region filter first, then decode the request and act for the
 * connection's peer. Outbound requests are built by the daemon, queued, and run later on their
 * stream, where do_command() leaves the result in status; the heartbeat map and the heartbeat
 * states also wait for an acknowledgement. The command table at the end ties each inbound
 * transaction to its handler, its locking and its permitted senders.
 */
#include "regmgr/RegMgrCommands.h"

#include <algorithm>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/LogControlCommands.h"
#include "daemon/ManagerNotice.h"
#include "daemon/ProtocolResetCommand.h"
#include "model/BvAdapterHeartbeat.h"
#include "regmgr/RegMgrDaemon.h"
#include "wire/BvStream.h"

namespace {
constexpr uint64_t kTrace = D_TRANSACTION;
const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown machine"; }
}  // namespace

// ---------------------------------------------------------------- inbound

int RegMgrInbound::commandFilter() {
    // Accepting with 0 needs both a RegMgrMachine peer and a matching region. The do_command()
    // methods use machine() without a null test and rely on this refusal.
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (d && machine() && d->inThisRegion(peer)) return 0;
    dprintfx(D_ALWAYS, "%s from %s refused: the machine is not of region %s.\n",
             transaction_name(routeNumber(stream.routeWord())), peerName(peer), d ? d->region().c_str() : "");
    return 1;
}

// Null for a null peer and also for a record of another type; the allocator installed by the
// RegMgrDaemon constructor is what makes peers RegMgrMachine.
RegMgrMachine* RegMgrInbound::machine() { return dynamic_cast<RegMgrMachine*>(peer); }

// 120: one counted buffer holding the machine record with its adapters. No answer.
void SendAllAdaptersInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ SendAllAdaptersInboundTransaction\n");
    RegMgrMachine* m = machine();
    brev::wire::AdapterReport report;
    stream.decode();
    // The counted buffer is taken off the stream first and parsed afterwards. Failing to receive
    // it sets status to 0; a buffer that arrives but does not parse, or names another machine, is
    // only logged and dropped.
    if (!report.decode(stream)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 peerName(peer));
        status = 0;
        return;
    }
    dprintfx(kTrace, "@@@ SendAllAdaptersLocalTransaction from %s\n", m->name().c_str());
    // The record is read into a scratch machine first: the machine is the connection's
    // peer, whatever name the record carries.
    BvMachine* got = new BvMachine();
    // Pairs with the rel_ref at the end, which every branch below reaches. Adapters that are kept
    // outlive this scratch machine because machineAdapters() takes its own reference to each.
    got->get_ref("SendAllAdapters");
    if (!report.read(*static_cast<Element*>(got))) {
        dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", __PRETTY_FUNCTION__,
                 m->name().c_str());
    } else if (m->nameCompare(got->name()) != 0) {
        dprintfx(D_ALWAYS, "SendAllAdapters from %s names machine %s; discarded.\n", m->name().c_str(),
                 got->name().c_str());
    } else {
        RegMgrDaemon::theRegMgr->machineAdapters(m, *got);
    }
    got->rel_ref("SendAllAdapters");
}

// 191: the machine's status context. It changes neither the tree nor the maps.
void AdapterStatusInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ AdapterStatusInboundTransaction\n");
    RegMgrMachine* m = machine();
    stream.decode();
    BvMachine* got = new BvMachine();
    got->get_ref("AdapterStatus");
    Element* e = got;
    // The context is decoded and its name checked against the peer, then dropped with the scratch
    // machine; a mismatch or a decoding error is only logged.
    if (!stream.route(*e))
        dprintfx(D_ALWAYS, "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 m->name().c_str());
    else if (m->nameCompare(got->name()) != 0)
        dprintfx(D_ALWAYS, "AdapterStatus from %s names machine %s; discarded.\n", m->name().c_str(),
                 got->name().c_str());
    got->rel_ref("AdapterStatus");
}

// 201: no fields; the machine is the connection's peer.
void RemoveStartdMonitoringInboundTransaction::do_command() {
    dprintfx(kTrace, "@@@ RemoveStartdMonitoringInboundTransaction\n");
    RegMgrDaemon::theRegMgr->removeMachine(machine());
}

// ---------------------------------------------------------------- outbound

int RegMgrOutbound::readAck() {
    // Only the arrival of the integer counts: its value is not compared with anything, so 0 and -1
    // are acknowledgements too. Skipping the rest of the record leaves the stream at the next one.
    stream->decode();
    int ack = -1;
    if (!stream->route(ack)) return 0;
    stream->skiprecord();
    return 1;
}

void RegMgrNotifyOutboundTransAction::do_command() { status = stream->endofrecord(TRUE); }
void RegMgrInfoOutboundTransAction::do_command() { status = stream->endofrecord(TRUE); }

void RegMgrnotifyRESDOutboundTransaction::do_command() {
    dprintfx(kTrace, "RegMgrnotifyRESDOutboundTransaction\n");
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // Built when the request runs, so one that waited in the queue across a reconfiguration sends
    // the new region, interval and retries.
    brev::wire::RegionManagerNotice notice{d->region(), d->heartbeatInterval(), d->heartbeatRetries()};
    dprintfx(D_FULLDEBUG, "%s: notify resource manager that %s is the manager of region %s\n", __PRETTY_FUNCTION__,
             d->thisMachineName().c_str(), notice.region.c_str());
    stream->encode();
    if (!notice.encode(*stream)) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send BvRegion object.\n");
        status = 0;
        return;
    }
    status = stream->endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
}

AdapterHeartbeatMap::AdapterHeartbeatMap(BvAdapterHeartbeat* map)
    : RegMgrOutbound(Trans::AdapterHeartbeat, BV_STARTD), map_(map) {
    // The map must live until the queued request has run: machineAdapters() drops its own
    // reference right after queueing.
    map_->get_ref("AdapterHeartbeatMap OutboundTransaction");
}

AdapterHeartbeatMap::~AdapterHeartbeatMap() { map_->rel_ref("AdapterHeartbeatMap OutboundTransaction"); }

void AdapterHeartbeatMap::do_command() {
    dprintfx(kTrace, "AdapterHeartbeatMap OutboundTransaction\n");
    stream->encode();
    int ok;
    {
        // The read lock covers the encoding alone. It is gone before the record is closed and the
        // answer awaited, so a slow startd cannot hold up a writer of the map.
        ReadLock g(map_->lock, "AdapterHeartbeatMap");
        ok = map_->routeFastPath(*stream);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
        status = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
        status = 0;
        return;
    }
    status = readAck();
    if (!status) dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
}

SendHeartbeatStatus::SendHeartbeatStatus(const queueStrStrPairs_t& entries, int destination)
    : RegMgrOutbound(Trans::HeartbeatStatus, destination == BV_NEGOTIATOR || destination == BV_RESOURCE_MGR ? destination : 0),
      destinationName_(destination == BV_NEGOTIATOR     ? "central manager"
                       : destination == BV_RESOURCE_MGR ? "resource manager"
                                                        : "invalid daemon name") {
    dprintfx(D_JOB, "SendHeartbeatStatus: Constructor.\n");
    std::vector<RegMgrMachine*> machines;
    for (auto& [name, address] : entries) {
        auto* m = dynamic_cast<RegMgrMachine*>(Machine::find_machine(name.c_str(), 1));
        if (!m) continue;
        if (std::find(machines.begin(), machines.end(), m) != machines.end()) {
            m->rel_ref("find_machine");
            continue;
        }
        machines.push_back(m);
    }
    // The body is encoded once; each machine is read under its lock, one at a time.
    std::vector<string> names;
    for (RegMgrMachine* m : machines) names.push_back(m->name());
    int ok = report_.fill(
        names,
        [&](size_t i, BvStream& s) {
            RegMgrMachine* m = machines[i];
            // Keeps the adapters and the status from changing while this machine is encoded. The
            // lock goes with each call, so two machine locks are not held together here.
            ReadLock g(m->lock, "SendHeartbeatStatus", m->name().c_str());
            Element* e = m;
            int routed = s.route(e);
            if (!routed) dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", m->name().c_str());
            return routed;
        },
        receiverKind);
    if (!ok) dprintfx(D_ALWAYS, "SendHeartbeatStatus: the report of %d machine(s) is incomplete.\n", (int)names.size());
    for (RegMgrMachine* m : machines) m->rel_ref("find_machine");
    count_ = (int)machines.size();
    dprintfx(D_JOB, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", count_);
}

void SendHeartbeatStatus::do_command() {
    dprintfx(kTrace, "SendHeartbeatStatus OutboundTransaction\n");
    stream->encode();
    // Sends the bytes made in the constructor, so a retry repeats the same states even if adapters
    // have changed since.
    if (!report_.encode(*stream)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n",
                 destinationName_.c_str());
        status = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", destinationName_.c_str());
        status = 0;
        return;
    }
    status = readAck();
    if (!status)
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n", destinationName_.c_str());
}

// ---------------------------------------------------------------- the command table

namespace {
// 120, 191 and 201 run on the machine records' and the tree's own locks; the others under the
// process-wide thread control. Who may send: a daemon of this region's machines (each
// handler's filter); 193 the local master or a resource-manager candidate; the protocol reset,
// the log switches and the dump of the log buffer a master of the cluster.
const CommandRow kRows[] = {
    {Trans::ProtocolReset, drv<InProtocolResetCommand>(), Threads::Global, Sender::Cluster},
    {Trans::ControlLogging, drv<ControlLoggingCommand>(), Threads::Global, Sender::Cluster},
    {Trans::ControlSavelogs, drv<ControlSavelogsCommand>(), Threads::Global, Sender::Cluster},
    {Trans::SendAllAdapters, drv<SendAllAdaptersInboundTransaction>(), Threads::Own, Sender::Cluster},
    {Trans::AdapterStatus, drv<AdapterStatusInboundTransaction>(), Threads::Own, Sender::Cluster},
    {Trans::Dumplogs, drv<DumplogsCommandIn>(), Threads::Global, Sender::Cluster},
    {Trans::RESD_Notify, drv<ManagerNoticeIn>(), Threads::Global, noticeRule(ManagerRole::Resource)},
    {Trans::RemoveStartdMonitoring, drv<RemoveStartdMonitoringInboundTransaction>(), Threads::Own, Sender::Cluster},
};
}  // namespace

const CommandRow* regMgrCommandRows(std::size_t& count) {
    // The count follows the array, eight rows giving 8; the table is static, so the pointer stays
    // valid for the whole run.
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}
