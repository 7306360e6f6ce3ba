/*
 * Runs the resource manager process: it starts from the cluster configuration, opens the stream
 * port, announces itself, then serves the command table while a timer looks for silent machines
 * and region managers. Configuration reads go under SemaphoreConfig, and changes spanning many
 * machine records under updateQueues, with the individual record locks taken inside it. News
 * leaves through raiseEvent, which queues one payload for the registered processes. The job mirror
 * calls back here when it meets an unknown job, and the scheduler daemon concerned is then asked
 * for its whole list, at a limited rate.
 */
#include "resmgr/ResMgrDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/DaemonLog.h"
#include "config/BvMasterConfig.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "core/Version.h"
#include "daemon/PeerCheck.h"
#include "resmgr/JobMirror.h"
#include "resmgr/ResMgrCommandTable.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"
#include "resmgr/ResMgrEvents.h"
#include "resmgr/UserCmd.h"
#include "thread/Thread.h"
#include "wire/ManagerMessages.h"
#include "daemon/MachineQueue.h"

using brev::DaemonKind;

ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;

namespace {

// RESDnotify (193) to the local master: the announcement, no fields.
class RESDnotifyTxOut : public OutboundTransAction {
public:
    // Sent once from startThreads. A status of 1 means the message was encoded and its record
    // ended; 0 means the stream failed at either step.
    RESDnotifyTxOut() : OutboundTransAction(Trans::RESD_Notify, BV_SOCK_STREAM) {
        senderKind = BV_RESOURCE_MGR;
        receiverKind = BV_MASTER;
    }
    int set_thread_control() override {
        Thread::loseControl();
        return 0;
    }
    void do_command() override {
        status = brev::wire::ManagerAnnouncement{}.encode(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
    }
};

// `what` is itself the format string and must hold exactly one %s, which `where` fills.
void lockTrace(const char* what, const char* where) { dprintfx(D_LOCKING, what, where); }

}  // namespace

// The timer counts in milliseconds and monitor_machines in seconds: an interval of 300 seconds
// arrives as 300000 and is divided back to 300. The null test covers a tick at a time when no
// daemon object exists.
void MonitorMachines::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    d->check_orphan();
    d->monitor_machines(interval() / 1000);
}

// theResMgr and the allocator are set here, ahead of config(), so that machine records allocated
// from then on go through ResMgrMachine::allocate. updateQueues is the lock that reconfig and
// monitor_machines share, so that the two never work through the machines at the same time.
ResMgrDaemon::ResMgrDaemon() : BvNetProcess(1), updateQueues(1, 0, "Update Queues") {
    theResMgr = this;
    Machine::_allocFcn = &ResMgrMachine::allocate;
    // A registered process this daemon gave up on is handled as a sender of its job events
    // would have it handled: by 225 to the resource manager, here this daemon itself.
    registrations.disabled = [this](const SchedulerRegistration& r, const string&) {
        queueResourceManager(new EventQueueDisabledOutboundTransaction(r, BV_RESOURCE_MGR));
    };
    JobMirror::the().missingJob = [this](Machine* sender) { askForJobList(machineOf(sender)); };
    JobMirror::the().jobListCame = [this](Machine* sender) {
        // The sender may be null; there is then no machine name whose pending request could be
        // cleared.
        if (sender) jobListCame(sender->name());
    };
}

// The timer is stopped and waited for first, since its action uses the daemon through theResMgr.
// The mirror outlives this object as a singleton, so its callbacks, which captured `this`, must be
// emptied as well.
ResMgrDaemon::~ResMgrDaemon() {
    monitor.update_interval(0);
    monitor.wait_till_inactive();
    JobMirror::the().missingJob = nullptr;
    JobMirror::the().jobListCame = nullptr;
    theResMgr = nullptr;
}

int ResMgrDaemon::initialize(int argc, char** argv) {
    int rc = BvNetProcess::initialize(argc, argv);
    // The query record types and the command rows are added whatever the base class returned; the
    // caller gets that result unchanged and has to test it.
    addQueryRecordTypes();
    std::size_t count = 0;
    const CommandRow* rows = resMgrCommandRows(count);
    commands().add(rows, count);
    return rc;
}

// Machine records can outlast the configuration that named them, so a record counts as current
// only while the cluster in force still has a stanza of its name. Without a cluster no record is
// current.
bool ResMgrDaemon::isCurrent(const Machine* m) {
    BvCluster* c = BvConfig::this_cluster;
    return m && c && c->machine(m->name()) != nullptr;
}

void ResMgrDaemon::readConfig(bool first) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return;
    // Peers are found by the addresses the configuration gives its machines.
    PeerCheck::instance().setLocalName(BvConfig::localHostName());

    string unknown;
    brev::openDaemonLog(DaemonKind::ResourceMgr, first, &unknown);
    if (!unknown.empty()) dprintfx(D_ALWAYS, "Unknown debug flags in RESD_DEBUG: %s\n", unknown.c_str());

    // The port is taken on the first read only. A reread leaves port_ alone, so
    // getMySchedulerRegistration goes on giving the port the daemon started with.
    if (first) {
        int p = c->streamPort(DaemonKind::ResourceMgr);
        port_ = p > 0 ? p : 9618;
    }
    long long iv = c->intValue("MACHINE_UPDATE_INTERVAL", 300);
    // The upper bound keeps the later multiplication by 1000 within a 32-bit int: 2147483 gives
    // 2147483000, which fits below 2147483647, while 2147484 would overflow.
    interval_ = (int)std::clamp(iv, 0LL, 2147483LL);
}

// Startup half of the configuration work, with SemaphoreConfig held from before the read until the
// stored job keys and registrations are loaded. There is no earlier configuration to fall back on,
// so a failed read ends the process, whereas reconfig carries on with the one in force.
void ResMgrDaemon::config() {
    dprintf_init("Brev_resource_mgr");
    string error;
    SemaphoreConfig::p();
    if (BvConfig::readConfiguration(error) != 0 || !BvConfig::this_cluster) {
        SemaphoreConfig::v();
        // The daemon log is opened by readConfig, which has not run yet at this point, so the
        // reason goes to stderr.
        std::fprintf(stderr, "Brev_resource_mgr: %s\n", error.c_str());
        std::exit(1);
    }
    readConfig(true);
    init_params();
    BvCluster* c = BvConfig::this_cluster;
    string spool = c->resourceManagerSpool();
    // The general spool directory stands in when the resource manager has none of its own. If both
    // are empty, neither store is given a directory, but both loads are still called.
    if (spool.empty()) spool = c->spoolDir();
    {
        WriteLock g(jobKeys.lock, "job_key_set_manager");
        // The directory has to be set before the load that reads from it; the registrations below
        // follow the same order.
        if (!spool.empty()) jobKeys.setDirectory(spool);
        jobKeys.loadJobKeySets();
    }
    {
        WriteLock g(registrations.lock, "scheduler_registrations");
        if (!spool.empty()) registrations.setDirectory(spool);
        registrations.loadSchedulerRegistrations();
    }
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       BREV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    SemaphoreConfig::v();
}

// Runs at startup and again on every reconfig, after the configuration was read: it initialises
// the records of current machines, sets the timer and opens the database pool if one is needed.
// paramsSet_ tells the two cases apart, and becomes true only once a first pass has got to the
// end.
void ResMgrDaemon::init_params() {
    for (Machine* mm : Machine::all_machines()) {
        ResMgrMachine* m = machineOf(mm);
        if (!m || !isCurrent(m)) continue;
        WriteLock g(m->lock, "ResMgrDaemon::init_params");
        m->resdInit(m->name());
    }
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", interval_);
    // This also applies a changed interval to the timer on a reread, as update_interval takes the
    // new value in milliseconds.
    monitor.update_interval(interval_ * 1000);
    // A configuration kept in the database needs the connection pool.
    BvCluster* c = BvConfig::this_cluster;
    BvMasterConfig* mc = c ? c->masterConfig() : nullptr;
    if (mc && mc->databaseBacked() && !BvConfig::initDBConnectionPool(mc->database(), 10, 20)) {
        if (paramsSet_) {
            // A reread never ends the daemon (its restarts would meet the same database and end
            // every daemon of the machine): the pool in use stays, a failed one replaces nothing.
            dprintfx(D_ALWAYS, "Brev_resource_mgr: Cannot open the connection pool of database %s; the pool in use is kept.\n",
                     mc->database().c_str());
            return;
        }
        dprintfx(D_ALWAYS, "Brev_resource_mgr: Cannot open the connection pool of database %s; ending.\n",
                 mc->database().c_str());
        exit(0);
    }
    paramsSet_ = true;
}

void ResMgrDaemon::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    // With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE instead
    // of ending the daemon.
    signal(SIGPIPE, SIG_IGN);
}

int ResMgrDaemon::netprocessStreamPort() { return port_; }

const char* ResMgrDaemon::netprocessUnixPath() {
    // Built on the first call and then kept, so the returned pointer stays good for as long as the
    // daemon object does.
    if (unixPath_.empty()) unixPath_ = commDirectory() + "/resmgr_sun";
    return unixPath_.c_str();
}

void ResMgrDaemon::startThreads() {
    // Taken before the daemon announces itself: a second resource manager on this machine
    // would tell the master and the registered processes that it runs.
    if (claimStreamPortOrEnd("Brev_resource_mgr", "resource manager") != 0) {
        dprintfx(D_ALWAYS, "Brev_resource_mgr: Cannot listen on port %d; ending.\n", port_);
        exit(1);
    }
    if (startStreamConnectionThread() != 0) {
        dprintfx(D_ALWAYS, "Brev_resource_mgr: Cannot start the listener on port %d; ending.\n", port_);
        exit(1);
        return;
    }
    // The announcements come last: whoever reacts to them by connecting finds the listener already
    // started.
    sendNotifyToMaster();
    dprintfx(D_FULLDEBUG, "Send BVR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
    raiseEvent(RESOURCE_MGR_UP_EVENT, string());
}

// Needs a record for the local host name. Without one the daemon still runs, and only the log says
// that the master was not told.
void ResMgrDaemon::sendNotifyToMaster() {
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName()));
    if (m)
        queueStreamMaster(m, new RESDnotifyTxOut());
    else
        dprintfx(D_ALWAYS, "Brev_resource_mgr: This machine (%s) is not known; the master is not told.\n",
                 BvConfig::localHostName().c_str());
}

// One payload object is shared by all the queues it is put on, so the event is not copied for each
// process. The addressee in the event is handed to queueEvent, and the result is the number of
// processes it was queued for.
int ResMgrDaemon::raiseEvent(const brev::wire::RmApiEvent& ev) {
    auto payload = std::make_shared<ResMgrEventPayload>(ev);
    int n;
    {
        WriteLock g(registrations.lock, "int ResMgrDaemon::raiseEvent(const RmApiEvent&)", "scheduler_registrations");
        n = registrations.queueEvent(payload, ev.addressee);
    }
    dprintfx(D_FULLDEBUG, "RM event %s queued for %d registered processes.\n",
             brev::wire::RmApiEvent::eventName(ev.objectType), n);
    return n;
}

// Translates the daemon's event constants to the object types of the wire message. An unknown type
// is logged and nothing is sent. The daemon's own up and down events pass an empty machine name.
void ResMgrDaemon::raiseEvent(int type, const string& machine) {
    using E = brev::wire::RmApiEvent;
    int objectType = 0;
    switch (type) {
    case MACHINE_DOWN_EVENT: objectType = E::MACHINE_DOWN; break;
    case RESOURCE_MGR_UP_EVENT: objectType = E::RESOURCE_MGR_UP; break;
    case RESOURCE_MGR_DOWN_EVENT: objectType = E::RESOURCE_MGR_DOWN; break;
    case JOB_MGR_UP_EVENT: objectType = E::JOB_MGR_UP; break;
    case JOB_MGR_DOWN_EVENT: objectType = E::JOB_MGR_DOWN; break;
    case MACHINE_CONFIG_EVENT: objectType = E::MACHINE_CONFIG; break;
    case MACHINE_UPDATE_EVENT: objectType = E::MACHINE_UPDATE; break;
    case MACHINE_UPDATE_ADAPTER_EVENT: objectType = E::MACHINE_UPDATE_ADAPTER; break;
    default:
        dprintfx(D_ALWAYS, "ResMgrDaemon::raiseEvent: event %d is no event of this daemon.\n", type);
        return;
    }
    raiseEvent(machineEvent(objectType, machine));
}

// Describes this daemon as a registered process, so that a scheduler daemon receiving it knows the
// host and port to send job events to.
SchedulerRegistration ResMgrDaemon::getMySchedulerRegistration() {
    SchedulerRegistration r;
    r.hostname = BvConfig::localHostName();
    r.port = port_;
    r.registrationTime = (int)time(nullptr);
    r.enabled = 1;
    return r;
}

int ResMgrDaemon::queueToSchedd(ResMgrMachine* m, OutboundTransAction* tx) {
    BvCluster* c = BvConfig::this_cluster;
    // The port is looked up with the target machine's own stanza, and anything not positive falls
    // back to 9605. The result is that of queueTransaction, of which askForJobList takes 1 to mean
    // queued.
    int port = c ? c->streamPort(DaemonKind::Schedd, c->machine(m->name())) : 0;
    if (port <= 0) port = 9605;
    return queueTransaction(m, "schedd", port, tx, BV_SOCK_STREAM, 0);
}

namespace {
// A minute without the list asked for: the scheduler daemon may be asked again.
constexpr time_t kJobListPatience = 60;

// The request for a scheduler daemon's job list: one that was never sent (given up, or its
// queue ended) lets the next unknown job ask again.
class JobListRequest : public SchedulerRegistrationOutboundTransaction {
public:
    JobListRequest(ResMgrDaemon& d, const string& machine, SchedulerRegistration mine)
        : SchedulerRegistrationOutboundTransaction({mine}, ADD), d_(d), machine_(machine) {}
    ~JobListRequest() override {
        // Runs wherever the queue destroys the request. If do_command never ran, or ended with
        // status 0, the pending mark is removed and the next unknown job can ask at once instead
        // of waiting out kJobListPatience.
        if (!sent_) d_.jobListCame(machine_);
    }
    void do_command() override {
        SchedulerRegistrationOutboundTransaction::do_command();
        sent_ = status != 0;
    }

private:
    ResMgrDaemon& d_;
    string machine_;
    bool sent_ = false;
};
}  // namespace

// Called for each job event that names an unknown job, which may be many in a row, so one request
// per machine is let through in kJobListPatience seconds. Asked at second 1000, a call at 1059
// returns without doing anything, and one at 1060 asks again and restarts the count.
void ResMgrDaemon::askForJobList(ResMgrMachine* m) {
    if (!m) return;
    const string name = m->name();
    time_t now = time(nullptr);
    {
        // The lock covers only the map and is let go before queueing: a request destroyed unsent
        // calls jobListCame, which takes this same non-recursive mutex.
        std::lock_guard<std::mutex> g(jobListLock_);
        auto it = jobListAsked_.find(name.str());
        if (it != jobListAsked_.end() && now - it->second < kJobListPatience) return;
        jobListAsked_[name.str()] = now;
    }
    dprintfx(D_ALWAYS, "The scheduler daemon on %s is asked for the list of all its jobs.\n", name.c_str());
    if (queueToSchedd(m, new JobListRequest(*this, name, getMySchedulerRegistration())) != 1) jobListCame(name);
}

// Clears the pending mark, both when the list has arrived and when the request for it failed.
// Erasing a name that is not there does nothing.
void ResMgrDaemon::jobListCame(const string& machine) {
    std::lock_guard<std::mutex> g(jobListLock_);
    jobListAsked_.erase(machine.str());
}

void ResMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    exit(0);
}

void ResMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    exit(0);
}

void ResMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    exit(0);
}

// Unlike the other three signals, this one does not end the process: it rereads the configuration.
void ResMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
    reconfig();
}

void ResMgrDaemon::shutdown() {
    static std::atomic<int> once{0};
    // Only the first call does the work; a later or simultaneous one returns at once, without
    // waiting for the first to finish.
    if (once.exchange(1)) return;
    dprintfx(D_FULLDEBUG, "Send BVR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
    raiseEvent(RESOURCE_MGR_DOWN_EVENT, string());
    monitor.update_interval(0);
    // The registered processes get the news before the process ends (a queue that cannot
    // deliver keeps the stop waiting five seconds at most:
    // a busy machine can take more than two to deliver to a listener that does answer).
    {
        WriteLock g(registrations.lock, "void ResMgrDaemon::shutdown()", "scheduler_registrations");
        registrations.waitDelivered(5000);
    }
}

// SemaphoreConfig is taken before updateQueues and released after it; code that needs both must
// keep this order. If the read fails, the remaining steps still run, against the configuration in
// force.
void ResMgrDaemon::reconfig() {
    SemaphoreConfig::p();
    lockTrace(" LOCK: Update Queues lock requested for %s\n", "ResMgrDaemon::reconfig");
    updateQueues.p();
    lockTrace(" LOCK: Update Queues lock was acquired for %s\n", "ResMgrDaemon::reconfig");
    dprintfx(D_ALWAYS, "Re reading config file\n");
    string error;
    if (BvConfig::readConfiguration(error) != 0)
        dprintfx(D_ALWAYS, "Brev_resource_mgr: %s; the configuration in force is kept.\n", error.c_str());
    else
        readConfig(false);
    init_params();

    BvCluster* c = BvConfig::this_cluster;
    bool enforce = c && c->machineAuthenticate();
    std::vector<ResMgrMachine*> down, fencedList;
    for (Machine* mm : Machine::all_machines()) {
        ResMgrMachine* m = machineOf(mm);
        if (!m) continue;
        WriteLock g(m->lock, "ResMgr::reconfig");
        // Evaluated after the reread, so this picks machines that have reported before but are
        // gone from the new configuration, and only where machine authentication is on. Clearing
        // HAS_TALKED here keeps the next reconfig from taking the same machine down again.
        if (enforce && m->flag(ResMgrMachine::HAS_TALKED) && !isCurrent(m)) {
            m->setFlag(ResMgrMachine::HAS_TALKED, false);
            down.push_back(m);
        }
        if (m->fenced) fencedList.push_back(m);
    }
    for (ResMgrMachine* m : down) {
        WriteLock g(m->lock, "ResMgrDaemon::reconfig");
        m->machine_down();
    }
    for (ResMgrMachine* m : fencedList) {
        WriteLock g(m->lock, "ResMgrDaemon::reconfig");
        // The flag is tested again under the lock, so a fenced machine whose scheduler daemon is
        // already down is left as it is.
        if (m->flag(ResMgrMachine::SCHEDD_UP)) m->schedd_down();
    }
    updateQueues.v();
    lockTrace(" LOCK: Queues lock was released for %s\n", "ResMgrDaemon::reconfig");
    SemaphoreConfig::v();
}

// Distinct names in the order the machines first mention them: stanzas with regions a, none, b, a
// give a, b.
std::vector<string> ResMgrDaemon::regionNames() {
    std::vector<string> out;
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return out;
    for (BvMachineStanza* m : c->machines()) {
        string r = m->region();
        if (!r.empty() && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
    return out;
}

// Empty both for a machine the configuration lacks and for one without a region; monitor_machines
// passes over such machines when it marks adapters.
string ResMgrDaemon::regionOf(const string& machine) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* m = c ? c->machine(machine) : nullptr;
    return m ? m->region() : string();
}

namespace {
// The machines listed as region managers of `region` (of every region the machines of the
// configuration name when `region` is empty).
std::vector<string> regionManagersOf(const string& region) {
    std::vector<string> out;
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return out;
    std::vector<string> names;
    if (region.empty()) {
        for (BvMachineStanza* m : c->machines()) {
            string r = m->region();
            if (!r.empty() && std::find(names.begin(), names.end(), r) == names.end()) names.push_back(r);
        }
    } else {
        names.push_back(region);
    }
    for (const string& n : names) {
        BvRegion* r = c->getRegion(n);
        if (!r) continue;
        std::vector<string> list;
        r->get_region_mgr_list(list);
        // getRegion hands out a reference that must be given back, here as soon as the names have
        // been copied out.
        r->rel_ref("BvCluster::getRegion");
        out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}
}  // namespace

// An empty `region` accepts a manager of any region. Names are matched with machineNameCompare
// rather than as plain strings.
bool ResMgrDaemon::isRegionMgrCandidate(const string& machine, const string& region) {
    for (const string& l : regionManagersOf(region))
        if (brev::machineNameCompare(l.str(), machine.str()) == 0) return true;
    return false;
}

std::vector<string> ResMgrDaemon::managerCandidates(ManagerRole role) {
    if (role == ManagerRole::Region) return regionManagersOf(string());
    return BvNetProcess::managerCandidates(role);
}

void ResMgrDaemon::setActiveRegMgr(const string& region, const string& machine) {
    {
        std::lock_guard<std::mutex> g(regionLock_);
        // The entry is created if the region is new here. This copy is the one region() answers
        // from; the configuration's region object is updated afterwards, outside regionLock_, and
        // only if it exists.
        regions_[region.str()].active = machine;
    }
    BvCluster* c = BvConfig::this_cluster;
    BvRegion* r = c ? c->getRegion(region) : nullptr;
    if (r) {
        r->set_activeRegMgr(machine);
        r->rel_ref("BvCluster::getRegion");
    }
}

void ResMgrDaemon::setRegionHeartbeat(const string& region, int interval, int retries) {
    std::lock_guard<std::mutex> g(regionLock_);
    RegionState& st = regions_[region.str()];
    // Values below 1 are replaced one by one: an interval of 0 with 5 retries is stored as 30 and
    // 5.
    st.interval = interval < 1 ? 30 : interval;
    st.retries = retries < 1 ? 2 : retries;
}

// Returns a copy, so the caller can use it after the lock is gone. An unknown region gives a
// default state and adds no entry.
ResMgrDaemon::RegionState ResMgrDaemon::region(const string& name) {
    std::lock_guard<std::mutex> g(regionLock_);
    auto it = regions_.find(name.str());
    return it == regions_.end() ? RegionState() : it->second;
}

// Works in two stages: a scan under read locks sorts the machines into lists, then the changes are
// made under updateQueues, with each record locked again for writing. `now` is taken once, so a
// report that arrives during the round makes its machine look younger, never older.
void ResMgrDaemon::monitor_machines(int interval) {
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", interval);
    int now = (int)time(nullptr);
    std::vector<ResMgrMachine*> stale, lostMgr, liveMgr;
    bool regions = !regionNames().empty();
    std::vector<Machine*> all = Machine::all_machines();
    for (Machine* mm : all) {
        ResMgrMachine* m = machineOf(mm);
        if (!m || !isCurrent(m)) continue;
        ReadLock g(m->lock, "ResMgrDaemon::monitor_machines");
        if (m->flag(ResMgrMachine::CONNECTED) || m->flag(ResMgrMachine::STARTD_AVAILABLE)) {
            dprintfx(D_FULLDEBUG, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n",
                     m->name().c_str(), now - m->time_stamp, interval);
            // The comparison is strict: with an interval of 300, a report 300 seconds old still
            // counts and one of 301 seconds does not.
            if (now - m->time_stamp > interval) stale.push_back(m);
        }
        if (regions && m->flag(ResMgrMachine::REGMGR_PRESENT)) {
            dprintfx(D_FULLDEBUG, "DEBUG regmgr_machine %s current time - time_stamp %d, update %d \n",
                     m->name().c_str(), now - m->regmgr_time_stamp, interval);
            (now - m->regmgr_time_stamp > interval ? lostMgr : liveMgr).push_back(m);
        }
    }
    // A round with nothing to change ends here without taking updateQueues, and so does not hold
    // up a reconfig.
    if (stale.empty() && machine_down_list.empty() && lostMgr.empty() && liveMgr.empty()) {
        dprintfx(D_FULLDEBUG, "Leaving Monitor Machines\n");
        return;
    }
    lockTrace(" LOCK: Update Queues lock requested for %s\n", "monitor_machines");
    updateQueues.p();
    lockTrace(" LOCK: Update Queues lock was acquired for %s\n", "monitor_machines");
    std::vector<ResMgrMachine*> candidates;
    for (ResMgrMachine* m : stale) {
        WriteLock g(m->lock, "ResMgrDaemon::monitor_machines");
        // A report may have come in since the scan.
        if ((m->flag(ResMgrMachine::CONNECTED) || m->flag(ResMgrMachine::STARTD_AVAILABLE)) &&
            now - m->time_stamp > interval) {
            dprintfx(D_ALWAYS, "resd_machine %s down\n", m->name().c_str());
            m->machine_down();
        } else if (m->time_stamp == 0) {
            candidates.push_back(m);
            dprintfx(D_ALWAYS,
                     "resd_machine %s added to machine-down-candidate list because there is "
                     "nostartd update\n",
                     m->name().c_str());
        }
    }
    // Region managers: a silent one leaves its region without an active manager.
    int lostHandled = 0;
    // Lost managers are handled before live ones, so that a live one has the last word. If A is
    // lost and B is live in one region, the active manager is first set to None and then to B, and
    // the marking pass below leaves that region alone.
    for (int live = 0; live < 2; ++live) {
        for (ResMgrMachine* m : live ? liveMgr : lostMgr) {
            {
                WriteLock g(m->lock, "ResMgrDaemon::monitor_machines");
                m->setFlag(ResMgrMachine::REGMGR_PRESENT, live != 0);
            }
            string r = regionOf(m->name());
            BvCluster* c = BvConfig::this_cluster;
            BvRegion* reg = c ? c->getRegion(r) : nullptr;
            if (!reg) {
                dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n",
                         "ResMgrDaemon::monitor_machines", r.c_str());
                continue;
            }
            // Only the region's existence mattered, so the reference goes back at once;
            // setActiveRegMgr fetches its own.
            reg->rel_ref("BvCluster::getRegion");
            if (!live) {
                dprintfx(D_ALWAYS, "Region manager %s of region %s is lost.\n", m->name().c_str(), r.c_str());
                ++lostHandled;
            }
            setActiveRegMgr(r, live ? m->name() : string("None"));
        }
    }
    for (auto it = machine_down_list.begin(); it != machine_down_list.end();) {
        ResMgrMachine* m = *it;
        bool back;
        {
            WriteLock g(m->lock, "ResMgrDaemon::monitor_machines");
            back = m->flag(ResMgrMachine::STARTD_AVAILABLE);
        }
        // erase returns the next element, so the iterator is advanced by hand only when the
        // machine stays in the list.
        it = back ? machine_down_list.erase(it) : it + 1;
    }
    for (ResMgrMachine* m : candidates) {
        // A machine enters machine_down_list once, however many rounds it remains a candidate.
        if (std::find(machine_down_list.begin(), machine_down_list.end(), m) != machine_down_list.end())
            continue;
        dprintfx(D_ALWAYS, "resd_machine %s is to be added to machine_down_list, found %d\n", m->name().c_str(), 0);
        machine_down_list.push_back(m);
    }
    // Machines of a region without a region manager: their adapters' heartbeats are
    // unknown to anyone, so they are marked region-down.
    if (lostHandled > 0) {
        std::vector<ResMgrMachine*> touched;
        for (Machine* mm : Machine::all_machines()) {
            ResMgrMachine* m = machineOf(mm);
            if (!m || !isCurrent(m)) continue;
            string r = regionOf(m->name());
            // Only regions whose active manager is recorded as None are marked; one that got a
            // live manager in the loop above no longer matches.
            if (r.empty() || region(r).active != "None") continue;
            WriteLock g(m->lock, "ResMgrDaemon::monitor_machines");
            // Adapters without an interface address are left out. The machine's status is worked
            // out afterwards, so that it takes the new heartbeat states into account.
            m->setInterfaceHeartbeat(HB_REGION_DOWN, [](const BvAdapter& a) { return !a.interfaceAddress().empty(); });
            m->evaluateMachineStatus();
            touched.push_back(m);
        }
        // The events are raised after the marking loop, when no record lock of that loop is held
        // any more, so registrations.lock is not taken inside one.
        for (ResMgrMachine* m : touched) {
            dprintfx(D_FULLDEBUG,
                     "Send BVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                     m->name().c_str());
            raiseEvent(MACHINE_UPDATE_ADAPTER_EVENT, m->name());
        }
    }
    updateQueues.v();
    lockTrace(" LOCK: Queues lock was released for %s\n", "monitor_machines");
    dprintfx(D_FULLDEBUG, "Leaving Monitor Machines\n");
}
