// Start-up, configuration, signals, timers, manager resets and shutdown of Brev_schedd.
#include "schedd/SqDaemon.h"
#include "schedd/SqClusterAttribute.h"

#include "daemon/RmEventQueue.h"

#include "schedd/SqHistory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/BvError.h"
#include "daemon/InstanceLock.h"
#include "daemon/JobQueue.h"
#include "core/Log.h"
#include "daemon/MailQueue.h"
#include "config/DaemonLog.h"
#include "core/Printer.h"
#include "model/HierarchicalData.h"
#include "daemon/PeerCheck.h"
#include "schedd/history/CompactionPlan.h"
#include "schedd/SqFairShare.h"
#include "schedd/links/CmCommands.h"
#include "schedd/links/CmReports.h"
#include "schedd/trees/ScheddTrees.h"
#include "schedd/reservations/ScheddReservations.h"
#include "daemon/ReservationQueue.h"
#include "schedd/fsm/StepStateMachine.h"
#include "schedd/arrival/SpoolDirectory.h"
#include "schedd/completion/ScheddCompletion.h"
#include "schedd/SqTransactions.h"
#include "thread/Thread.h"
#include "daemon/MachineQueue.h"
#include "dbapi/DBConnection.h"

SqDaemon* SqDaemon::theSqDaemon = nullptr;

// ---------------------------------------------------------------- job keys

JobKeys::JobKeys() : _used(65536, false) {}

void JobKeys::setJobKeyBase(unsigned b) {
    std::lock_guard<std::mutex> g(_lock);
    _base = b;
    _baseSet = true;
}

bool JobKeys::baseSet() {
    std::lock_guard<std::mutex> g(_lock);
    return _baseSet;
}

unsigned JobKeys::base() {
    std::lock_guard<std::mutex> g(_lock);
    return _base;
}

unsigned JobKeys::createJobKey() {
    std::lock_guard<std::mutex> g(_lock);
    for (size_t i = 0; i < _used.size(); i++)
        if (!_used[i]) {
            _used[i] = true;
            return _base + (unsigned)i;
        }
    return _base;
}

void JobKeys::recordJobKey(Step*, unsigned key) {
    std::lock_guard<std::mutex> g(_lock);
    unsigned i = key - _base;
    if (i < _used.size()) _used[i] = true;
}

void JobKeys::returnJobKey(Step*, unsigned key) {
    std::lock_guard<std::mutex> g(_lock);
    unsigned i = key - _base;
    if (i < _used.size()) _used[i] = false;
}

// ---------------------------------------------------------------- timers

ContextTimer::~ContextTimer() {
    update_interval(0);
    wait_till_inactive();
}

void ContextTimer::IntervalAction() {
    SqDaemon* d = owner;
    if (!d || d->shutdownFlag.load()) return;
    d->check_orphan();
    d->updateCentralManager();
    d->updateResourceManager();
}

OwedWritesTimer::~OwedWritesTimer() {
    update_interval(0);
    wait_till_inactive();
}

void OwedWritesTimer::IntervalAction() {
    if (queue && *queue) (*queue)->retryOwedWrites();
}

JobQueueTimer::JobQueueTimer(int t) : threshold(sq::CompactionPlan::clampThreshold(t)) {}

JobQueueTimer::~JobQueueTimer() {
    update_interval(0);
    wait_till_inactive();
    _queues.clear();
}

void JobQueueTimer::IntervalAction() {
    static const char* fn = "virtual void JobQueueTimer::IntervalAction()";
    int current = interval();
    std::vector<sq::QueueFigures> figures;
    for (JobQueue* q : _queues) {
        sq::QueueFigures f;
        f.efficiency = q->efficiency();
        f.fileSize = q->fileSize();
        f.dataSize = q->dataSize();
        figures.push_back(f);
        dprintfx(D_JOBQUEUE,
                 "%s: Considering %s for compression. Data size %d, File size %d, Efficiency %d, "
                 "Empty %d, Threshhold %d.\n",
                 fn, q->name().c_str(), (int)f.dataSize, (int)f.fileSize, f.efficiency,
                 100 - f.efficiency, threshold);
    }
    sq::CompactionPlan plan = sq::CompactionPlan::plan(current, threshold, figures);
    for (size_t i = 0; i < _queues.size(); i++) {
        if (!plan.compress[i]) continue;
        dprintfx(D_JOBQUEUE, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
                 fn, figures[i].efficiency, 100 - threshold);
        _queues[i]->compress();
        dprintfx(D_JOBQUEUE, "%s: JobQueue changed from %d bytes to %d\n", fn,
                 (int)figures[i].fileSize, (int)_queues[i]->fileSize());
    }
    if (plan.nextInterval != current) {
        dprintfx(D_JOBQUEUE, "%s: JobQueue compression interval being changed from %d to %d\n", fn,
                 current, plan.nextInterval);
        update_interval(plan.nextInterval);
    }
    dprintfx(D_JOBQUEUE, "%s: Queues will be re-examined in %d seconds.\n", fn, interval() / 1000);
}

// ---------------------------------------------------------------- construction

SqDaemon::SqDaemon(int arg)
    : BvNetProcess(arg),
      globalScheddTreeLock(1, 0, "globalScheddTreeLock"),
      count_lock(1, 0, "count_lock"),
      ckpt_cleanup_lock(1, 0, "ckpt_cleanup_lock"),
      schedulerRegistrationsLock(1, 0, "scheduler_registrations") {
    theSqDaemon = this;
    _services.process = static_cast<BvNetProcess*>(this);
    _services.updateJobStatus = [this](ScheddStep* s, int state, int index) { return updateJobStatus(s, state, index); };
    _services.jobStatus = [this](BvMachine* m, ScheddStep* s) { jobStatusCommand(m, s); };
    _services.findStep = [this](const string& id, const char* label) { return findStep(id, label); };
    _services.cmName = [this] { return string(cmName()); };
    _services.resetCM = [this] { resetCM(); };
    _services.localName = [this] { return localNameCopy(); };
    _services.completeJob = [this](const string& id, time_t submitted) { return completeJobCommand(id, submitted); };
    _services.storeStepRecord = [this](Step& st) { return jobQueue ? jobQueue->update(st) : -1; };
    _services.fairShareInterval = [this](int v, const char* label) { _fairShare->applyInterval(v, label); };
    _services.requeueStep = [this](ScheddStep* s, int state) { requeueStep(s, state); };
    _services.dequeueStep = [this](ScheddStep* s) { dequeueStep(s); };
    _services.enqueueStep = [this](ScheddStep* s) { enqueueStep(s); };
    _services.storeStep = [this](ScheddStep* s, const char* label) { return storeStep(s, label); };
    _services.completeStep = [this](ScheddStep* s, int state) { completeStep(s, state); };
    _services.rejectStep = [this](ScheddStep* s, int index) { rejectStep(s, index); };
    _services.queueToCm = [this](OutboundTransAction* tx) { return queueJobUpdateToNegotiator(tx); };
    _services.queueRmEvent = [this](RmEvent* e, const char* label) { queueRmEvent(e, label); };
    contextTimer.owner = this;
    owedWritesTimer.queue = &jobQueue;
    makeStateMachine();
    Machine::_allocFcn = &ScheddMachine::allocateMachine;
    Job::_allocFcn = &SqJob::createSqJob;
    Step::_allocFcn = &SqStep::createSqStep;
    SqClusterAttribute::registerType();
    _fairShare = std::make_unique<ScheddFairShare>([this](OutboundTransAction* tx) { return queueNegotiator(tx); },
                                                   &fairShareQueue);
    makeReservations();
    _reports = std::make_unique<CmReports>([this](OutboundTransAction* tx) { return queueJobUpdateToNegotiator(tx); },
                                           [this](ScheddStep* s, int report) { tellStepClusters(s, report); });
    _cmCommands = std::make_unique<CmCommands>(_services, *_reports, jobQueue);
    ScheddTrees::Hooks hooks;
    // The step leaves the counts of the states that follow live steps.
    hooks.stepLeft = [this](ScheddStep* rec) {
        if (!rec->step) return;
        WriteLock cl(count_lock, "SqDaemon::doDeleteJob");
        _counts.forget(rec->step->state(), rec->step->holdType);
    };
    hooks.jobLeft = [this](Job* j, const string& id) {
        if (!static_cast<SqJob*>(j)->knownToResourceManager) {
            dprintfx(D_ALWAYS, "Job %s was not taken in; the resource manager is not told of its end.\n", id.c_str());
            return;
        }
        dprintfx(D_FULLDEBUG, "Send BVR_JOB_DELETE_EVENT for job %s.\n", id.c_str());
        auto* ev = new DeleteJobRmEvent();
        ev->schedulerId = static_cast<SqJob*>(j)->schedulerId;
        ev->jobName = id + "@" + j->scheddHost;
        queueRmEvent(ev, "virtual void SqDaemon::doDeleteJob(Job*)");
    };
    _trees = std::make_unique<ScheddTrees>(globalScheddTreeLock, &_services, std::move(hooks));
    makeCompletion();
}

SqDaemon::~SqDaemon() = default;

int SqDaemon::netprocessStreamPort() {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return 9605;
    int p = c->streamPort(brev::DaemonKind::Schedd);
    return p > 0 ? p : 9605;
}

int SqDaemon::negotiatorPort() {
    BvCluster* c = BvConfig::this_cluster;
    return c ? c->streamPort(brev::DaemonKind::Negotiator) : 0;
}

int SqDaemon::resourceManagerPort() {
    BvCluster* c = BvConfig::this_cluster;
    return c ? c->streamPort(brev::DaemonKind::ResourceMgr) : 0;
}

void SqDaemon::drainNegotiator() { BvNetProcess::drainNegotiator(); }

void SqDaemon::reset_cm_queues(BvMachine* cm) { BvNetProcess::reset_cm_queues(cm); }

ScheddMachine* SqDaemon::ownMachine() {
    return dynamic_cast<ScheddMachine*>(Machine::get_machine(_localName));
}

// ---------------------------------------------------------------- configuration

// The reject limit of the configuration; a word that is neither of its two values is logged
// and the default taken.
void SqDaemon::readRejectLimit(BvCluster* c) {
    maxRejects = (int)c->intValue("MAX_STEP_REJECTS", -1);
    string action = c->value("REJECT_LIMIT_ACTION", "HOLD");
    string kind = c->value("REJECT_LIMIT_HOLD", "USER");
    action.trim();
    kind.trim();
    if (!strcasecmp(action.c_str(), "CANCEL")) actionAtMaxRejects = 0;
    else {
        if (strcasecmp(action.c_str(), "HOLD"))
            dprintfx(D_ALWAYS, "%s: REJECT_LIMIT_ACTION \"%s\" is neither HOLD nor CANCEL; HOLD is used.\n", myName(),
                     action.c_str());
        actionAtMaxRejects = 1;
    }
    if (!strcasecmp(kind.c_str(), "SYSTEM")) SqMail::holdKind = 1;
    else {
        if (strcasecmp(kind.c_str(), "USER"))
            dprintfx(D_ALWAYS, "%s: REJECT_LIMIT_HOLD \"%s\" is neither USER nor SYSTEM; USER is used.\n", myName(),
                     kind.c_str());
        SqMail::holdKind = 0;
    }
}

void SqDaemon::init_params() {
    string error;
    if (BvConfig::readConfiguration(error) != 0) {
        dprintfx(D_ALWAYS, "%s: %s\n", myName(), error.c_str());
        if (!BvConfig::this_cluster) {
            exitCode = 1;
            std::fprintf(stderr, "%s: %s\n", myName(), error.c_str());
            _exit(1);
        }
    }
    BvCluster* c = BvConfig::this_cluster;
    {
        std::lock_guard<std::mutex> g(_localNameLock);
        _localName = BvConfig::localHostName();
    }
    // Peers are known by the configured machines' addresses (the ADDRESS keyword or the
    // machine's name).
    PeerCheck::instance().setLocalName(_localName);

    // The log.
    brev::openDaemonLog(brev::DaemonKind::Schedd);

    // The managers.
    std::vector<string> cms = c->centralManagers();
    if (!cms.empty() && cmName().empty()) cmChange(c->currentManager(BvCluster::kCentralManagerRecord, cms));
    std::vector<string> rms = c->resourceManagers();
    if (!rms.empty() && resdName().empty()) resdChange(c->currentManager(BvCluster::kResourceManagerRecord, rms));
    _spool = c->spoolDir();
    readRejectLimit(c);
    // A reconfiguration makes the history files again from the settings in force.
    SqHistory::reinitialize(this);
    // On a reconfiguration of a configuration kept in the database, the connection pool is
    // made again for the database in force; the first configuration leaves it alone.
    BvMasterConfig* mc = c->masterConfig();
    if (BvConfig::global_config_count > 1 && mc && mc->databaseBacked()) {
        string stanza = mc->odbcStanza();
        if (stanza.empty()) {
            dprintfx(D_DATABASE, "%s: odbc stanza was empty when trying to reinit db connection pool\n",
                     "virtual void SqDaemon::init_params()");
        } else {
            dbtrace_config(1);
            dbtrace_register(vvdprintf);
            DBLibrary::init("libodbc.so");
            if (DBConnectionPool::init(stanza, 0, 0, 0, 10, 15) == 0)
                dprintfx(D_ALWAYS, "Re-initialized DBConnectionPool.\n");
            else
                dprintfx(D_ALWAYS, "Cannot re-initialize DBConnectionPool (%s); the pool in use is kept.\n",
                         DBConnectionPool::lastError().c_str());
        }
    }
    initMulticluster();
    if (BvConfig::global_config_count > 1) requestRemoteCMContacts();
}

// A spool directory that others could write is never used: its queue and the jobs'
// executables would be theirs to replace.
bool SqDaemon::checkSpool() {
    auto refuse = [&](const std::string& why) {
        dprintfx(D_ALWAYS, "%s: %s\n", myName(), why.c_str());
        std::fprintf(stderr, "%s: %s\n", myName(), why.c_str());
        return false;
    };
    if (!_spool.empty() && mkdir(_spool.c_str(), 0755) != 0 && errno != EEXIST)
        return refuse(std::string("Cannot make the spool directory ") + _spool.c_str() + ": " + std::strerror(errno) +
                      ". The scheduler daemon does not start.");
    std::vector<std::string> admins;
    if (BvCluster* c = BvConfig::this_cluster)
        for (const string& a : c->admins()) admins.push_back(a.str());
    std::string problem = sq::spoolDirectoryProblem(_spool.str(), admins);
    if (!problem.empty())
        return refuse(std::string("The spool directory ") + (_spool.empty() ? "(SPOOL)" : _spool.c_str()) + " " +
                      problem +
                      "; it must be a directory owned by root or an administrator that only its owner can write. "
                      "The scheduler daemon does not start.");
    return true;
}

bool SqDaemon::lockSpool() {
    return brev::InstanceLock::takeFor(std::string(_spool.c_str()), brev::kScheddSpoolLock, myName(), "scheduler daemon",
                                       "spool directory", spoolLockFd_);
}

void SqDaemon::config() {
    dprintf_init("Brev_schedd");
    init_params();
    if (!checkSpool()) exit(1);
    if (!lockSpool()) exit(1);
    BvError* e = _reservations->openQueue(_spool);
    if (!e) jobQueueTimer.add(_reservations->queue());
    if (e) {
        dprintfx(D_ALWAYS, "RES: %s\n", e->explain().c_str());
        delete e;
        exit(1);
    }
    e = createJobQueue();
    if (e) {
        dprintfx(D_ALWAYS, "%s\n", e->explain().c_str());
        delete e;
        exit(1);
    }
    e = createFairShareQueue();
    if (e) {
        dprintfx(D_ALWAYS, "%s\n", e->explain().c_str());
        delete e;
        exit(1);
    }
    if (FairShare::isOn.load()) FairShare::printData("Schedd::config");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          BREV_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

// Opens one database of the spool with an explicit mode (no process-wide umask change).
static BvError* openQueue(JobQueue*& member, string& path, const string& spool, const char* name,
                          int type, const char* what, const char* fn) {
    path = spool + "/" + name;
    try {
        member = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660, (JobQueue::queue_type)type);
    } catch (BvError* cause) {
        member = nullptr;
        dprintfx(D_ALWAYS, "%s\n", cause->explain().c_str());
        delete cause;
        return new BvError(1, "%s: Cannot create %s.", fn, what);
    } catch (...) {
        member = nullptr;
        return new BvError(1, "%s: Cannot create %s.", fn, what);
    }
    return nullptr;
}

BvError* SqDaemon::createJobQueue() {
    // Job files beside a job queue that is gone or empty: the queue is damaged, and made anew it
    // would give the numbers of those jobs again.
    std::string pag = std::string(_spool.c_str()) + "/job_queue.pag";
    struct stat st;
    bool missing = ::stat(pag.c_str(), &st) != 0 && errno == ENOENT;
    bool empty = !missing && S_ISREG(st.st_mode) && st.st_size == 0;
    if ((missing || empty) && sq::spoolHoldsJobFiles(_spool.str())) {
        dprintfx(D_ALWAYS,
                 "%s: The job queue %s is %s, but the spool directory %s holds job files: the job queue is damaged. "
                 "Restore it, or move the spool directory's files away to start with an empty queue.\n",
                 "BvError* SqDaemon::createJobQueue()", pag.c_str(), missing ? "missing" : "empty",
                 _spool.c_str());
        return new BvError(1, "%s: Cannot create job queue.", "BvError* SqDaemon::createJobQueue()");
    }
    BvError* e = openQueue(jobQueue, jobQueuePath, _spool, "job_queue", 2, "job queue",
                           "BvError* SqDaemon::createJobQueue()");
    if (!e) jobQueueTimer.add(jobQueue);
    return e;
}

BvError* SqDaemon::createFairShareQueue() {
    BvError* e = openQueue(fairShareQueue, fairShareQueuePath, _spool, "fair_share_queue", 0,
                           "Fair Share queue", "BvError* SqDaemon::createFairShareQueue()");
    if (!e) jobQueueTimer.add(fairShareQueue);
    return e;
}

void SqDaemon::init_wakeup_timers() {
    BvCluster* c = BvConfig::this_cluster;
    long long secs = c ? c->intValue("SCHEDD_INTERVAL", 120) : 120;
    int interval;
    // Seconds above what fits in milliseconds, and negative values, take the default.
    if (secs == 0 || secs < 0 || secs > 2147483) {
        if (secs != 0)
            dprintfx(D_ALWAYS, "init_wakeup_timers: SCHEDD_INTERVAL %lld is out of range.\n", secs);
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", 120);
        interval = 120000;
    } else {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", (int)secs);
        interval = (int)secs * 1000;
    }
    contextTimer.update_interval(interval);
    jobQueueTimer.threshold = 50;
    jobQueueTimer.update_interval(43200000);
    owedWritesTimer.update_interval(5000);
    long long ck = c ? c->intValue("CKPT_CLEANUP_INTERVAL", 0) : 0;
    if (ck >= 1 && ck <= 2147483) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", (int)ck);
        ckptCleanupTimer.update_interval((int)ck * 1000);
        ckptCleanupTimer.wakeup();
    } else {
        ckptCleanupTimer.update_interval(0);
    }
}

// ---------------------------------------------------------------- start-up

void SqDaemon::startThreads() {
    // The registration handler holds the job tree for reading (before the registrations'
    // lock) while it takes the job list.
    rmRegistrations.jobTreeLock = &globalScheddTreeLock;
    rmRegistrations.allJobs = [this] {
        std::vector<Job*> jobs;
        for (auto& kv : _trees->jobs())
            if (kv.second && kv.second->job) {
                kv.second->job->get_ref("SqDaemon::allJobs");
                jobs.push_back(kv.second->job);
            }
        return jobs;
    };
    rmRegistrations.disabled = [this](const SchedulerRegistrationEntry& r) {
        queueResourceManager(new EventQueueDisabledOutboundTransaction(r, BV_SCHEDD));
    };
    SchedulerRegistrationInboundTransaction::target = &rmRegistrations;
    schedulerRegistrations.delivery = &rmRegistrations;
    _reservations->readQueue();
    readJobQueue();
    _fairShare->openStore();
    if (startStreamConnectionThread() != 0)
        dprintfx(D_ALWAYS, "%s: Cannot start the stream listener.\n", myName());
    BvCluster* c = BvConfig::this_cluster;
    int sp = c ? c->scheddStatusPort() : 9606;
    statusListen.port = sp > 0 ? sp : 9606;
    statusListen.service = "ScheddStatusService";
    startStreamConnectionThread(&statusListen);
    startSslListener();
    requestRemoteCMContacts();
    init_wakeup_timers();
    resetCM();
    resetResMgr();
}

void SqDaemon::set_sigs() {
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    signal(SIGPIPE, SIG_IGN);
}

void SqDaemon::handleSigterm() {
    dprintfx(D_JOB, "SIGTERM occurred, exiting.\n");
    shutdown();
}
void SqDaemon::handleSigquit() {
    dprintfx(D_JOB, "SIGQUIT occurred, exiting.\n");
    shutdown();
}
void SqDaemon::handleSigint() {
    dprintfx(D_JOB, "SIGINT occurred, exiting.\n");
    shutdown();
}

void SqDaemon::handleSighup() {
    dprintfx(D_JOB, "SIGHUP occurred. Rereading configuration files.\n");
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             "virtual void SqDaemon::handleSighup()", SemaphoreConfig::state());
    SemaphoreConfig::p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n",
             "virtual void SqDaemon::handleSighup()", SemaphoreConfig::state());
    init_params();
    if (FairShare::isOn.load()) _fairShare->updateAll("virtual void SqDaemon::handleSighup()");
    {
        // The dumps go to the temporary directory ($TMPDIR, else /tmp).
        const char* tmp = getenv("TMPDIR");
        string dir = (tmp && *tmp) ? string(tmp) : string("/tmp");
        print_Reservation((dir + "/SCHEDD.BvReservation").c_str());
        print_Step((dir + "/SCHEDD.BvStep").c_str());
    }
    init_wakeup_timers();
    number_of_networks = -1;
    dprintfx(D_SNAPWELL, "PEXA: %s: set number_of_networks = -1 at reconfig\n",
             "virtual void SqDaemon::handleSighup()");
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             "virtual void SqDaemon::handleSighup()", SemaphoreConfig::state(),
             SemaphoreConfig::sharedCount());
    if (FairShare::isOn.load()) FairShare::printData("Schedd::reconfig");
    dprintfx(D_ALWAYS, "Configuration reread.\n");
}

int SqDaemon::switchTableIndex() {
    std::lock_guard<std::mutex> g(_switchLock);
    return _switchCount++;
}

// ---------------------------------------------------------------- manager traffic

void SqDaemon::updateBvMachine() {
    ScheddMachine* m = ownMachine();
    if (!m) return;
    int total = stepTreeSize();
    if (total != 0) displayScheddStepTree("updateBvMachine");
    sq::StepCounts c = counts();
    // The timer and the manager notices both refresh the record.
    std::lock_guard<std::mutex> g(_machineLock);
    m->scheddRunning = c.n[sq::StepCounts::RUNNING];
    m->pending = c.n[sq::StepCounts::PENDING];
    m->starting = c.n[sq::StepCounts::STARTING];
    m->idle = c.n[sq::StepCounts::IDLE];
    m->unexpanded = c.n[sq::StepCounts::STATE15];
    m->held = c.n[sq::StepCounts::HELD];
    m->removed = c.n[sq::StepCounts::REMOVED];
    m->removedPending = c.n[sq::StepCounts::REMOVE_PENDING];
    m->completed = c.n[sq::StepCounts::COMPLETED];
    m->notRun = c.n[sq::StepCounts::NOT_RUN];
    m->scheddState = schedulerState.load();
    m->totalJobs = total;
    if (total != 0) dprintfx(D_JOB, "updateBvMachine: Total job steps in ScheddTree: %d\n", total);
}

void SqDaemon::updateCentralManager() {
    updateBvMachine();
    ScheddMachine* m = ownMachine();
    if (!m) return;
    OutboundTransAction* tx;
    {
        std::lock_guard<std::mutex> g(_machineLock);
        tx = new SendBvMachineOutboundTransaction(m, BV_NEGOTIATOR, &_services);
    }
    queueCollector(tx);
}

void SqDaemon::updateResourceManager() {
    updateBvMachine();
    ScheddMachine* m = ownMachine();
    if (!m) return;
    OutboundTransAction* tx;
    {
        std::lock_guard<std::mutex> g(_machineLock);
        tx = new SendBvMachineOutboundTransaction(m, BV_RESOURCE_MGR, &_services);
    }
    queueResourceManager(tx);
}

void SqDaemon::resetCM() { queueNegotiator(new ResetCMOutboundTransaction()); }

void SqDaemon::resetResMgr() { queueResourceManager(new ResetResMgrOutboundTransaction(&jobKeys)); }

void SqDaemon::cmRecovery(const string& cm, int seconds) {
    // The central manager is given up after the missed heartbeats of its role.
    if (managerTimeoutLimit(ManagerRole::Central) >= seconds) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.c_str(), seconds);
    ScheddMachine* m = ownMachine();
    if (m) {
        queueStreamMaster(m, new CMtimeoutOutboundTransaction(cm));
    } else {
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", _localName.c_str());
    }
}

int SqDaemon::queueJobUpdateToNegotiator(OutboundTransAction* tx) {
    if (cmName().empty() || negotiatorPort() <= 0) {
        dprintfx(D_ALWAYS, 28, 66,
                 "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central manager.\n",
                 dprintf_command(), tx->number);
        dprintfx(D_ALWAYS, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
                 dprintf_command());
        // The report is kept for the central manager a master names next, not lost.
        std::lock_guard<std::mutex> g(_heldLock);
        _heldForCm.push_back(tx);
        return 0;
    }
    return queueNegotiator(tx);
}

void SqDaemon::cmChange(const string& name) {
    BvNetProcess::cmChange(name);
    std::vector<OutboundTransAction*> held;
    {
        std::lock_guard<std::mutex> g(_heldLock);
        held.swap(_heldForCm);
    }
    for (OutboundTransAction* tx : held) queueNegotiator(tx);
}

// ---------------------------------------------------------------- shutdown

void SqDaemon::exit(int code) {
    exitCode = code;
    shutdown();
}

void SqDaemon::shutdown() {
    int code = exitCode;
    if (shutdownFlag.exchange(1)) {
        if (Printer* p = Printer::defPrinter()) p->writeHeldNow();
        _exit(code);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());

    // The notices to both managers; each posts its semaphore when sent or given up.
    // A notice that cannot be delivered is waited for a bounded time only.
    Event cmDone, rmDone;
    int code2 = 0;
    if (queueCollector(new ScheddShutdownOutboundTransaction(&cmDone, BV_NEGOTIATOR)))
        cmDone.wait_for(15000, code2);
    if (queueResourceManager(new ScheddShutdownOutboundTransaction(&rmDone, BV_RESOURCE_MGR)))
        rmDone.wait_for(15000, code2);

    // From here on no reconfiguration runs.
    SemaphoreConfig::p();
    Thread::refuseNewThreads();
    contextTimer.update_interval(0);
    contextTimer.wait_till_inactive();
    jobQueueTimer.update_interval(0);
    jobQueueTimer.wait_till_inactive();
    owedWritesTimer.update_interval(0);
    owedWritesTimer.wait_till_inactive();
    statusListen.close();
    sslListen.close();

    // The trees are emptied under their lock, so that status threads still running never see
    // a half-deleted record.
    std::vector<ScheddJob*> jobs;
    std::vector<ScheddStep*> steps;
    {
        WriteLock g(globalScheddTreeLock, "void SqDaemon::shutdown()");
        dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n",
                 "void SqDaemon::shutdown()", (int)_trees->jobs().size());
        for (auto& kv : _trees->steps()) steps.push_back(kv.second);
        for (auto& kv : _trees->jobs()) jobs.push_back(kv.second);
        _trees->clear();
    }
    (void)steps;
    (void)jobs;
    // The records themselves are left to the process's end: worker threads may still hold
    // them.
    // Every write of the databases is on disk when it returns; they are left open, so that a
    // status thread still finishing its step never writes to a closed database.
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n",
             "void SqDaemon::shutdown()", _reservations->size());
    if (fairShareQueue) _fairShare->updateAll("void SqDaemon::shutdown()");
    SqHistory::shutdown();
    if (jobQueue) jobQueue->retryOwedWrites(true);
    // Mail of the last steps that ended is still on its way.
    if (!MailQueue::flush(30)) dprintfx(D_ALWAYS, "Mail to owners not sent within 30 seconds; not waiting for it.\n");
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::defPrinter()) p->writeHeldNow();
    std::fflush(nullptr);
    _exit(code);
}

// ---------------------------------------------------------------- files

string SqDaemon::jcfPath(int cluster) const { return _completion->jcfPath(cluster); }
string SqDaemon::executablePath(int cluster, int index) const { return _completion->executablePath(cluster, index); }
string SqDaemon::checkpointPath(int cluster, int index) const { return _completion->checkpointPath(cluster, index); }
