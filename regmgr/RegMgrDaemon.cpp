/*
 * Runs the region manager daemon: it learns the region's adapters, watches their heartbeats and
 * reports changes. config() loads the settings and this machine's own record that startThreads()
 * and its threads work with. A reported adapter list goes through machineAdapters() into the
 * shared status tree, and a heartbeat map goes back to that machine. Arriving datagrams pass from
 * the listening thread through a queue to adapterStatusUpdate(), and the resulting changes wake
 * sendAdapterStatus(), which reports them to the negotiator and the resource manager. Timers count
 * missed heartbeats and renew the announcement; administrators are mailed about subnets and local
 * interfaces that go down.
 */
#include "regmgr/RegMgrDaemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/DaemonLog.h"
#include "core/Log.h"
#include "daemon/LocalMailer.h"
#include "daemon/MachineQueue.h"
#include "daemon/PeerCheck.h"
#include "model/BvAdapterHeartbeat.h"
#include "regmgr/RegMgrCommands.h"

using brev::DaemonKind;

RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;

namespace {
constexpr uint64_t kHbInfo = D_JOB;        // 0x100000
constexpr uint64_t kHbDetail = D_ACCOUNT;  // 0x2000000
const char kHeartbeat[] = "BV_HB\n";
constexpr size_t kHeartbeatLen = sizeof kHeartbeat - 1;
constexpr size_t kDatagramRead = 64;

// Null without a configuration or for an empty name. A record that is returned carries a reference
// the caller must release.
BvRegion* regionRecord(const string& name) {
    BvCluster* c = BvConfig::this_cluster;
    return c && !name.empty() ? c->getRegion(name) : nullptr;
}

// A setting of this machine (its stanza, then the cluster-wide lines, then the default).
long long regionInt(const string&, const char* kw, long long dflt) {
    BvCluster* c = BvConfig::this_cluster;
    return c ? c->intValue(kw, dflt) : dflt;
}

// Bytes of a datagram for a log line: printable characters as they are, others escaped.
std::string printable(const char* b, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // isprint() is undefined for negative values, hence the unsigned byte. The bytes 'A', 0x0a
        // come out as A\x0a; a backslash in the datagram is printable and stays single.
        unsigned char ch = (unsigned char)b[i];
        if (std::isprint(ch)) s += (char)ch;
        else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            s += esc;
        }
    }
    return s;
}

int portOn(DaemonKind k, const string& host) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return 0;
    BvMachineStanza* m = host.empty() ? nullptr : c->machine(host);
    return c->streamPort(k, m);
}
}  // namespace

Machine* RegMgrDaemon::allocRegMgrMachine() { return new RegMgrMachine(); }

RegMgrDaemon::RegMgrDaemon() : BvNetProcess(1) {
    theRegMgr = this;
    // From here on, records made through Machine's allocator are RegMgrMachine objects with their
    // own lock. RegMgrInbound::machine() and SendHeartbeatStatus cast to that type and would treat
    // any other record as not there.
    Machine::_allocFcn = &RegMgrDaemon::allocRegMgrMachine;
}

RegMgrDaemon::~RegMgrDaemon() {
    // Each timer is stopped and its running action waited for before own_ is released and
    // theRegMgr cleared, because the actions use both.
    regionTimer_.update_interval(0);
    regionTimer_.wait_till_inactive();
    statusTimer_.update_interval(0);
    statusTimer_.wait_till_inactive();
    if (own_) own_->rel_ref("RegMgrDaemon");
    theRegMgr = nullptr;
}

int RegMgrDaemon::initialize(int argc, char** argv) {
    int rc = BvNetProcess::initialize(argc, argv);
    std::size_t rows = 0;
    const CommandRow* table = regMgrCommandRows(rows);
    commands().add(table, rows);
    return rc;
}

void RegMgrDaemon::config() {
    dprintf_init("Brev_region_mgr");
    string error;
    // Held for writing until the managers are known. Unlike reconfig(), a failed read ends the
    // process, as there is no earlier configuration to keep; the message goes to stderr because
    // the log file is opened only after its settings have been read.
    SemaphoreConfig::p();
    if (BvConfig::readConfiguration(error) != 0 || !BvConfig::this_cluster) {
        SemaphoreConfig::v();
        std::fprintf(stderr, "Brev_region_mgr: %s\n", error.c_str());
        std::exit(1);
    }
    PeerCheck::instance().setLocalName(BvConfig::localHostName());
    string unknown;
    brev::openDaemonLog(DaemonKind::RegionMgr, true, &unknown);
    if (!unknown.empty()) dprintfx(D_ALWAYS, "Unknown debug flags in REGM_DEBUG: %s\n", unknown.c_str());
    init_params();
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       BREV_REGION_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    BvCluster* c = BvConfig::this_cluster;
    if (!c->centralManagers().empty())
        cmChange(c->currentManager(BvCluster::kCentralManagerRecord, c->centralManagers()));
    if (!c->resourceManagers().empty())
        resdChange(c->currentManager(BvCluster::kResourceManagerRecord, c->resourceManagers()));
    SemaphoreConfig::v();
}

void RegMgrDaemon::init_params() {
    BvCluster* c = BvConfig::this_cluster;
    // Done on the first call only: later reconfigurations reuse the record, so the pointer and its
    // one reference last until the destructor. A lookup that yields no RegMgrMachine is replaced
    // by a record made here, so own_ is set after this block.
    if (!own_) {
        own_ = dynamic_cast<RegMgrMachine*>(Machine::get_machine(BvConfig::localHostName()));
        if (!own_) {
            own_ = new RegMgrMachine();
            own_->init(BvConfig::localHostName());
        }
        own_->get_ref("RegMgrDaemon");
    }
    {
        WriteLock g(own_->lock, "RegMgrDaemon::init_params", own_->name().c_str());
        BvMachineStanza* me = c ? c->localMachine() : nullptr;
        if (BvAdapterConfig::buildLocalAdapters(c, own_, me && !me->startdRunsHere()) != 0)
            dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
    }
    int iv = machineUpdateInterval();
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", iv);
    // Seconds to milliseconds: the default 300 becomes 300000. A setting of 0 gives interval 0,
    // the value shutdown() uses to stop the timer.
    regionTimer_.update_interval(iv * 1000);
}

void RegMgrDaemon::set_sigs() {
    BvNetProcess::set_sigs();
    registerSignal(SIGUSR2);
}

int RegMgrDaemon::netprocessStreamPort() {
    BvCluster* c = BvConfig::this_cluster;
    int p = c ? c->streamPort(DaemonKind::RegionMgr) : 0;
    return p > 0 ? p : 9680;
}

const char* RegMgrDaemon::netprocessUnixPath() {
    // Built once and kept in the member, so the returned pointer stays valid and a later
    // reconfiguration does not move the socket.
    if (unixPath_.empty()) unixPath_ = commDirectory() + "/regmgr_stream_sun";
    return unixPath_.c_str();
}

int RegMgrDaemon::negotiatorPort() { return portOn(DaemonKind::Negotiator, cmName()); }
int RegMgrDaemon::resourceManagerPort() {
    int p = portOn(DaemonKind::ResourceMgr, resdName());
    return p > 0 ? p : 9618;
}

// ---------------------------------------------------------------- settings

string RegMgrDaemon::region() const {
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* me = c ? c->localMachine() : nullptr;
    return me ? me->region() : string();
}

int RegMgrDaemon::heartbeatInterval() const {
    // The limit is one day: -5 becomes 0 and 100000 becomes 86400, which as 86400000 milliseconds
    // in startThreads() still fits an int.
    return (int)std::clamp(regionInt(region(), "ADAPTER_HEARTBEAT_INTERVAL", 10), 0LL, 86400LL);
}
int RegMgrDaemon::heartbeatPort() const {
    return (int)std::clamp(regionInt(region(), "ADAPTER_HEARTBEAT_PORT", 9681), 0LL, 65535LL);
}
int RegMgrDaemon::heartbeatRetries() const {
    return (int)std::clamp(regionInt(region(), "ADAPTER_HEARTBEAT_RETRIES", 3), 0LL, 1000000LL);
}
int RegMgrDaemon::machineUpdateInterval() const {
    BvCluster* c = BvConfig::this_cluster;
    // The upper limit is the largest whole number of seconds whose milliseconds fit a 32-bit int:
    // 2147483 gives 2147483000, below 2147483647.
    return c ? (int)std::clamp(c->intValue("MACHINE_UPDATE_INTERVAL", 300), 0LL, 2147483LL) : 300;
}

void RegMgrDaemon::printConfig() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return;
    constexpr uint64_t m = D_FULLDEBUG | D_JOB;
    dprintfx(m, "Dump the regional manager configuration:\n");
    dprintfx(m, "\tlog file name: %s\n", c->logFile(DaemonKind::RegionMgr).c_str());
    dprintfx(m, "\tdebug flags: %s\n", c->debugFlags(DaemonKind::RegionMgr).c_str());
    dprintfx(m, "\tmax log size: %d\n", (int)c->maxLogSize(DaemonKind::RegionMgr));
    dprintfx(m, "\tmax log buffer size: %d\n", (int)c->logBufferSize(DaemonKind::RegionMgr));
    dprintfx(m, "\ttruncate the log file on open: %s\n", c->truncLogOnOpen(DaemonKind::RegionMgr) ? "yes" : "no");
    dprintfx(m, "\tadapter_heartbeat_interval: %d\n", heartbeatInterval());
    dprintfx(m, "\tadapter_heartbeat_port: %d\n", heartbeatPort());
    dprintfx(m, "\tadapter_heartbeat_retries: %d\n", heartbeatRetries());
}

// ---------------------------------------------------------------- senders

int RegMgrDaemon::senderMatches(Sender rule, Machine* peer, ListenInfo* li) {
    if (rule == Sender::RmCandidate)
        return BvNetProcess::senderMatches(Sender::LocalMaster, peer, li) ||
               BvNetProcess::senderMatches(Sender::RmCandidate, peer, li);
    return BvNetProcess::senderMatches(rule, peer, li);
}

std::vector<string> RegMgrDaemon::managerCandidates(ManagerRole role) { return BvNetProcess::managerCandidates(role); }

bool RegMgrDaemon::inThisRegion(const Machine* peer) const {
    BvCluster* c = BvConfig::this_cluster;
    string mine = region();
    BvMachineStanza* s = c && peer ? c->machine(peer->name()) : nullptr;
    // The test for an empty region matters: without it a machine with no region would match a
    // manager with none. A peer without a stanza is refused.
    return s && !mine.empty() && s->region() == mine;
}

// 193: the master names the new resource manager.
void RegMgrDaemon::managerNamed(ManagerRole role, const string& name, Machine*) {
    if (role != ManagerRole::Resource) return;
    dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", name.c_str());
    SemaphoreConfig::p();
    resdChange(name);
    SemaphoreConfig::v();
    announce(false);
    status.resetAllAdaptersHeartbeatStatus();
}

// ---------------------------------------------------------------- announcements

void RegMgrDaemon::announce(bool toMaster) {
    if (toMaster && own_) queueStreamMaster(own_, new RegMgrNotifyOutboundTransAction());
    string r = region();
    BvRegion* rec = regionRecord(r);
    if (rec) {
        // Only the existence of the record matters, so its reference goes back at once; the queued
        // request reads the region itself when it runs.
        rec->rel_ref("BvCluster::getRegion");
        queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
    } else {
        dprintfx(D_ALWAYS, "%s: this machine serves no region of the configuration (region \"%s\"); the resource "
                 "manager is not told of it.\n", __PRETTY_FUNCTION__, r.c_str());
    }
    // Runs in both cases: without a region record the resource manager still gets the keep-alive,
    // but not the region's name.
    updateRegionInfo();
}

void RegMgrDaemon::updateRegionInfo() {
    dprintfx(D_FULLDEBUG, "Enter %s\n", __PRETTY_FUNCTION__);
    dprintfx(kHbInfo, "%s: Sending region manager info to resource manager daemon.\n", __PRETTY_FUNCTION__);
    queueResourceManager(new RegMgrInfoOutboundTransAction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", __PRETTY_FUNCTION__);
}

void RegMgrDaemon::RegionUpdateTimer::IntervalAction() {
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) {
        d->check_orphan();
        d->updateRegionInfo();
    }
}

// ---------------------------------------------------------------- machines of the region

void RegMgrDaemon::machineAdapters(RegMgrMachine* m, BvMachine& reported) {
    if (!m) return;
    time_t now = time(nullptr);
    {
        // Tree lock, then the reporting machine's, then this machine's own; another order could
        // leave two threads waiting for each other. They stay held until the map is queued, so the
        // tree, the adapter list and the map describe the same report.
        WriteLock t(status.treeLock, "SendAllAdaptersLocalTransaction");
        WriteLock g(m->lock, "SendAllAdaptersLocalTransaction", m->name().c_str());
        // When the reporting machine is this one, its lock is already held just above, and taking
        // it a second time would block this thread for good. Otherwise it is needed because
        // insertMatchedHeartbeatPairs() reads own_'s adapters, which init_params() rebuilds under
        // that lock.
        bool other = own_ && m != own_;
        if (other) own_->lock.p();
        std::vector<BvAdapter*> list = reported.adapters();
        // The adapters still belong to the scratch machine, which the caller releases soon; these
        // references let the list outlive it in m.
        for (BvAdapter* a : list) a->get_ref("RegMgrDaemon::machineAdapters");
        m->setAdapters(std::move(list));
        // Old entries must go first, since addAdapterLocked() refuses an address already in the
        // tree and a repeated report would lose its new adapters.
        status.removeAllAdaptersOfMachineLocked(m);
        for (BvAdapter* a : m->interfaceAdapters()) {
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(kHbInfo,
                         "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config "
                         "state(%s)\n",
                         m->name().c_str(), a->interfaceName().c_str(), a->interfaceAddress().c_str(),
                         a->interfaceNetmask().c_str(), adapterStateName(a->adapterConfigStateValue()));
            a->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
            if (!a->validInterface()) {
                if (dprintf_flag_is_set(D_FULLDEBUG))
                    dprintfx(kHbInfo, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
                continue;
            }
            auto* ra = new RegMgrAdapter(*a, m, now);
            // This reference passes to the tree. If another machine already has the address,
            // addAdapterLocked() releases the copy and the other entry stays.
            ra->get_ref("AdapterStatusPath");
            status.addAdapterLocked(ra);
        }
        dprintfx(kHbInfo, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", m->name().c_str());
        m->setMachineHeartbeatStatusValue(HB_UNKNOWN);
        auto* map = new BvAdapterHeartbeat();
        map->get_ref("RegMgrDaemon::machineAdapters");
        generateHeartbeatMap(m, map);
        map->rel_ref("RegMgrDaemon::machineAdapters");
        if (other) own_->lock.v();
    }
    addRegionMachine(m->name());
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        status.dumpAdapterStatusPath();
        status.dumpSubnets();
        dumpRegionMachineNames();
    }
}

void RegMgrDaemon::removeMachine(RegMgrMachine* m) {
    if (!m) return;
    {
        WriteLock t(status.treeLock, "RemoveStartdMonitoringInboundTransaction");
        WriteLock g(m->lock, "RemoveStartdMonitoringInboundTransaction", m->name().c_str());
        status.removeAllAdaptersOfMachineLocked(m);
    }
    removeRegionMachine(m->name());
}

int RegMgrDaemon::generateHeartbeatMap(RegMgrMachine* m, BvAdapterHeartbeat* map) {
    int rc = 0;
    for (BvAdapter* a : m->interfaceAdapters()) {
        if (!a->validInterface()) continue;
        in_addr sn{};
        if (BvAdapterHeartbeat::getSubnet(a->interfaceAddress(), a->interfaceNetmask(), sn) < 1) {
            rc = -1;
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(kHbDetail, "HB: getSubnet() failed. Unable to determine subnet id for %s.\n",
                         a->interfaceAddress().c_str());
            continue;
        }
        insertMatchedHeartbeatPairs(map, a->interfaceAddress(), sn);
    }
    int port = heartbeatPort(), interval = heartbeatInterval();
    {
        WriteLock g(map->lock, "generateHeartbeatMap");
        dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat port to %d\n", port);
        map->port = port;
        dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat interval to %d\n", interval);
        map->interval = interval;
    }
    map->dump(kHbInfo);
    BvCluster* c = BvConfig::this_cluster;
    int startdPort = c ? c->streamPort(DaemonKind::Startd, c->machine(m->name())) : 0;
    // Only queued, since the caller holds the tree and machine locks; the sending happens when the
    // request runs. A map with no pairs is queued as well.
    queueTransaction(m, "startd", startdPort > 0 ? startdPort : 9611, new AdapterHeartbeatMap(map), BV_SOCK_STREAM);
    return rc;
}

// The subnet passed in is that of the reported address. -1 comes at the first local adapter whose
// subnet fails, with the pairs made so far left in the map; 1 says the list was gone through, even
// with no match.
int RegMgrDaemon::insertMatchedHeartbeatPairs(BvAdapterHeartbeat* map, const string& address, const in_addr& subnet) {
    std::vector<BvAdapter*> mine = own_ ? own_->interfaceAdapters() : std::vector<BvAdapter*>();
    dprintfx(kHbInfo, "%s for recvMachine %s. Adapter list size=%d\n", __func__, own_ ? own_->name().c_str() : "",
             (int)mine.size());
    for (BvAdapter* a : mine) {
        if (!a->validInterface()) continue;
        in_addr sn{};
        if (BvAdapterHeartbeat::getSubnet(a->interfaceAddress(), a->interfaceNetmask(), sn) < 0) {
            dprintfx(D_ALWAYS, "HB: %s: getSubnet() failed. Unable to evaluate subnet for %s; netmask %s\n", __func__,
                     a->interfaceAddress().c_str(), a->interfaceNetmask().c_str());
            return -1;
        }
        if (BvAdapterHeartbeat::matchSubnet(subnet, sn) > 0) {
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(kHbDetail, "HB: matchSubnet(%s, %s) success. inserting %s and %s.\n",
                         BvAdapterHeartbeat::subnetText(subnet).c_str(), BvAdapterHeartbeat::subnetText(sn).c_str(),
                         address.c_str(), a->interfaceAddress().c_str());
            map->insertHeartbeatPair(address, a->interfaceAddress());
        }
    }
    return 1;
}

void RegMgrDaemon::addRegionMachine(const string& name) {
    WriteLock g(regionLock_, "addRegionMachine");
    if (std::find(regionMachines_.begin(), regionMachines_.end(), name) == regionMachines_.end())
        regionMachines_.push_back(name);
}

int RegMgrDaemon::removeRegionMachine(const string& name) {
    WriteLock g(regionLock_, "removeRegionMachine");
    auto it = std::find(regionMachines_.begin(), regionMachines_.end(), name);
    if (it == regionMachines_.end()) return 0;
    regionMachines_.erase(it);
    return 1;
}

std::vector<string> RegMgrDaemon::regionMachines() {
    ReadLock g(regionLock_, "regionMachines");
    return regionMachines_;
}

void RegMgrDaemon::dumpRegionMachineNames() {
    ReadLock g(regionLock_, "dumpRegionMachineNames");
    dprintfx(kHbInfo, "HB:dump: >>>>> Region machines >>>>>\n");
    for (size_t i = 0; i < regionMachines_.size(); ++i)
        dprintfx(kHbInfo, "HB:dump: machine[%d]=%s\n", (int)i, regionMachines_[i].c_str());
    dprintfx(kHbInfo, "HB:dump: <<<<< Region Machines <<<<<\n");
}

// ---------------------------------------------------------------- threads

void RegMgrDaemon::startThreads() {
    // Taken before the daemon takes the Unix socket and announces itself: a second region
    // manager on this machine would take both from the running one.
    claimStreamPortOrEnd("Brev_region_mgr", "region manager");
    if (startStreamConnectionThread() != 0) {
        dprintfx(D_ALWAYS, "Brev_region_mgr: Cannot listen on port %d.\n", netprocessStreamPort());
        exit(1);
        return;
    }
    startUnixConnectionThread();
    // These threads are detached and use the daemon through the captured pointer, so it must
    // outlive them; the update and send loops have no exit and run until the process ends.
    std::thread([this] { adapterHeartbeatListen(); }).detach();
    std::thread([this] { adapterStatusUpdate(); }).detach();
    statusTimer_.update_interval(heartbeatInterval() * 1000);
    statusTimer_.wakeup();
    std::thread([this] { sendAdapterStatus(); }).detach();
    announce(true);
    printConfig();
}

void RegMgrDaemon::heartbeatArrived(const string& address, time_t when) {
    // The entry and the event change under one lock; adapterStatusUpdate() empties and clears
    // under the same one, so no post is lost.
    WriteLock g(hbQueueLock_, "adapterHeartbeatListen");
    hbQueue_.push_back({address, when});
    hbEvent_.post_ready();
}

// The outer loop owns the socket and opens a new one after a failure; the inner loop reads it. The
// port is read once, at the start of the thread. Both loops test the shutdown flag.
void RegMgrDaemon::adapterHeartbeatListen() {
    int port = heartbeatPort();
    dprintfx(D_THREAD, "Heartbeat Listening Thread on %d\n", port);
    dprintfx(kHbInfo, "HB: Heartbeat listen thread is listening on %d\n", port);
    int waitMs = 100;
    while (!shuttingDown_.load()) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        int one = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            // A port that cannot be had is tried again, more slowly each time (up to 30 s).
            dprintfx(D_ALWAYS, "HB: %s:: cannot open the heartbeat port %d (errno=%d); trying again in %d ms.\n",
                     __func__, port, errno, waitMs);
            if (fd >= 0) close(fd);
            for (int slept = 0; slept < waitMs && !shuttingDown_.load(); slept += 100) usleep(100000);
            // The delays run 100, 200, 400 and on to 25600, then stay at 30000; a successful bind
            // starts them at 100 again.
            waitMs = std::min(waitMs * 2, 30000);
            continue;
        }
        waitMs = 100;
        hbSocket_ = fd;
        while (!shuttingDown_.load()) {
            pollfd p{fd, POLLIN, 0};
            // The 500 ms limit lets the loop look at the shutdown flag even when no heartbeat
            // arrives.
            int pr = poll(&p, 1, 500);
            if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
            char buf[kDatagramRead];
            std::memset(buf, 0, sizeof buf);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // A poll error counts as a receive error: both leave the inner loop and lead to a new
            // socket. A datagram longer than the buffer is cut to 64 bytes, which is enough for
            // the comparison below.
            ssize_t n = pr < 0 ? -1 : recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", __func__, port, errno);
                break;
            }
            char addr[INET_ADDRSTRLEN] = "";
            // The datagram names no interface: its source address is the identity, and this text
            // must match the address text that keys the status tree.
            inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
            // Only the first 6 bytes count. "BV_HB" without the newline is 5 bytes and is refused;
            // the full text followed by more bytes is accepted.
            if ((size_t)n < kHeartbeatLen || std::memcmp(buf, kHeartbeat, kHeartbeatLen) != 0) {
                dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s\n", __func__,
                         printable(buf, (size_t)n).c_str(), addr);
                continue;
            }
            heartbeatArrived(string(addr), time(nullptr));
        }
        hbSocket_ = -1;
        close(fd);
    }
    dprintfx(D_ALWAYS, "HB: %s:: Returning because Regional manager is shutting down\n", __func__);
}

void RegMgrDaemon::adapterStatusUpdate() {
    for (;;) {
        hbEvent_.wait();
        // Lets heartbeats arriving close together gather, so that one batch updates the tree
        // instead of many single ones.
        usleep(100000);
        std::vector<std::pair<string, time_t>> batch;
        {
            // Taking the queue and clearing the event belong together. If a heartbeat were queued
            // between the two steps, its post would be wiped out and it would wait for the next
            // arrival.
            WriteLock g(hbQueueLock_, "adapterStatusUpdate");
            batch.swap(hbQueue_);
            hbEvent_.clear();
        }
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(kHbInfo, "HB: %s:: Heartbeat queue size is %d\n", __func__, (int)batch.size());
        status.applyHeartbeats(batch);
    }
}

void RegMgrDaemon::sendAdapterStatus() {
    for (;;) {
        queueStrStrPairs_t changes = status.takeStatusChanges();
        dprintfx(kHbInfo, "HB: %s: status change event was received\n", __func__);
        if (dprintf_flag_is_set(D_FULLDEBUG))
            dprintfx(kHbInfo, "HB: %s:: Status change queue size is %d\n", __func__, (int)changes.size());
        // Comes before the test for an empty queue, so any wake-up of this thread can also check
        // the local interfaces.
        checkDownInterfaces(time(nullptr));
        if (changes.empty()) continue;
        sendStatusChanges(changes);
    }
}

void RegMgrDaemon::sendStatusChanges(const queueStrStrPairs_t& changes) {
    dprintfx(kHbInfo, "HB: SendHeartbeatStatus to central manager.\n");
    // Each receiver gets its own request, because the body is encoded in the constructor for that
    // receiver. No machine lock may be held here: the constructor takes them itself.
    queueNegotiator(new SendHeartbeatStatus(changes, BV_NEGOTIATOR));
    dprintfx(kHbInfo, "HB: SendHeartbeatStatus to resource manager.\n");
    queueResourceManager(new SendHeartbeatStatus(changes, BV_RESOURCE_MGR));
}

void RegMgrDaemon::StatusManagementTimer::IntervalAction() {
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) d->statusManagementRun();
}

void RegMgrDaemon::statusManagementRun() {
    std::vector<string> down = status.statusManagement(time(nullptr), heartbeatInterval(), heartbeatRetries());
    if (dprintf_flag_is_set(kHbInfo) && !status.downSubnets().empty()) dumpRegionMachineNames();
    // A subnet is mailed when it goes down, with no lock held; it is not mailed again while
    // it stays down.
    for (const string& s : down) mailToAdminSubnetDown(s);
}

// Mails about local interfaces that are newly down. downInterfaces_ keeps the names already dealt
// with. With en0 and en1 kept and en1 and en2 now down, en0 is dropped, en1 stays without a new
// mail, and en2 is added and mailed. A name that was dropped is mailed again when it next fails.
void RegMgrDaemon::checkDownInterfaces(time_t now) {
    struct Mail {
        string name, address, subnet;
    };
    std::vector<Mail> mails;
    {
        WriteLock g(downLock_, "checkDownInterfaces");
        // With an interval of 10, a check at 100 makes a call at 105 return and one at 110 run.
        // The time is stored before the list is fetched, so a failed fetch also waits for the next
        // interval.
        if (now - downCheckTime_ < heartbeatInterval()) return;
        downCheckTime_ = now;
        std::vector<BvAdapterConfig::DownInterface> list;
        int rc = BvAdapterConfig::getListOfDownInterfaces(BvConfig::this_cluster, own_ ? own_->name() : string(), list);
        if (rc < 0) {
            dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
            return;
        }
        for (auto it = downInterfaces_.begin(); it != downInterfaces_.end();) {
            bool still = false;
            for (auto& e : list) still = still || e.first == *it;
            if (still) {
                ++it;
                continue;
            }
            dprintfx(kHbInfo, "Region manager adapter %s has been UP now.\n", it->c_str());
            it = downInterfaces_.erase(it);
        }
        for (auto& [name, am] : list) {
            if (std::find(downInterfaces_.begin(), downInterfaces_.end(), name) != downInterfaces_.end()) continue;
            downInterfaces_.push_back(name);
            in_addr sn{};
            string subnet;
            // If the subnet cannot be worked out, it stays empty and the mail is sent all the
            // same.
            if (BvAdapterHeartbeat::getSubnet(am.first, am.second, sn) > 0) subnet = BvAdapterHeartbeat::subnetText(sn);
            mails.push_back({name, am.first, subnet});
        }
    }
    for (const Mail& m : mails) mailToAdminAdapterDown(m.name, m.address, m.subnet);
}

// ---------------------------------------------------------------- mail

namespace {
// Builds the part common to both notices: the administrators as one text separated by spaces, the
// opening line, then whatever body adds. body runs before this returns, so callers may capture
// their arguments by reference. A failed send is logged and not repeated.
void mailAdministrators(const char* what, const std::function<void(Mailer&)>& body) {
    BvCluster* c = BvConfig::this_cluster;
    string to;
    if (c)
        for (const string& a : c->admins()) to += a + " ";
    LocalMailer mail;
    mail.initialize(to, string(), string("Brev Region Notification"));
    dprintfx(kHbInfo, "Sending region manager %s failure mail notification to administrators.\n", what);
    mail.append_line("%1$s: Failure report from region manager daemon on machine: %2$s\n", "Brev_region_mgr",
                     BvConfig::localHostName().c_str());
    body(mail);
    if (mail.send() != 0) dprintfx(D_ALWAYS, "HB: the region notification mail could not be sent.\n");
}
}  // namespace

void RegMgrDaemon::mailToAdminSubnetDown(const string& subnet) {
    mailAdministrators("subnet", [&](Mailer& m) {
        dprintfx(D_ALWAYS, 20, 65, "%1$s: The subnet %2$s is down.\n", "Brev_region_mgr", subnet.c_str());
        m.append_line("%1$s: The subnet %2$s is down.\n", "Brev_region_mgr", subnet.c_str());
    });
}

void RegMgrDaemon::mailToAdminAdapterDown(const string& interfaceName, const string& address, const string& subnet) {
    mailAdministrators("adapter", [&](Mailer& m) {
        const char* t = "%1$s: The region manager interface %2$s with IP address %3$s connected to subnet %4$s is down.\n";
        dprintfx(D_ALWAYS, 20, 64, t, "Brev_region_mgr", interfaceName.c_str(), address.c_str(), subnet.c_str());
        m.append_line("%1$s: The region manager interface %2$s with IP address %3$s connected to subnet %4$s is down.\n",
                      "Brev_region_mgr", interfaceName.c_str(), address.c_str(), subnet.c_str());
    });
}

// ---------------------------------------------------------------- signals, reconfiguration, shutdown

void RegMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    exit(0);
}
void RegMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    exit(0);
}
void RegMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    exit(0);
}

void RegMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
    reconfig();
    printConfig();
}

void RegMgrDaemon::handleSigusr2() {
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
    printConfig();
    status.dumpAdapterStatusPath();
    status.dumpSubnets();
    dumpRegionMachineNames();
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
}

// The configuration lock is taken once for writing and released at the end; a
// configuration that does not read keeps the one in force.
void RegMgrDaemon::reconfig() {
    SemaphoreConfig::p();
    string error;
    if (BvConfig::readConfiguration(error) != 0) {
        dprintfx(D_ALWAYS, "Brev_region_mgr: %s; the configuration in force is kept.\n", error.c_str());
    } else {
        PeerCheck::instance().setLocalName(BvConfig::localHostName());
        brev::openDaemonLog(DaemonKind::RegionMgr, false);
    }
    // Runs after a failed read too, rebuilding the local adapters and the timer interval from the
    // configuration still in force. The lock is held through the announcement and the dumps.
    init_params();
    announce(true);
    status.dumpAdapterStatusPath();
    status.dumpSubnets();
    dumpRegionMachineNames();
    SemaphoreConfig::v();
}

// Called by exit() (the signal handlers end the process through it).
void RegMgrDaemon::shutdown() {
    // Set before the timers stop; the listening loops end when they next test it. The timers are
    // only switched off here, while waiting for a running action is left to the destructor.
    shuttingDown_ = true;
    regionTimer_.update_interval(0);
    statusTimer_.update_interval(0);
}
